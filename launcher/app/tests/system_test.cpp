// The graphics decision and the system snapshot drawn from the settings and the cached machine record.

#include "system.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace cv::app {
namespace {

const SystemInfo kStrong{.cpu = "C",
                         .cores = 4,
                         .threads = 8,
                         .ramMb = 65536,
                         .gpus = {{.name = "G", .vendor = "nvidia", .memoryMb = 8192, .integrated = false}},
                         .os = "Linux (x86_64)"};
const SystemInfo kWeak{.ramMb = 4096, .gpus = {{.name = "I", .vendor = "intel", .integrated = true}}};
const SystemInfo kUnknown{.ramMb = 16384};

class SystemSnapshot : public ::testing::Test {
 protected:
  void configure(std::string mode, bool fallback, std::optional<SystemInfo> cached) {
    launcher().settings.with([&](Settings& s) {
      s.graphicsMode = std::move(mode);
      s.crashFallback = fallback;
    });
    launcher().sysinfo_cache.set(std::move(cached));
  }
  Launcher& launcher() { return *fixture_.launcher; }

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
  EXPECT_EQ(json::to_text(system_snapshot(launcher())),
            R"({"graphics":{"compat":false,"mode":"auto","reason":"unknown"},"lastExit":null,"system":null})");
}

TEST_F(SystemSnapshot, CachedRecordWithOverrideAndLastExit) {
  testkit::ScopedEnv weak("MOLTRIX_PC_CLASS", "weak");
  configure("FULL", false, kStrong);
  launcher().last_exit.set(json::Sorted{{"code", 1}, {"compat", false}, {"crashed", true}, {"signal", nullptr}});
  const json::Sorted snapshot = system_snapshot(launcher());
  EXPECT_EQ(json::to_text(snapshot["graphics"]), R"({"compat":true,"mode":"FULL","reason":"weak"})");
  EXPECT_EQ(json::to_text(snapshot["lastExit"]), R"({"code":1,"compat":false,"crashed":true,"signal":null})");
  EXPECT_EQ(snapshot["system"]["class"], "weak");
  EXPECT_EQ(json::to_text(snapshot["system"]["why"]), R"(["override"])");
  EXPECT_EQ(snapshot["system"]["info"], sysinfo::system_info_json(kStrong));
}

}  // namespace
}  // namespace cv::app
