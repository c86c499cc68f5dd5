/*
 * Runs the self-update against canned replies and a key pair made for each test, then compares the
 * events sent to the shell, the lines in the log file and the bytes of the program file. offer()
 * puts a feed and a package into fetch_, and run() hands setup_ to self_update with a new shell. A
 * package that fails its signature check leaves "launcher_updating" without "launcher_updated",
 * and the old program in place.
 */
#include "self_update.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "digest.hpp"
#include "env.hpp"
#include "fake_fetch.hpp"
#include "fake_shell.hpp"
#include "log.hpp"
#include "minisign_tool.hpp"
#include "testkit.hpp"
#include "updater_config.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using Events = std::vector<std::pair<std::string, std::string>>;

Events events_of(const testkit::FakeShell& shell) {
  Events events;
  for (const auto& event : shell.events()) events.emplace_back(event.name, event.payload);
  return events;
}

// The test is for difference, not for newer: 1.3.1 and 0.3.2 count against 1.3.2 as well, so an
// older release can be offered. Build metadata counts too, although semantic versioning ignores it
// when ordering versions.
TEST(VersionDiffers, AllFiveFieldsCount) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"1.3.2", "1.3.2", false},
      {"1.3.2-rc.1+b.7", "1.3.2-rc.1+b.7", false},
      {"1.3.2", "1.3.3", true},
      {"1.3.2", "1.3.1", true},
      {"1.3.2", "0.3.2", true},
      {"1.3.2", "1.4.2", true},
      {"1.3.2", "1.3.2-rc.1", true},
      {"1.3.2-rc.1", "1.3.2-rc.2", true},
      {"1.3.2-rc.1", "1.3.2-rc.1.0", true},
      {"1.3.2", "1.3.2+b.7", true},
      {"1.3.2+b.7", "1.3.2+b.8", true},
      {"1.3.2+b.7", "1.3.2+b.7.x", true},
  };
  for (const auto& [current, offered, differs] : cases) {
    updater::Release release;
    release.version = updater::parse_version(offered).value();
    EXPECT_EQ(version_differs(updater::parse_version(current).value(), release), differs) << current << " " << offered;
  }
}

TEST(UpdaterConfig, FeedOnTheOriginThenTheMirrorAndTheBuiltInKey) {
  const auto config = updater_config();
  // The order is part of the check, since the mirror is asked only after the origin fails. The
  // braces stay in the configured text and are filled with target and architecture later.
  EXPECT_EQ(config.endpoints,
            (std::vector<std::string>{
                "https://" + std::string(kOriginHost) + ":8093/moltrix/launcher/latest-{{target}}-{{arch}}.json",
                "https://" + std::string(kMirrorHost) + ":8093/moltrix/launcher/latest-{{target}}-{{arch}}.json"}));
  // A built-in key that does not parse would end each self-update without event or log line, so it
  // is caught here.
  auto key = updater::public_key_from_base64(config.public_key);
  EXPECT_TRUE(key) << key.error().render();
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    log::init(dir_ / "launcher.log");
    keys_ = testkit::make_minisign_keys(dir_.path(), "release");
    testkit::write_text(program_, "old program");
    testkit::write_text(dir_ / "package", "new program");
    // The signature covers exactly the bytes "new program", the same text that offer() serves as
    // the package.
    signature_ = testkit::minisign_sign(keys_, dir_ / "package");
    setup_.config.public_key = cv::base64(read_text(keys_.public_key));
    setup_.program = program_;
    // Counts the clients made, so a test can prove that the update stopped even before creating
    // one. The lambda captures the fixture, so copies of setup_ still use the same fetch_ and
    // counter.
    setup_.pinned_fetch = [this]() -> Result<updater::Fetch> {
      ++clients_made_;
      return fetch_.function();
    };
    setup_.pinned_download = [this]() -> Result<updater::Download> { return fetch_.download(); };
  }

  // Must match the configured endpoint with its placeholders filled in, because fetch_ answers an
  // address it does not know with "connection refused".
  static std::string feed_url(std::string_view host) {
    return fmt::format("https://{}:8093/moltrix/launcher/latest-{}-{}.json", host, updater::this_target(),
                       updater::this_arch());
  }
  void offer(const std::string& version, const std::string& signature) {
    fetch_.serve(feed_url(kOriginHost), testkit::feed_document(version, package_url_, signature));
    fetch_.serve(package_url_, "new program");
  }
  // The log's lines without their time stamps.
  std::vector<std::string> log_lines() const {
    // Flushed first so that lines still waiting to be written are in the file when it is read.
    log::flush();
    std::istringstream in(read_text(dir_ / "launcher.log"));
    std::vector<std::string> lines;
    // "1700000000 launcher: x" becomes "launcher: x". In a line without a space, find gives npos,
    // and adding 1 wraps to 0, so the line stays whole.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }
  // One run; the events it sent.
  Events run() const {
    testkit::FakeShell shell;
    self_update(shell, setup_);
    return events_of(shell);
  }
  static std::string payload(std::string_view version) { return fmt::format("{{\"version\":\"{}\"}}", version); }

  // Declared first because home_ and program_ below are built from its path.
  testkit::TempDir dir_;
  testkit::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  testkit::ClearedSetting no_update_{"NO_SELF_UPDATE"};
  testkit::ClearedSetting log_urls_{"LOG_URLS"};
  testkit::MinisignKeys keys_;
  fs::path program_ = dir_ / "cindervox-launcher";
  std::string signature_;
  std::string package_url_ = "https://" + std::string(kOriginHost) + ":8093/moltrix/launcher/cindervox-launcher-1.4.0";
  testkit::FakeFetch fetch_;
  SelfUpdateSetup setup_;
  int clients_made_ = 0;
};

