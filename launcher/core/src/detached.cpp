#include "detached.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "log.hpp"

namespace cv {
namespace {

void run_guarded(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::line("launcher: a background job failed: {}", e.what());
  } catch (...) {
    log::line("launcher: a background job failed");
  }
}

}  // namespace

bool run_detached(std::function<void()> job) {
  try {
    std::thread([job = std::move(job)] { run_guarded(job); }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::line("launcher: cannot start a background job: {}", e.what());
    return false;
  }
}

}  // namespace cv
