/*
 * Checks how a manifest is read and written, and the helpers for paths, chunk addresses and
 * shortened hashes. Malformed documents are compared by their exact error text, and written ones
 * with a reference built as a document tree. To bound the parser's memory, the global operator new
 * and delete are replaced for the whole test program; they feed shared atomic counters, which move
 * only while heap_peak_of has counting switched on.
 */
#include "manifest.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "json.hpp"
#include "testkit.hpp"

// Heap bytes in use and their peak, counted while a test asks for it: memory use measured exactly, not timed.
namespace {
std::atomic<bool> counting{false};
std::atomic<long long> heap_now{0}, heap_peak{0};
// Adds delta to the running total and lifts the peak to it if it is higher. A failed exchange
// reloads `peak`, so the loop ends once another thread has stored a higher one: with now at 50 and
// peak read as 40, a 60 stored meanwhile fails the exchange, and 50 > 60 stops the loop.
void count(long long delta) {
  if (!counting) return;
  const long long now = heap_now += delta;
  long long peak = heap_peak;
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t size) {
  // malloc(0) may return null, which would look like running out of memory, so an empty request
  // asks for one byte.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  // The usable size is counted, not the requested one, because operator delete can learn only that
  // from the pointer; both sides must use the same figure or the total would drift.
  count(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  // The size has to be read before the block is freed.
  if (p) count(-static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace cv {
namespace {

const std::string kHash(64, 'a');
// The first two digits differ from the rest, so the directory taken from them in a chunk's address
// can be told apart from the hash.
const std::string kHash2 = "0a" + std::string(62, 'b');

// A valid manifest with one file of two chunks; `file` and `top` are spliced into the document.
std::string doc(std::string_view file = "", std::string_view top = "") {
  // Doubled braces are fmt's escape for single ones. `top` lands before "files" and has to end
  // with a comma; `file` lands after the chunks array and has to begin with one. The chunk sizes 2
  // and 3 add up to the file's 5, so the plain document passes the size check.
  return fmt::format(R"({{"schema":1,"game":"MOLTRIX","channel":"stable","platform":"macos-universal","version":"1.0",)"
                     R"("created":"2026-01-01","exe":"bin/game",{}"files":[{{"path":"bin/game","size":5,"sha256":"{}",)"
                     R"("chunks":[{{"h":"{}","s":2,"z":3}},{{"h":"{}","s":3,"z":3}}]{}}}]}})",
                     top, kHash, kHash, kHash2, file);
}

// Returns "ok" or the rendered error, so good and bad documents fit in one table of strings.
std::string parse_error(const std::string& text) {
  auto m = Manifest::parse(text);
  return m ? "ok" : m.error().render();
}

TEST(ManifestParse, ErrorsByMessage) {
  const std::string big = std::to_string(kChunkLimit + 1);
  // Messages are compared whole. The column in the trailing-text case counts through doc(), so a
  // change to that document's length moves it. Where a field is repeated, the repetition is told
  // before its value is judged: a second schema of 2 gives the duplicate error, not the schema
  // one.
  const std::pair<std::string, std::string> cases[] = {
      {doc(), "ok"},
      {doc(R"(,"exec":false,"x":1)", R"("unknown":{"a":[1]},)"), "ok"},
      {doc("", R"("schema":2,)"), "parse manifest: duplicate field `schema`"},
      {R"({"schema":2,"game":"g","channel":"c","platform":"p","version":"v","created":"c","exe":"e","files":[]})",
       "manifest schema 2 is not 1"},
      {R"({"schema":1.0,"game":"g"})", "parse manifest: invalid type: floating point `1`, expected u32"},
      {R"({"schema":-1})", "parse manifest: invalid value: integer `-1`, expected u32"},
      {R"({"schema":"1"})", "parse manifest: invalid type: a string, expected u32"},
      {R"({"schema":1,"channel":"c"})", "parse manifest: missing field `game`"},
      {R"({"schema":1,"game":"g","game":"h"})", "parse manifest: duplicate field `game`"},
      {doc("", R"("notes":null,)"), "parse manifest: invalid type: null, expected struct Notes"},
      {R"([1,"g","c","p","v","c","e"])", "parse manifest: invalid length 7, expected struct Manifest with 9 elements"},
      {R"("manifest")", "parse manifest: invalid type: a string, expected struct Manifest"},
      {doc() + " x",
       "parse manifest: parse error at line 1, column 431: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {R"({"schema":1,"game":"g","channel":"c","platform":"p","version":"v","created":"c","exe":"e",)"
       R"("files":[{"path":"a//b","size":0,"sha256":")" +
           kHash + R"(","chunks":[]}]})",
       "unsafe path in manifest: a//b"},
      {R"({"schema":1,"game":"g","channel":"c","platform":"p","version":"v","created":"c","exe":"e",)"
       R"("files":[{"path":"a","size":0,"sha256":")" +
           std::string(64, 'A') + R"(","chunks":[]}]})",
       "invalid file sha256 in manifest: a"},
      {R"({"schema":1,"game":"g","channel":"c","platform":"p","version":"v","created":"c","exe":"e",)"
       R"("files":[{"path":"a","size":1,"sha256":")" +
           kHash + R"(","chunks":[{"h":")" + kHash.substr(1) + R"(","s":1,"z":1}]}]})",
       "invalid chunk hash in manifest for a"},
      {R"({"schema":1,"game":"g","channel":"c","platform":"p","version":"v","created":"c","exe":"e",)"
       R"("files":[{"path":"a","size":1,"sha256":")" +
           kHash + R"(","chunks":[{"h":")" + kHash + R"(","s":)" + big + R"(,"z":1}]}]})",
       "chunk raw size 67108865 exceeds limit in a"},
      {R"({"schema":1,"game":"g","channel":"c","platform":"p","version":"v","created":"c","exe":"e",)"
       R"("files":[{"path":"a","size":1,"sha256":")" +
           kHash + R"(","chunks":[{"h":")" + kHash + R"(","s":1,"z":)" + big + R"(}]}]})",
       "chunk stored size 67108865 exceeds limit in a"},
      {R"({"schema":1,"game":"g","channel":"c","platform":"p","version":"v","created":"c","exe":"e",)"
       R"("files":[{"path":"a","size":4,"sha256":")" +
           kHash + R"(","chunks":[{"h":")" + kHash + R"(","s":3,"z":1}]}]})",
       "chunk sizes of a do not match the file size"},
      {R"({"schema":1,"game":"g","channel":"c","platform":"p","version":"v","created":"c","exe":"","files":[]})",
       "unsafe exe path"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_error(text), expected) << text;
}

