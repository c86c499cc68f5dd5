// The graphics decision and the system snapshot drawn from the settings and the cached machine record.

#include "system.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "log_capture.hpp"

namespace cv::app {
namespace {

// Carries a discrete GPU with its own 8192 MB, so under "auto" with no crash flag it keeps full
// graphics. Its values are also planted in the cache as a record that can be told from what a real
// probe returns.
const SystemInfo kStrong{.cpu = "C",
                         .cores = 4,
                         .threads = 8,
                         .ramMb = 65536,
                         .gpus = {{.name = "G", .vendor = "nvidia", .memoryMb = 8192, .integrated = false}},
                         .os = "Linux (x86_64)"};
// An integrated GPU and 4096 MB of RAM: the record that turns compat on under "auto" with reason
// "weak".
const SystemInfo kWeak{.ramMb = 4096, .gpus = {{.name = "I", .vendor = "intel", .integrated = true}}};
// RAM without any GPU. A record is present, yet the expected reason is "unknown", the same as with
// an empty cache.
const SystemInfo kUnknown{.ramMb = 16384};

class SystemSnapshot : public ::testing::Test {
 protected:
  // Overwrites both settings and the cached record, so a table row inherits nothing from the row
  // before it. Passing nullopt empties the cache.
  void configure(std::string mode, bool fallback, std::optional<SystemInfo> cached) {
    launcher().settings.with([&](Settings& s) {
      s.graphicsMode = std::move(mode);
      s.crashFallback = fallback;
    });
    launcher().sysinfo_cache.set(std::move(cached));
  }
  Launcher& launcher() { return *fixture_.launcher; }

  // Members are built in declaration order and destroyed in reverse, so this guard is in place
  // before the launcher exists and outlasts it.
  testkit::ClearedSetting pc_class_{"PC_CLASS"};
  testkit::AppFixture fixture_;
};

TEST_F(SystemSnapshot, DecisionTable) {
  struct Case {
    const char* mode;
    bool fallback;
    std::optional<SystemInfo> cached;
    GraphicsDecision expected;
  };
  // The rows fix the precedence. An explicit "full" or "compat" wins even over the crash flag:
  // "full" with the flag set on kWeak still gives {false, "manual"}. Next comes the crash flag,
  // which forces compat even on kStrong, and only then the hardware class. Matching is
  // case-sensitive: "FULL" is not a manual choice and is decided like "auto", hence "weak" on
  // kWeak.
  const Case cases[] = {
      {"full", true, kWeak, {false, "manual"}},      {"compat", false, kStrong, {true, "manual"}},
      {"auto", true, kStrong, {true, "crash"}},      {"auto", false, std::nullopt, {false, "unknown"}},
      {"auto", false, kWeak, {true, "weak"}},        {"auto", false, kStrong, {false, "auto"}},
      {"auto", false, kUnknown, {false, "unknown"}}, {"FULL", false, kWeak, {true, "weak"}},
  };
  for (const Case& c : cases) {
    configure(c.mode, c.fallback, c.cached);
    EXPECT_EQ(effective_graphics_mode(launcher()), c.expected) << c.mode << " " << c.fallback;
  }
}

TEST_F(SystemSnapshot, NothingCachedYet) {
  configure("auto", false, std::nullopt);
  // The whole text is compared, so key order matters, and values not yet known must appear as null
  // rather than be left out.
  EXPECT_EQ(json::to_text(system_snapshot(launcher())),
            R"({"graphics":{"compat":false,"mode":"auto","reason":"unknown"},"lastExit":null,"system":null})");
}

TEST_F(SystemSnapshot, CachedRecordWithOverrideAndLastExit) {
  // Set after the fixture has built the launcher, so the override has to be picked up later than
  // construction for this test to pass.
  testkit::ScopedEnv weak("MOLTRIX_PC_CLASS", "weak");
  configure("FULL", false, kStrong);
  launcher().last_exit.set(json::Sorted{{"code", 1}, {"compat", false}, {"crashed", true}, {"signal", nullptr}});
  const json::Sorted snapshot = system_snapshot(launcher());
  // The mode is echoed as stored, "FULL", while the decision treats it as automatic and follows
  // the overridden class.
  EXPECT_EQ(json::to_text(snapshot["graphics"]), R"({"compat":true,"mode":"FULL","reason":"weak"})");
  EXPECT_EQ(json::to_text(snapshot["lastExit"]), R"({"code":1,"compat":false,"crashed":true,"signal":null})");
  EXPECT_EQ(snapshot["system"]["class"], "weak");
  EXPECT_EQ(json::to_text(snapshot["system"]["why"]), R"(["override"])");
  // The override changes the class and its explanation only; the reported hardware is still that
  // of kStrong.
  EXPECT_EQ(snapshot["system"]["info"], sysinfo::system_info_json(kStrong));
}

TEST(SystemSummaries, Screens) {
  // Scales keep at most two decimals and no trailing zeros: 2.0 prints as 2, 1.3333 as 1.33, and
  // 1.25 stays whole.
  EXPECT_EQ(screen_summary({{2880, 1800, 2.0}, {1920, 1080, 1.0}, {1280, 800, 1.3333}, {1600, 900, 1.25}}),
            (std::vector<std::string>{"2880x1800 @2", "1920x1080 @1", "1280x800 @1.33", "1600x900 @1.25"}));
}

TEST(SystemSummaries, Gpus) {
  // Absent fields print as None, present ones as Some(...), with text quoted and its inner quotes
  // escaped. The vendor is left out of the summary.
  EXPECT_EQ(gpu_summary({{.name = "G", .vendor = "amd", .memoryMb = 1536, .driver = "met\"al", .integrated = false},
                         {.name = "H", .vendor = "other"}}),
            (std::vector<std::string>{R"(G (Some(1536) MiB, Some("met\"al")))", "H (None MiB, None)"}));
}

TEST(SystemProbe, ProbesOnceThenAnswersFromTheCache) {
  testkit::ClearedSetting pc_class("PC_CLASS");
  testkit::LogCapture log;
  testkit::AppFixture fixture;
  // The display repeats the second monitor, yet the expected screens hold just the two entries of
  // the monitor list.
  fixture.shell.display = Display{.width = 1920, .height = 1080, .scale = 1};
  fixture.shell.monitor_list = {{.width = 2880, .height = 1800, .scale = 2},
                                {.width = 1920, .height = 1080, .scale = 1}};
  const SystemInfo first = system_info(fixture.app, *fixture.launcher);
  EXPECT_EQ(first.screens, (std::vector<std::string>{"2880x1800 @2", "1920x1080 @1"}));
  EXPECT_GT(first.threads, 0u);
  EXPECT_EQ(fixture.launcher->sysinfo_cache.get(), first);

  // Swaps in a record that differs from the probed one, so getting kStrong back proves the second
  // call read the cache.
  fixture.launcher->sysinfo_cache.set(kStrong);
  EXPECT_EQ(system_info(fixture.app, *fixture.launcher), kStrong);
  const auto lines = log.lines();
  // Two calls, one log line: an answer from the cache is not logged.
  ASSERT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("launcher: system cpu="); }),
            1);
  EXPECT_TRUE(log.contains(fmt::format(" threads={} ram={} MiB gpus=", first.threads, first.ramMb)));
  EXPECT_TRUE(log.contains(fmt::format(" os={} class=", first.os)));
}

