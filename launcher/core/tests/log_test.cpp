/*
 * Checks the log by the file it leaves behind. Each test calls log::init on launcher.log in a
 * temporary directory, then compares the text, size or write time found there with what is
 * expected. Files written before log::init stand for those of an earlier run; lines sent after it
 * go through log::line, from one thread or from eight at once.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "env.hpp"
#include "testkit.hpp"

namespace cv {
namespace {

using testkit::ClearedSetting;
using testkit::ScopedEnv;
using testkit::TempDir;

class LogFile : public ::testing::Test {
 protected:
  // HOME lies inside the temporary directory, so a path below it has a known prefix for the log to
  // shorten: dir_/home/x is expected as ~/x.
  void SetUp() override { home_.emplace("HOME", (dir_ / "home").string()); }
  std::filesystem::path log_path() const { return dir_ / "launcher.log"; }
  TempDir dir_;
  std::optional<ScopedEnv> home_;
  ClearedSetting urls_{"LOG_URLS"};
};

TEST_F(LogFile, RotatesOnlyAboveTwoMebibytes) {
  for (const std::size_t size : {2'097'152u, 2'097'153u}) {
    testkit::write_text(log_path(), std::string(size, 'x'));
    // A file left by an earlier round must not answer for this one; removing a missing file is no
    // error.
    std::filesystem::remove(dir_ / "launcher.log.1");
    log::init(log_path());
    const bool rotated = size > 2'097'152u;
    EXPECT_EQ(std::filesystem::exists(dir_ / "launcher.log.1"), rotated) << size;
    EXPECT_EQ(std::filesystem::file_size(log_path()), rotated ? 0u : size) << size;
  }
}

TEST_F(LogFile, LinesAreMaskedScrubbedAndStamped) {
  log::init(log_path());
  log::line("launcher: data {} at 10.9.8.7", (dir_ / "home" / "x").string());
  const std::string text = testkit::read_text(log_path());
  EXPECT_TRUE(text.ends_with(" launcher: data ~/x at <ip>\n")) << text;
  EXPECT_GT(std::stoll(text.substr(0, text.find(' '))), 1'700'000'000);
}

// Whatever a logged name holds, one call writes one line: a folder name cannot forge a line of its own.
TEST_F(LogFile, ControlCharactersAreEscapedOnce) {
  // The NUL case passes its length, 10, since the text would otherwise end at the NUL. The last
  // case already holds a backslash and must come out unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"folder a\n1700000000 launcher: forged", "folder a\\n1700000000 launcher: forged"},
      {"crlf\r\nend", "crlf\\r\\nend"},
      {"tab\tand \x1b[31mred\x7f", "tab\\tand \\x1b[31mred\\x7f"},
      {std::string("nul \0 byte", 10), "nul \\x00 byte"},
      {"c1 \xC2\x85 and \xC2\x9B", "c1 \\u{85} and \\u{9b}"},
      {"kept: \xC3\xA9 \\n \"q\"", "kept: \xC3\xA9 \\n \"q\""},
  };
  log::init(log_path());
  for (const auto& [text, _] : cases) log::line(text);
  std::istringstream in(testkit::read_text(log_path()));
  std::string line;
  for (const auto& [text, expected] : cases) {
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.substr(line.find(' ') + 1), expected);
  }
  EXPECT_FALSE(std::getline(in, line));
}

TEST_F(LogFile, OldLogsAreRemaskedAtStartAndUntouchedOnesAreNotRewritten) {
  const std::string raw = "1 launcher: host https://" + std::string(kOriginHost) + ":8093/moltrix 192.168.1.9\n";
  testkit::write_text(log_path(), raw);
  testkit::write_text(dir_ / "launcher.log.1", "1 clean\n");
  const auto before = std::filesystem::last_write_time(dir_ / "launcher.log.1");
  log::init(log_path());
  EXPECT_EQ(testkit::read_text(log_path()), "1 launcher: host origin/moltrix <ip>\n");
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "launcher.log.1"), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "launcher.log.tmp"));
}

TEST_F(LogFile, ConcurrentLinesStayWhole) {
  log::init(log_path());
  constexpr int kThreads = 8, kLines = 200;
  {
    // Leaving this block joins the threads, so the file is read only after all 1600 lines were
    // logged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) log::line("launcher: thread {} line {} {}", t, i, std::string(300, 'a' + t));
      });
  }
  log::flush();
  std::istringstream in(testkit::read_text(log_path()));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const auto payload = line.substr(line.rfind(' ') + 1);
    // The size comes first, so that payload[0] exists; one repeated letter per line, a to h by
    // thread, then shows that no two lines were mixed.
    ASSERT_EQ(payload.size(), 300u) << line;
    EXPECT_EQ(payload.find_first_not_of(payload[0]), std::string::npos) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace cv
