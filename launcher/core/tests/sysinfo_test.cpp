#include "sysinfo.hpp"

#include <gtest/gtest.h>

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

TEST(JoinCode, Forms) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"--join-squad=ab12cd", "AB12CD"},
      {"  --join-squad= ab12cd  ", "AB12CD"},
      {"moltrix://join/ab12cd/", "AB12CD"},
      {"moltrix://join/ab12cd?ref=1", "AB12CD"},
      {"moltrix://join/ab12cd#x", "AB12CD"},
      {"discord-4096102938475610293://join/squad77", "SQUAD77"},
      {"MOLTRIX://join/ab12cd", std::nullopt},
      {"moltrix://join/", std::nullopt},
      {"--join-squad=ab12c", std::nullopt},
      {"--join-squad=abcdefgh123456789", std::nullopt},
      {"--join-squad=abcdef", "ABCDEF"},
      {"--join-squad=abcdefgh12345678", "ABCDEFGH12345678"},
      {"--join-squad=ab-12cd", std::nullopt},
      {"--join-squad=ab12 cd", std::nullopt},
      {"--join-squad=ab12cdé", std::nullopt},
      {"--join-squad=ab12cd/x", std::nullopt},
      {"ab12cd", std::nullopt},
  };
  for (const auto& [arg, code] : cases) EXPECT_EQ(parse_join_code(arg), code) << arg;
}

}  // namespace
}  // namespace cv::sysinfo
