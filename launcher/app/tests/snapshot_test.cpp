/*
 * Compares the state that state_json builds for the front end with exact JSON text, for a launcher
 * that is fresh, signed in, installed with an update due, or without an install folder. Each test
 * fills the launcher's shared values by hand, in place of the refresh, sign-in or download that
 * would set them, and then takes a snapshot. Keys come out sorted, so the text is stable, and a
 * member that is added, lost or renamed fails the comparison. The tests that compare the full text
 * clear the platform setting first, because the result names the platform.
 */
#include "commands/snapshot.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "install_fixture.hpp"
#include "session_store.hpp"

namespace cv::app {
namespace {

using testkit::AppFixture;

// The state as text, with the two members that depend on the machine fixed.
std::string state_text(AppFixture& f, std::optional<std::uint64_t> rev = std::nullopt) {
  auto state = state_json(f.app, *f.launcher, rev);
  EXPECT_TRUE(state);
  // Checked before it is overwritten, or a failed measurement of the disk would be hidden by the
  // fixed value.
  EXPECT_GT((*state)["disk"]["freeBytes"].get<std::uint64_t>(), 0u);
  (*state)["disk"]["freeBytes"] = 1;
  (*state)["settings"]["installDir"] = "/games";
  return json::to_text(*state);
}

// An index with a single build, for one platform of one channel. Of its entry the snapshot shows
// the version and the size, 123.
ChannelIndex index_with(std::string channel, std::string platform) {
  ChannelIndex index;
  index.channels[channel][platform] = ChannelEntry{"2.0", 123, "2026-01-01", std::string(64, 'a')};
  return index;
}

TEST(StateSnapshot, SignedOutBeforeAnyRefresh) {
  testkit::ClearedSetting p("PLATFORM");
  AppFixture f;
  // With no index yet both channels are null, but neither manifestError nor platformMissing is
  // set: what is not known yet is not reported as a fault. Without a revision argument the news
  // list is included, even when empty.
  EXPECT_EQ(
      state_text(f),
      R"({"account":null,"channel":"playtest","channels":{"playtest":null,"stable":null},"disk":{"freeBytes":1},"graphics":{"compat":false,"mode":"auto","reason":"unknown"},"installed":null,"lastExit":null,"launcherUpdatedTo":null,"launcherVersion":"1.3.2","legacyCleanup":{"freedBytes":0,"noticePending":false,"state":"idle"},"live":{"events":[],"maintenance":null,"seasons":[]},"manifestError":false,"news":[],"newsRev":0,"notes":{"items":[],"version":""},"plan":{"bytes":0,"files":0,"kind":"none","totalFiles":0},"platform":"linux-x86_64","platformMissing":false,"running":false,"server":{"online":false,"pingMs":null},"settings":{"autoCloseOnLaunch":true,"crashReports":false,"graphicsMode":"auto","installDir":"/games","language":"ru","limitMBps":0,"motion":true,"readNewsIds":[],"route":"direct"},"system":null,"task":null})");
  // The closing quote in the search text matters: newsRev is still sent and would match without
  // it.
  EXPECT_EQ(state_text(f, 0).find("\"news\""), std::string::npos);  // the front end has revision 0 already
}

TEST(StateSnapshot, ManifestErrorAndMissingPlatform) {
  testkit::ClearedSetting p("PLATFORM");
  AppFixture f;
  // The index offers a build for this platform, but no manifest has been loaded for the channel.
  // That combination is what sets manifestError.
  f.launcher->channel_index.set(index_with("playtest", "linux-x86_64"));
  // Only the name may reach the front end; the expected text has no token and no player number.
  f.launcher->session.set(Session{"t", "ann", 1});
  EXPECT_EQ(
      state_text(f, 0),
      R"({"account":{"name":"ann"},"channel":"playtest","channels":{"playtest":{"size":123,"version":"2.0"},"stable":null},"disk":{"freeBytes":1},"graphics":{"compat":false,"mode":"auto","reason":"unknown"},"installed":null,"lastExit":null,"launcherUpdatedTo":null,"launcherVersion":"1.3.2","legacyCleanup":{"freedBytes":0,"noticePending":false,"state":"idle"},"live":{"events":[],"maintenance":null,"seasons":[]},"manifestError":true,"newsRev":0,"notes":{"items":[],"version":""},"plan":{"bytes":0,"files":0,"kind":"none","totalFiles":0},"platform":"linux-x86_64","platformMissing":false,"running":false,"server":{"online":false,"pingMs":null},"settings":{"autoCloseOnLaunch":true,"crashReports":false,"graphicsMode":"auto","installDir":"/games","language":"ru","limitMBps":0,"motion":true,"readNewsIds":[],"route":"direct"},"system":null,"task":null})");
  // Now the channel has a build, but only for another platform. Its entry becomes null and
  // platformMissing is set, while manifestError goes back to false because there is no manifest to
  // expect.
  f.launcher->channel_index.set(index_with("playtest", "macos-universal"));
  EXPECT_EQ(
      state_text(f, 0),
      R"({"account":{"name":"ann"},"channel":"playtest","channels":{"playtest":null,"stable":null},"disk":{"freeBytes":1},"graphics":{"compat":false,"mode":"auto","reason":"unknown"},"installed":null,"lastExit":null,"launcherUpdatedTo":null,"launcherVersion":"1.3.2","legacyCleanup":{"freedBytes":0,"noticePending":false,"state":"idle"},"live":{"events":[],"maintenance":null,"seasons":[]},"manifestError":false,"newsRev":0,"notes":{"items":[],"version":""},"plan":{"bytes":0,"files":0,"kind":"none","totalFiles":0},"platform":"linux-x86_64","platformMissing":true,"running":false,"server":{"online":false,"pingMs":null},"settings":{"autoCloseOnLaunch":true,"crashReports":false,"graphicsMode":"auto","installDir":"/games","language":"ru","limitMBps":0,"motion":true,"readNewsIds":[],"route":"direct"},"system":null,"task":null})");
}

TEST(StateSnapshot, InstalledWithAnUpdatePending) {
  testkit::ClearedSetting p("PLATFORM");
  AppFixture f;
  // The files must lie where the launcher looks for this channel, so the folder is asked of the
  // launcher itself.
  const auto folder = install_folder(*f.launcher, "playtest");
  const Manifest v1 = testkit::make_build({{"game", "12345678"}, {"readme", "abc"}}, "1.0");
  testkit::place_file(folder, v1.files[0], "12345678");
  testkit::place_file(folder, v1.files[1], "abc");
  // This record, together with the two files placed above, is what makes version 1.0 count as
  // installed. The snapshot reports its channel as "stable" although the settings say playtest, so
  // that value does not come from the settings.
  testkit::save_installed(folder, v1);
  // Only readme differs, growing from 3 to 6 bytes, so the plan is an update of 1 file out of 2
  // with 6 raw bytes. The unchanged game file adds nothing.
  Manifest v2 = testkit::make_build({{"game", "12345678"}, {"readme", "abcdef"}}, "1.1");
  v2.notes = Notes{"1.1", {"new: faster"}, ""};
  // Only the manifest is set, not the index: the plan and the notes appear while both channels
  // stay null.
  f.launcher->manifests.set({{"playtest", std::make_shared<const Manifest>(v2)}});
  // No download is running; the snapshot just reports the last progress stored. The members not
  // named here show up as zero or false in the task object.
  f.launcher->last_progress.set(Progress{.kind = "download", .done_bytes = 1, .total_bytes = 7});
  f.launcher->launcher_updated_to = "1.3.2";
  EXPECT_EQ(
      state_text(f, 0),
      R"({"account":null,"channel":"playtest","channels":{"playtest":null,"stable":null},"disk":{"freeBytes":1},"graphics":{"compat":false,"mode":"auto","reason":"unknown"},"installed":{"channel":"stable","version":"1.0"},"lastExit":null,"launcherUpdatedTo":"1.3.2","launcherVersion":"1.3.2","legacyCleanup":{"freedBytes":0,"noticePending":false,"state":"idle"},"live":{"events":[],"maintenance":null,"seasons":[]},"manifestError":false,"newsRev":0,"notes":{"items":["new: faster"],"version":"1.1"},"plan":{"bytes":8,"files":1,"kind":"update","rawBytes":6,"totalFiles":2},"platform":"linux-x86_64","platformMissing":false,"running":false,"server":{"online":false,"pingMs":null},"settings":{"autoCloseOnLaunch":true,"crashReports":false,"graphicsMode":"auto","installDir":"/games","language":"ru","limitMBps":0,"motion":true,"readNewsIds":[],"route":"direct"},"system":null,"task":{"doneBytes":1,"files":0,"kind":"download","paused":false,"speedBps":0,"totalBytes":7,"totalFiles":0}})");
}

TEST(StateSnapshot, NoInstallFolderPlansNothing) {
  AppFixture f;
  // An empty path means that no folder has been chosen. Without this line the manifest set below
  // would have something to install.
  f.launcher->settings.with([](Settings& s) { s.installDir.clear(); });
  Manifest build = testkit::make_build({{"game", "12345678"}}, "1.0");
  build.notes = Notes{"1.0", {"first"}, ""};
  f.launcher->manifests.set({{"playtest", std::make_shared<const Manifest>(build)}});
  // Asks state_json directly, since state_text insists on a free-space figure above zero.
  const auto state = state_json(f.app, *f.launcher, 0);
  ASSERT_TRUE(state);
  EXPECT_EQ(json::to_text((*state)["plan"]), R"({"bytes":0,"files":0,"kind":"none","totalFiles":0})");
  EXPECT_EQ((*state)["installed"], nullptr);
  // The notes come from the manifest alone and do not need an install folder.
  EXPECT_EQ((*state)["notes"]["version"], "1.0");
}

}  // namespace
}  // namespace cv::app
