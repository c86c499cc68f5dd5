#pragma once
// A clock for the network code that runs `factor` times faster than real time, so that limits of seconds
// pass in milliseconds while real servers still answer in real time.

#include "net/client.hpp"

namespace cv::testkit {

class FastClock final : public net::Clock {
 public:
  explicit FastClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point now() const override {
    return start_ + (std::chrono::steady_clock::now() - start_) * factor_;
  }
  std::chrono::nanoseconds real(std::chrono::nanoseconds span) const override { return span / factor_; }

 private:
  int factor_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace cv::testkit