TEST(SystemProbe, AFailedProbeLeavesTheCacheEmptyAndTheNextProbesAgain) {
  testkit::TempDir tools;
  testkit::write_text(tools.path() / "lspci",
                      "#!/bin/sh\nprintf 'Class:\\tVGA compatible controller [0300]\\n"
                      "Vendor:\\tIntel Corporation [8086]\\nDevice:\\tUHD Graphics 620 [5917]\\n'\n");
  std::filesystem::permissions(tools.path() / "lspci", std::filesystem::perms::owner_all);
  // PATH holds this directory alone, so a lookup of lspci by name finds the script and not the
  // machine's own.
  testkit::ScopedEnv path("PATH", tools.path().string());
  testkit::LogCapture log;
  testkit::AppFixture fixture;
  // Returning false without running the function makes the probe fail. The caller still gets an
  // empty SystemInfo, but it is not cached, since a cached one would block the later retry.
  fixture.app.probe_tools.start_reader = [](std::function<void()>) { return false; };
  EXPECT_EQ(system_info(fixture.app, *fixture.launcher), SystemInfo{});
  EXPECT_EQ(fixture.launcher->sysinfo_cache.get(), std::nullopt);
  EXPECT_FALSE(log.contains("launcher: system cpu="));

  fixture.app.probe_tools.start_reader = run_detached;
  const SystemInfo probed = system_info(fixture.app, *fixture.launcher);
  ASSERT_EQ(probed.gpus.size(), 1u);
  // Vendor and device are joined by a space, with the bracketed ids dropped.
  EXPECT_EQ(probed.gpus[0].name, "Intel Corporation UHD Graphics 620");
  EXPECT_EQ(fixture.launcher->sysinfo_cache.get(), probed);
}

TEST(SystemProbe, StartUpTaskAnnouncesTheRecord) {
  testkit::AppFixture fixture;
  system_info_task(fixture.app, *fixture.launcher);
  ASSERT_EQ(fixture.shell.events().size(), 1u);
  EXPECT_EQ(fixture.shell.events()[0].name, "system");
  // The event carries no record, only the news that one is ready; the data itself is in the cache.
  EXPECT_EQ(fixture.shell.events()[0].payload, "null");
  EXPECT_TRUE(fixture.launcher->sysinfo_cache.get().has_value());
}

}  // namespace
}  // namespace cv::app
