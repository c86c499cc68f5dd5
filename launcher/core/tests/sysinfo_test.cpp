#include "sysinfo.hpp"

#include <gtest/gtest.h>

#include "testkit.hpp"

namespace cv::sysinfo {
namespace {

SystemInfo sample_machine() {
  return {
      .cpu = "Cpu X",
      .cores = 4,
      .threads = 8,
      .ramMb = 16384,
      .gpus = {{.name = "Gpu A", .vendor = "intel", .memoryMb = 1536, .driver = std::nullopt, .integrated = true},
               {.name = "Gpu B", .vendor = "amd", .memoryMb = std::nullopt, .driver = "metal3", .integrated = false}},
      .os = "macOS 14.5 (x86_64)",
      .screens = {"2560x1440 @2x"}};
}

TEST(SystemInfoJson, ValueFormSortsKeysAndWritesNulls) {
  EXPECT_EQ(
      json::to_text(system_info_json(sample_machine())),
      R"j({"cores":4,"cpu":"Cpu X","gpus":[{"driver":null,"integrated":true,"memoryMb":1536,"name":"Gpu A",)j"
      R"j("vendor":"intel"},{"driver":"metal3","integrated":false,"memoryMb":null,"name":"Gpu B","vendor":"amd"}],)j"
      R"j("os":"macOS 14.5 (x86_64)","ramMb":16384,"screens":["2560x1440 @2x"],"threads":8})j");
  EXPECT_EQ(json::to_text(system_info_json(SystemInfo{})),
            R"j({"cores":null,"cpu":"","gpus":[],"os":"","ramMb":0,"screens":[],"threads":0})j");
}

TEST(SystemInfoJson, ReportFormKeepsDeclaredOrder) {
  EXPECT_EQ(json::to_text(report_form(sample_machine())),
            R"j({"cpu":"Cpu X","cores":4,"threads":8,"ramMb":16384,"gpus":[{"name":"Gpu A","vendor":"intel",)j"
            R"j("memoryMb":1536,"driver":null,"integrated":true},{"name":"Gpu B","vendor":"amd","memoryMb":null,)j"
            R"j("driver":"metal3","integrated":false}],"os":"macOS 14.5 (x86_64)","screens":["2560x1440 @2x"]})j");
  EXPECT_EQ(json::to_text(report_form(SystemInfo{})),
            R"j({"cpu":"","cores":null,"threads":0,"ramMb":0,"gpus":[],"os":"","screens":[]})j");
}

Gpu gpu(bool integrated, std::optional<std::uint64_t> memory) {
  return {.name = "G", .vendor = "other", .memoryMb = memory, .driver = std::nullopt, .integrated = integrated};
}

TEST(Classify, Table) {
  testkit::ClearedSetting pc_class("PC_CLASS");
  struct Case {
    std::uint64_t ram;
    std::vector<Gpu> gpus;
    Classification expected;
  };
  const Case cases[] = {
      {6999, {gpu(false, 8192)}, {PcClass::Weak, {"ram"}}},
      {7000, {gpu(false, 8192)}, {PcClass::Normal, {}}},
      {0, {gpu(false, 8192)}, {PcClass::Normal, {}}},
      {16384, {}, {PcClass::Unknown, {"no-gpu-data"}}},
      {0, {}, {PcClass::Unknown, {"no-gpu-data"}}},
      {4096, {}, {PcClass::Weak, {"ram"}}},
      {8192, {gpu(true, 1536)}, {PcClass::Weak, {"integrated-gpu"}}},
      {4096, {gpu(true, 1536)}, {PcClass::Weak, {"ram", "integrated-gpu"}}},
      {8192, {gpu(false, 2047)}, {PcClass::Weak, {"gpu-memory"}}},
      {8192, {gpu(false, 2048)}, {PcClass::Normal, {}}},
      {8192, {gpu(false, std::nullopt)}, {PcClass::Normal, {}}},
      {8192, {gpu(false, 1024), gpu(true, 4096)}, {PcClass::Weak, {"gpu-memory"}}},
  };
  for (const Case& c : cases) {
    const SystemInfo info{.ramMb = c.ram, .gpus = c.gpus};
    EXPECT_EQ(classify(info), c.expected) << c.ram << " " << c.gpus.size();
  }
}

TEST(Classify, BestGpuTakesTheLastOfEquals) {
  std::vector<Gpu> gpus = {gpu(false, 4096), gpu(true, 8192), gpu(false, 4096)};
  EXPECT_EQ(best_gpu(gpus), &gpus[2]);
  EXPECT_EQ(best_gpu({}), nullptr);
}

TEST(Classify, OverrideIsExact) {
  const SystemInfo strong{.ramMb = 65536, .gpus = {gpu(false, 8192)}};
  for (const auto& [value, expected] :
       std::vector<std::pair<std::string, Classification>>{{"weak", {PcClass::Weak, {"override"}}},
                                                           {"normal", {PcClass::Normal, {"override"}}},
                                                           {"Weak", {PcClass::Normal, {}}},
                                                           {" weak", {PcClass::Normal, {}}},
                                                           {"fast", {PcClass::Normal, {}}},
                                                           {"", {PcClass::Normal, {}}}}) {
    testkit::ClearedSetting cleared("PC_CLASS");
    testkit::ScopedEnv setting("ZORVAN_PC_CLASS", value);
    EXPECT_EQ(classify(strong), expected) << value;
  }
  testkit::ClearedSetting cleared("PC_CLASS");
  testkit::ScopedEnv setting("MOLTRIX_PC_CLASS", "normal");
  EXPECT_EQ(classify(SystemInfo{}), (Classification{PcClass::Normal, {"override"}}));
}

TEST(Classify, Texts) {
  EXPECT_EQ(pc_class_text(PcClass::Weak), "weak");
  EXPECT_EQ(pc_class_text(PcClass::Unknown), "unknown");
  EXPECT_EQ(pc_class_name(PcClass::Normal), "Normal");
}

}  // namespace
}  // namespace cv::sysinfo
