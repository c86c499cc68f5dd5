// Real nginx build hosts over a generated root: HTTPS with the development certificate, HTTP/2, Range and ETag.

#include "build_hosts.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "fs.hpp"
#include "manifest.hpp"

namespace cv {
namespace {

namespace fs = std::filesystem;
using testkit::NginxHosts;
using testkit::TempDir;

struct Reply {
  int exit_code = 0;
  std::string version;  // "2" for HTTP/2
  int status = 0;
  std::string headers;
  std::string body;

  // The search key starts with a line break, so a name matches only at the start of a line, never
  // inside a value. The case must match too, hence the lower-case names the tests pass, as HTTP/2
  // sends them. The value runs up to the carriage return, and an absent header gives an empty
  // string.
  std::string header(std::string_view name) const {
    const std::string key = "\n" + std::string(name) + ": ";
    const auto at = headers.find(key);
    if (at == std::string::npos) return "";
    const auto start = at + key.size();
    return headers.substr(start, headers.find('\r', start) - start);
  }
};

// One request with the curl tool, trusting only the development certificate.
Reply curl(const TempDir& scratch, const std::string& url, const std::string& options = "") {
  // Headers and body go to files of their own, which leaves only the -w text on the pipe, for
  // example "2 200". The options go in unquoted so that one string can hold several arguments.
  // Without -f, curl still exits with 0 on a 404, so exit code and status have to be checked
  // separately.
  const std::string command = fmt::format(
      "curl -sS --http2 --cacert '{}' -D '{}' -o '{}' -w '%{{http_version}} %{{http_code}}' {} '{}'",
      testkit::dev_cert_pem().string(), (scratch / "headers").string(), (scratch / "body").string(), options, url);
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[64] = {};
  const std::size_t n = std::fread(line, 1, sizeof line - 1, pipe);
  Reply reply;
  // pclose waits for curl to end, so both files are complete before they are read below.
  reply.exit_code = WEXITSTATUS(::pclose(pipe));
  char version[16] = {};
  std::sscanf(std::string(line, n).c_str(), "%15s %d", version, &reply.status);
  reply.version = version;
  // The added line break lets header() find a name on the very first line as well.
  reply.headers = "\n" + testkit::read_text(scratch / "headers");
  reply.body = testkit::read_text(scratch / "body");
  // Both files are reused by the next request, which must not pick up what an earlier one left
  // behind.
  fs::remove(scratch / "headers");
  fs::remove(scratch / "body");
  return reply;
}

class BuildHosts : public ::testing::Test {
 protected:
  // Generating a build is done once for the suite. gtest makes a new fixture object for each test,
  // so the root has to be static, while scratch_ is fresh every time.
  static void SetUpTestSuite() {
    root_ = new TempDir;
    testkit::run_genbuild(root_->path(), "--size 1M --channel stable --platform linux-x86_64 --threads 2");
  }
  static void TearDownTestSuite() { delete root_; }

  // The largest chunk of the build, with its stored bytes.
  static std::pair<Chunk, std::string> some_chunk() {
    const Manifest manifest = Manifest::load(root_->path() / "stable/linux-x86_64/current.json").value();
    Chunk largest;
    // Chunks are compared by stored size, and the first of several equal ones wins. The largest is
    // taken so that the byte range asked for later fits inside it.
    for (const auto& file : manifest.files)
      for (const auto& chunk : file.chunks)
        if (chunk.z > largest.z) largest = chunk;
    // A chunk lies in a directory named after the first two hex digits of its hash: "ab12..." is
    // chunks/ab/ab12....zst.
    const std::string h = largest.h.hex();
    return {largest, read_file(root_->path() / "chunks" / h.substr(0, 2) / (h + ".zst")).value()};
  }

  static TempDir* root_;
  TempDir scratch_;
};

TempDir* BuildHosts::root_ = nullptr;

TEST_F(BuildHosts, ServeChunksWithRangeAndETagOverHttp2) {
  NginxHosts hosts(root_->path(), 2);
  ASSERT_EQ(hosts.bases().size(), 2u);
  EXPECT_NE(hosts.bases()[0], hosts.bases()[1]);
  EXPECT_EQ(hosts.cdn(), hosts.bases()[0] + "," + hosts.bases()[1]);
  const auto [chunk, stored] = some_chunk();
  // Bytes 100 to 999 must exist with something left after them, or the range would be cut or cover
  // the rest of the file.
  ASSERT_GT(stored.size(), 1000u);
  for (const std::string& base : hosts.bases()) {
    const std::string url = chunk_url(base, chunk.h);
    const Reply whole = curl(scratch_, url);
    ASSERT_EQ(whole.exit_code, 0) << url;
    EXPECT_EQ(whole.version, "2");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, stored);
    const std::string etag = whole.header("etag");
    ASSERT_FALSE(etag.empty()) << whole.headers;

    // Both ends of an HTTP range count, so 100-999 is 900 bytes. The matching ETag in If-Range is
    // what permits the partial answer.
    const Reply part = curl(scratch_, url, fmt::format("-r 100-999 -H 'If-Range: {}'", etag));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), fmt::format("bytes 100-999/{}", stored.size()));
    EXPECT_EQ(part.body, stored.substr(100, 900));

    // A changed file (another ETag) gives the whole body again instead of a piece that would not fit.
    EXPECT_EQ(curl(scratch_, url, "-r 100-999 -H 'If-Range: \"other\"'").status, 200);
    EXPECT_EQ(curl(scratch_, url, fmt::format("-H 'If-None-Match: {}'", etag)).status, 304);
    // The options follow --http2 on the command line, and curl lets the later version switch win.
    EXPECT_EQ(curl(scratch_, url, "--http1.1").version, "1.1");
  }
  EXPECT_EQ(curl(scratch_, hosts.bases()[0] + "/channels.json").body,
            testkit::read_text(root_->path() / "channels.json"));
  EXPECT_EQ(curl(scratch_, hosts.bases()[0] + "/chunks/00/missing.zst").status, 404);
}

TEST_F(BuildHosts, StoppedWhenTheObjectGoes) {
  // Declared outside the block so that the address is still known once the hosts are destroyed.
  // The successful request inside shows that the later failure comes from the stop.
  std::string base;
  {
    NginxHosts hosts(root_->path());
    base = hosts.bases().at(0);
    EXPECT_EQ(curl(scratch_, base + "/news.json").status, 200);
  }
  EXPECT_EQ(curl(scratch_, base + "/news.json").exit_code, 7);  // could not connect
}

}  // namespace
}  // namespace cv