TEST(ManifestParse, LimitsAndPositionalForms) {
  const std::string limit = std::to_string(kChunkLimit);
  // Objects may also be written as arrays of their fields in order. This one sits on the limit: a
  // chunk of exactly kChunkLimit, raw and stored, must pass, where one byte more is refused in the
  // table above.
  auto m = Manifest::parse(R"([1,"g","c","p","v","t","e",["nv",null],[["a",0,")" + kHash +
                           R"(",false,[]],)"
                           R"(["b",)" +
                           limit + R"(,")" + kHash + R"(",true,[[")" + kHash + R"(",)" + limit + "," + limit + "]]]]]");
  ASSERT_TRUE(m) << m.error().render();
  // The null and the absent third element of the notes both read as empty.
  EXPECT_EQ(m->notes, (Notes{"nv", {}, ""}));
  EXPECT_EQ(m->files[1].chunks[0].s, kChunkLimit);
  EXPECT_TRUE(m->files[1].exec);
  EXPECT_EQ(parse_error(R"([1,"g","c","p","v","t","e",{},[["a",0,")" + kHash + R"(",false]]])"),
            "parse manifest: invalid length 4, expected struct FileEntry with 5 elements");
}

// Hashes are parsed while the document is read, yet a malformed one is told in the order of the checks after
// reading: the schema first, then file by file its path, its hash and its chunks in turn.
TEST(ManifestParse, FirstFaultWinsWhenThereAreSeveral) {
  // Right in length and wrong only in its capital letter, so it is the digit check that refuses
  // it.
  const std::string bad = "A" + kHash.substr(1), big = std::to_string(kChunkLimit + 1);
  const auto chunk = [](std::string_view h, std::string_view s) {
    return fmt::format(R"({{"h":"{}","s":{},"z":1}})", h, s);
  };
  // The size is fixed at 1: one chunk with s of 1 fits it, and any other sum is a fault.
  const auto file = [](std::string_view path, std::string_view sha, std::string_view chunks) {
    return fmt::format(R"({{"path":"{}","size":1,"sha256":"{}","chunks":[{}]}})", path, sha, chunks);
  };
  // The exe is empty and so unsafe in every document built here. It is reported only by the last
  // case, which has no other fault, showing that it is checked after the files.
  const auto manifest = [](int schema, std::string_view files) {
    return fmt::format(R"({{"schema":{},"game":"g","channel":"c","platform":"p","version":"v","created":"c",)"
                       R"("exe":"","files":[{}]}})",
                       schema, files);
  };
  // Two cases with an oversized chunk fix the order among chunks. A too large first chunk is told
  // before the bad hash of the second, while within one chunk the hash is told before the size.
  const std::pair<std::string, std::string> cases[] = {
      {manifest(2, file("a", bad, chunk(bad, "1"))), "manifest schema 2 is not 1"},
      {manifest(1, file("../a", bad, chunk(bad, "1"))), "unsafe path in manifest: ../a"},
      {manifest(1, file("a", bad, chunk(bad, "1"))), "invalid file sha256 in manifest: a"},
      {manifest(1, file("a", kHash, chunk(kHash, big) + "," + chunk(bad, "1"))),
       "chunk raw size 67108865 exceeds limit in a"},
      {manifest(1, file("a", kHash, chunk(kHash, "0") + "," + chunk(bad, big))),
       "invalid chunk hash in manifest for a"},
      {manifest(1, file("a", kHash, chunk(kHash, "2")) + "," + file("b", bad, chunk(bad, "1"))),
       "chunk sizes of a do not match the file size"},
      {manifest(1, file("a", kHash, chunk(kHash, "1")) + "," + file("b", kHash, chunk(bad, "1"))),
       "invalid chunk hash in manifest for b"},
      // A file in the positional form reads its chunks itself, after the streamed chunks of the file before.
      {manifest(1,
                file("a", kHash, chunk(kHash, "1")) + R"(,["b",1,")" + kHash + R"(",false,[[")" + bad + R"(",1,1]]])"),
       "invalid chunk hash in manifest for b"},
      {manifest(1,
                file("a", kHash, chunk(bad, "1")) + R"(,["b",1,")" + kHash + R"(",false,[[")" + kHash + R"(",1,1]]])"),
       "invalid chunk hash in manifest for a"},
      {manifest(1, file("a", kHash, chunk(kHash, "1"))), "unsafe exe path"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_error(text), expected) << text;
}

// The peak of heap bytes while `work` runs, beyond what was in use before.
template <class F>
long long heap_peak_of(F work) {
  // The counters start from zero while counting is off, so they measure the change since this
  // point. Freeing an older block inside `work` lowers the total, which may go below zero; the
  // peak stays at zero or above.
  heap_now = 0;
  heap_peak = 0;
  counting = true;
  work();
  counting = false;
  return heap_peak;
}

TEST(ManifestParse, HoldsALargeManifestAboutOnce) {
  // One file of many chunks and many files of one: neither shape may cost a generic copy of the document.
  std::string files;
  // The file's size is its chunk count times 1048576, as the parser's size check demands. For
  // 20000 chunks that is 20971520000, more than 32 bits can hold.
  const auto add_file = [&](std::size_t index, std::size_t chunks) {
    std::string list;
    for (std::size_t c = 0; c < chunks; ++c)
      list += fmt::format(R"({}{{"h":"{}","s":1048576,"z":1000000}})", c ? "," : "", kHash);
    files += fmt::format(R"({}{{"path":"f/{}","size":{},"sha256":"{}","chunks":[{}]}})", files.empty() ? "" : ",",
                         index, chunks * 1048576, kHash, list);
  };
  add_file(0, 20000);
  for (std::size_t i = 1; i <= 20000; ++i) add_file(i, 1);
  const std::string text =
      R"({"schema":1,"game":"moltrix","channel":"c","platform":"p","version":"v","created":"t","exe":"f/0","files":[)" +
      files + "]}";
  std::size_t chunks = 0;
  // The text is built beforehand and so not counted, while the parsed manifest lives and dies
  // inside the measured work. A failing ASSERT_TRUE returns from the lambda only; `chunks` then
  // stays 0 and the check below fails too.
  const long long peak = heap_peak_of([&] {
    auto m = Manifest::parse(text);
    ASSERT_TRUE(m) << m.error().render();
    // 20000 chunks in the first file, plus 20001 files less that one, makes 40000.
    chunks = m->files[0].chunks.size() + m->files.size() - 1;
  });
  EXPECT_EQ(chunks, 40000u);
  // The records themselves need more than half the document: the count sees them.
  EXPECT_GT(peak, static_cast<long long>(text.size() / 2));
  EXPECT_LT(peak, static_cast<long long>(2 * text.size())) << "document of " << text.size() << " bytes";
}

TEST(ManifestSave, RoundTripsWithDefaultsAndDropsUnknownKeys) {
  testkit::TempDir dir;
  auto m = Manifest::parse(doc("", R"("extra":true,)"));
  ASSERT_TRUE(m);
  const auto path = dir / ".cvl" / "installed.json";
  // Nothing here creates the .cvl directory first, and the save is expected to succeed all the
  // same.
  ASSERT_TRUE(m->save(path));
  const std::string text = testkit::read_text(path);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // The parsed document had no notes; they are written with empty defaults, and an empty url is
  // left out, as is an exec that is false.
  EXPECT_NE(text.find(R"("notes":{"version":"","items":[]},"files")"), std::string::npos) << text;
  EXPECT_EQ(text.find("exec"), std::string::npos);
  EXPECT_EQ(*Manifest::load(path), *m);
  EXPECT_FALSE(std::filesystem::exists(dir / ".cvl" / "installed.json.tmp"));
  // Only the beginning is compared, as the reason after the path is left open.
  EXPECT_TRUE(Manifest::load(dir / "none").error().render().starts_with("read " + (dir / "none").string() + ": "));
}

// The installed manifest as a document tree writes it: the reference for the text `to_json` writes directly.
std::string tree_text(const Manifest& m) {
  // Keys are added in the order the text must show them, since the comparison is made on whole
  // strings. An optional key therefore has to be inserted at its place: exec goes in before
  // chunks.
  json::Ordered notes = {{"version", m.notes.version}, {"items", m.notes.items}};
  if (!m.notes.url.empty()) notes["url"] = m.notes.url;
  json::Ordered files = json::Ordered::array();
  for (const FileEntry& f : m.files) {
    json::Ordered entry = {{"path", f.path}, {"size", f.size}, {"sha256", f.sha256.hex()}};
    if (f.exec) entry["exec"] = true;
    json::Ordered chunks = json::Ordered::array();
    for (const Chunk& c : f.chunks) chunks.push_back({{"h", c.h.hex()}, {"s", c.s}, {"z", c.z}});
    entry["chunks"] = std::move(chunks);
    files.push_back(std::move(entry));
  }
  return json::to_text(json::Ordered{{"schema", m.schema},
                                     {"game", m.game},
                                     {"channel", m.channel},
                                     {"platform", m.platform},
                                     {"version", m.version},
                                     {"created", m.created},
                                     {"exe", m.exe},
                                     {"notes", notes},
                                     {"files", files}});
}

TEST(ManifestSave, TextIsWhatADocumentTreeWrites) {
  const Sha256Digest a = *Sha256Digest::from_hex(kHash), b = *Sha256Digest::from_hex(kHash2);
  Manifest plain;
  plain.schema = 1;
  plain.game = "moltrix";
  plain.exe = "bin/game";
  Manifest rich = plain;
  // These values strain the escaping: Cyrillic letters, quotes, a tab, a backslash, a control
  // character and a byte that is not valid UTF-8.
  rich.channel = "стабильный \"beta\"";
  rich.notes = {"1.2", {"first", "", "tab\tand \xff"}, "https://example.test/n?a=1&b=\\"};
  // The manifest is only written, never parsed, so its sizes need not pass the parser's checks.
  // UINT64_MAX shows that numbers keep their full 64 bits.
  rich.files = {{"bin/game", 5, a, true, {{a, 2, 3}, {b, 3, UINT64_MAX}}},
                {"data/пустой файл", 0, b, false, {}},
                {"x\x01y", UINT64_MAX, a, false, {{b, UINT64_MAX, 0}}}};
  for (const Manifest& m : {plain, rich}) EXPECT_EQ(m.to_json(), tree_text(m));
}

TEST(SafeRelPath, Table) {
  // `.cvl` is refused in any letter case, but only as the first component: a/.cvl/x and .cvlx
  // pass. Dots are refused only where a whole component is one or two of them. The NUL case gives
  // its length, 3, to keep the text from ending at the NUL.
  const std::pair<std::string, bool> cases[] = {
      {"a/b.txt", true},
      {".hidden/x", true},
      {".../x", true},
      {"a..b", true},
      {"with blank", true},
      {"рус/файл", true},
      {"a/.cvl/x", true},
      {".cvlx", true},
      {"", false},
      {"/abs", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/./b", false},
      {"..", false},
      {"a/../b", false},
      {"C:/x", false},
      {"a:b", false},
      {"a\\b", false},
      {".cvl", false},
      {".CVL/index.json", false},
      {".Cvl/staging/x", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(safe_rel_path(path), safe) << path;
}

TEST(ChunkUrl, TrimsTheBaseAndNamesTheHashInHex) {
  // All trailing slashes of the base go, and the directory 0a is the hash's first two digits.
  EXPECT_EQ(chunk_url("https://h:1/m///", Sha256Digest::from_hex(kHash2).value()),
            "https://h:1/m/chunks/0a/" + kHash2 + ".zst");
  EXPECT_EQ(short_hash(kHash, 12), kHash.substr(0, 12));
  EXPECT_EQ(short_hash("abc", 12), "abc");
  // The length counts characters, not bytes: é takes two bytes in UTF-8, so two of them make four
  // bytes and none is cut in half.
  EXPECT_EQ(short_hash("ééé", 2), "éé");
  EXPECT_EQ(short_hash("abc", 0), "");
}

}  // namespace
}  // namespace cv
