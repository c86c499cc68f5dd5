#pragma once
// Name look-ups that end only when the test answers them, in the order they began; kept alive by the look-ups
// that still run on their own threads.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "net/resolve.hpp"

namespace cv::testkit {

class HeldNames {
 public:
  using Answer = Result<std::vector<std::string>>;

  static std::shared_ptr<HeldNames> make() { return std::make_shared<HeldNames>(); }
  static net::Lookup lookup(const std::shared_ptr<HeldNames>& names);

  // The next look-up not answered yet (begun or not) ends with `answer`.
  void answer(Answer answer);
  // Every look-up not answered yet, and every later one, ends with `answer`.
  void release(Answer answer);
  // True once `times` look-ups have begun (waits up to 10 s).
  bool asked(int times);
  int asked();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  std::vector<Answer> answers_;
  std::optional<Answer> always_;
};

}  // namespace cv::testkit
