#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "tasks/install_tasks.hpp"

namespace cv::app {
namespace {

// Commands from many threads at once, as a busy front end and the background tasks would make them: every call
// is answered, the state stays readable and settings.json always holds one whole record.
TEST(CommandsStress, ConcurrentCallsStayConsistent) {
  testkit::AppFixture f;
  const std::vector<std::pair<const char*, json::Sorted>> calls = {
      {"get_state", json::Sorted::object()},
      {"set_settings", {{"patch", {{"limitMBps", 3}, {"language", "en"}}}}},
      {"set_settings", {{"patch", {{"motion", false}}}}},
      {"mark_news_read", {{"id", "n1"}}},
      {"set_channel", {{"channel", "stable"}}},
      {"set_channel", {{"channel", "playtest"}}},
      {"pause", json::Sorted::object()},
      {"resume", json::Sorted::object()},
      {"cancel", json::Sorted::object()},
  };
  std::atomic<int> answered = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          if (i % 10 == t) {
            auto control = begin_task(*f.launcher);
            if (control) {
              f.launcher->last_progress.set(Progress{.kind = "download"});
              end_task(*f.launcher);
            }
          }
          const auto& [name, args] = calls[(t + i) % calls.size()];
          f.call(name, args);
          ++answered;
        }
      });
  }
  EXPECT_EQ(answered, 8 * 40);
  EXPECT_TRUE(settings_from_json(testkit::read_text(f.settings_file())));
  EXPECT_TRUE(f.call("get_state"));
}

}  // namespace
}  // namespace cv::app
