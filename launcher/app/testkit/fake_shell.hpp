/*
 * Keeps two lists under one mutex, events from emit and call texts from the other recorded
 * operations, and signals one condition variable at each addition. Readers get copies, so other
 * threads may go on adding meanwhile. The scripted answers are read without the lock, so a test
 * must set them before a call that could use them runs elsewhere.
 */
#pragma once
// A shell for headless tests: records every window operation and event, scripts the display and the dialog.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell.hpp"

namespace cv::testkit {

class FakeShell : public app::Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  // Scripted answers.
  std::optional<app::Display> display;
  std::vector<app::Display> monitor_list;
  std::optional<std::filesystem::path> folder_choice;
  bool fail_window = false;

  Status create_window(const app::WindowEntry& entry, double width, double height) override {
    // A scripted failure returns before the record, so calls() shows no "create" for it.
    if (fail_window) return fail("window creation failed");
    record(fmt::format("create {} {}x{}", entry.label, width, height));
    return {};
  }
  void show_window() override { record("show"); }
  void hide_window() override { record("hide"); }
  void minimize_window() override { record("minimize"); }
  void unminimize_window() override { record("unminimize"); }
  void focus_window() override { record("focus"); }
  void close_window() override { record("close"); }
  void set_page_zoom(double zoom) override { record(fmt::format("zoom {}", zoom)); }
  std::optional<app::Display> primary_display() override { return display; }
  std::vector<app::Display> monitors() override { return monitor_list; }

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
    changed_.notify_all();
  }

  std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) override {
    // Recorded before the answer, so the start folder can be checked even when the dialog is
    // scripted as cancelled, which is an empty folder_choice.
    record("pick_folder " + start.string());
    return folder_choice;
  }
  // Returns to the caller like the other operations, so the test process goes on after an exit or
  // a restart.
  void exit(int code) override { record(fmt::format("exit {}", code)); }
  void restart() override { record("restart"); }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `pred(events)` holds or the deadline passes; true when it holds.
  template <class Pred>
  bool wait_events(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it must work on the list it is given; calling
    // events() or calls() from it would lock the same mutex twice. It is tested once before
    // waiting, so events that came earlier count.
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
};

}  // namespace cv::testkit
