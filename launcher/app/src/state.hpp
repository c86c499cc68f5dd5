#pragma once
// The one record of shared application state. Each part sits behind a mutex of its own and is locked alone
// (the only nesting: task_control before settings or last_progress); no lock is held across I/O or a wait.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api.hpp"
#include "channels.hpp"
#include "env.hpp"
#include "install/control.hpp"
#include "json.hpp"
#include "legacy_cleanup/status.hpp"
#include "manifest.hpp"
#include "net/client.hpp"
#include "news.hpp"
#include "settings.hpp"
#include "sysinfo.hpp"

namespace cv::app {

// A value together with the lock that guards it: the reference cannot outlive the lock.
template <class T>
class Held {
 public:
  Held(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
  Held(Held&& other) noexcept : lock_(std::move(other.lock_)), value_(std::exchange(other.value_, nullptr)) {}
  Held& operator=(Held&& other) noexcept {
    lock_ = std::move(other.lock_);
    value_ = std::exchange(other.value_, nullptr);
    return *this;
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
};

// A value behind its own mutex. `with` runs a function on it under the lock; `get` copies it out; `hold` keeps
// it locked for as long as the handle lives.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  [[nodiscard]] Held<T> hold() { return Held<T>(mutex_, value_); }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct ServerStatus {
  bool online = false;
  std::optional<std::uint32_t> pingMs;
};

struct NewsFeed {
  std::uint64_t rev = 0;
  std::vector<json::Sorted> items;  // in the form the front end reads
};

struct CachedImage {
  std::chrono::steady_clock::time_point fetched;
  std::string data_url;
};

// Manifests are shared read-only, so the state poll copies pointers, not file lists.
using ManifestMap = std::unordered_map<std::string, std::shared_ptr<const Manifest>>;

struct Launcher {
  Launcher(net::Endpoints endpoints, net::Client client, net::Client download_client,
           std::filesystem::path launcher_dir, Settings settings)
      : endpoints(std::move(endpoints)),
        client(std::move(client)),
        launcher_dir(std::move(launcher_dir)),
        settings(std::move(settings)),
        download_client(std::move(download_client)) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  net::Endpoints endpoints;
  net::Client client;
  std::filesystem::path launcher_dir;
  Guarded<Settings> settings;
  Guarded<std::optional<Session>> session;
  Guarded<ChannelIndex> channel_index;
  Guarded<ManifestMap> manifests;
  Guarded<ServerStatus> server_status;
  Guarded<NewsFeed> news_feed;
  Guarded<std::unordered_map<std::string, CachedImage>> image_cache;
  Guarded<LiveInfo> live_info;
  Guarded<std::unordered_map<std::string, std::string>> manifest_errors;
  Guarded<std::shared_ptr<Control>> task_control;
  Guarded<std::optional<Progress>> last_progress;
  std::shared_ptr<std::atomic<std::uint64_t>> rate_limit = std::make_shared<std::atomic<std::uint64_t>>(0);
  net::Client download_client;
  std::optional<std::string> launcher_updated_to;
  Guarded<std::optional<SystemInfo>> sysinfo_cache;
  Guarded<std::optional<json::Sorted>> last_exit;
  Guarded<std::optional<std::string>> pending_join_code;
  Guarded<legacy_cleanup::CleanupStatus> cleanup_status;
  std::atomic<bool> game_running = false;
  // Serialise writes of settings.json and session.json; each write copies the part under its file's lock, so
  // the file always ends as the newest whole record (a sign-in racing a sign-out never leaves a token behind).
  std::mutex settings_file;
  std::mutex session_file;
};

// The byte rate of a limit in MiB per second, saturating rather than wrapping.
std::uint64_t rate_from_mbps(std::uint64_t mbps);

// Writes settings.json from a copy of the settings; a failure is dropped (the next save writes everything).
void save_settings(Launcher& launcher);

}  // namespace cv::app
