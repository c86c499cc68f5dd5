#pragma once
// Helpers shared by the tests: temporary folders, scoped environment variables, the development certificate.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::testkit {

// A fresh folder under the system's temporary folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Clears every prefixed override of one setting (MOLTRIX_, ZORVAN_, CINDERVOX_) for the scope.
class ClearedSetting {
 public:
  explicit ClearedSetting(std::string_view name);

 private:
  ScopedEnv a_, b_, c_;
};

// The development certificate and key the build pins (made at configure time).
std::filesystem::path dev_cert_pem();
std::filesystem::path dev_key_pem();

// The live processes whose parent is `parent` and whose name, as the kernel keeps it (up to 15 bytes), is `name`.
std::vector<int> child_processes(int parent, std::string_view name);

std::string read_text(const std::filesystem::path& path);
// Creates the missing parent folders first.
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace cv::testkit
