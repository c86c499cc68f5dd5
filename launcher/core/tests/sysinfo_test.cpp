#include "sysinfo.hpp"

#include <gtest/gtest.h>

namespace cv::sysinfo {
namespace {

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