TEST_F(SelfUpdate, NoSelfUpdateInAnyPrefixMakesNoRequest) {
  offer("1.4.0", signature_);
  for (const char* variable : {"MOLTRIX_NO_SELF_UPDATE", "ZORVAN_NO_SELF_UPDATE", "CINDERVOX_NO_SELF_UPDATE"}) {
    // The variable lasts for one round, so each prefix is tested alone. The offer above is a
    // different version, so only the variable can explain the silence.
    testkit::ScopedEnv set(variable, "");
    EXPECT_TRUE(run().empty()) << variable;
  }
  EXPECT_EQ(clients_made_, 0);
  EXPECT_TRUE(fetch_.requests().empty());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(read_text(program_), "old program");
}

TEST_F(SelfUpdate, EqualVersionSendsNothing) {
  offer("1.3.2", signature_);
  EXPECT_TRUE(run().empty());
  EXPECT_TRUE(log_lines().empty());
  // An answer from the origin is enough: neither the mirror nor the package is asked for.
  EXPECT_EQ(fetch_.urls(), std::vector<std::string>{feed_url(kOriginHost)});
  EXPECT_EQ(read_text(program_), "old program");
}

TEST_F(SelfUpdate, AnyOtherVersionIsInstalledAndTold) {
  for (const std::string version : {"1.4.0", "1.2.9", "1.3.2+build.7"}) {
    // Puts the old program back, or the second round would pass on the file installed by the
    // first.
    testkit::write_text(program_, "old program");
    offer(version, signature_);
    EXPECT_EQ(run(), (Events{{"launcher_updating", payload(version)}, {"launcher_updated", payload(version)}}));
    EXPECT_EQ(read_text(program_), "new program") << version;
  }
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SelfUpdate, UnreachableFeedIsOneLogLineAndNoEvent) {
  EXPECT_TRUE(run().empty());
  // Nothing was offered, so both addresses fail. One line carries both errors in the order tried,
  // with "origin" and "mirror" in place of the host names.
  EXPECT_EQ(log_lines(), std::vector<std::string>{fmt::format(
                             "launcher: self-update check: no update feed could be read (origin/moltrix/launcher/"
                             "latest-{0}-{1}.json: connection refused; mirror/moltrix/launcher/latest-{0}-{1}.json: "
                             "connection refused)",
                             updater::this_target(), updater::this_arch())});
  EXPECT_EQ(fetch_.urls(), (std::vector<std::string>{feed_url(kOriginHost), feed_url(kMirrorHost)}));
}

TEST_F(SelfUpdate, BadOrForeignSignatureLeavesTheProgramAndSendsNoUpdated) {
  const auto foreign = testkit::make_minisign_keys(dir_.path(), "foreign");
  const std::string tampered_comment = [&] {
    std::string text = signature_;
    // The searched text is 18 characters long, so the x lands at the start of the comment itself.
    // The leading line break keeps the search from matching inside "untrusted comment: " on the
    // first line. The package's own signature stays valid, and only the second one, which also
    // covers the trusted comment, fails.
    text.insert(text.find("\ntrusted comment: ") + 18, "x");
    return text;
  }();
  const std::pair<std::string, std::string> cases[] = {
      {testkit::minisign_sign(foreign, dir_ / "package"), "package signature: signed with key "},
      {tampered_comment, "package signature: trusted comment signature verification failed"},
  };
  for (const auto& [signature, error] : cases) {
    // Drops the replies and requests of the case before.
    fetch_ = {};
    offer("1.4.0", signature);
    EXPECT_EQ(run(), (Events{{"launcher_updating", payload("1.4.0")}}));
    EXPECT_EQ(read_text(program_), "old program");
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("cindervox-launcher.update")) << entry.path();
  }
  // The log grows across both cases, one line each, so line i belongs to case i.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(lines[i].starts_with("launcher: self-update 1.4.0: " + cases[i].second)) << lines[i];
}

TEST_F(SelfUpdate, TamperedPackageIsRefused) {
  offer("1.4.0", signature_);
  // Replaces the package that offer() stored, while the feed keeps the signature of the unaltered
  // bytes.
  fetch_.serve(package_url_, "new program, altered");
  EXPECT_EQ(run(), (Events{{"launcher_updating", payload("1.4.0")}}));
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"launcher: self-update 1.4.0: package signature: signature verification failed"});
  EXPECT_EQ(read_text(program_), "old program");
}

TEST_F(SelfUpdate, NoPinnedClientOrNoUpdaterEndsSilently) {
  offer("1.4.0", signature_);
  testkit::FakeShell shell;
  // Each failure is set up in its own copy, so the bad key is tried with a client that works.
  SelfUpdateSetup no_client = setup_;
  no_client.pinned_fetch = []() -> Result<updater::Fetch> { return fail("no pinned certificate"); };
  self_update(shell, no_client);
  SelfUpdateSetup bad_key = setup_;
  bad_key.config.public_key = "not a key";
  self_update(shell, bad_key);
  EXPECT_TRUE(fetch_.requests().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(read_text(program_), "old program");
}

}  // namespace
}  // namespace cv::app
