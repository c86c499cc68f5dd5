/*
 * Gives tests scoped state and small file and process lookups. The scope types record what they
 * change in the constructor and undo it in the destructor, so nested scopes over the same variable
 * restore correctly only in reverse order. Environment variables belong to the whole process, so a
 * child started within a scope inherits the change. The process search reads /proc through the
 * same `read_text` that the tests use.
 */
#include "testkit.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cv::testkit {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cvtest-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
  // `path_` is taken from it only afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the folder's own permissions, which would keep its entries from
  // being removed. The error code keeps both calls from throwing out of a destructor on a file
  // system error.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, as setenv or unsetenv may invalidate the pointer
  // from getenv. An unset variable leaves `old_` empty, which differs from one set to empty text.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ClearedSetting::ClearedSetting(std::string_view name)
    : a_("MOLTRIX_" + std::string(name), std::nullopt),
      b_("ZORVAN_" + std::string(name), std::nullopt),
      c_("CINDERVOX_" + std::string(name), std::nullopt) {}

static std::filesystem::path cert_dir() {
  const char* dir = std::getenv("CVTEST_CERT_DIR");
  if (!dir) throw std::runtime_error("CVTEST_CERT_DIR is not set (run the tests through ctest)");
  return dir;
}

std::filesystem::path dev_cert_pem() { return cert_dir() / "dev.pem"; }
std::filesystem::path dev_key_pem() { return cert_dir() / "dev.key"; }

std::vector<int> child_processes(int parent, std::string_view name) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so it ends at the last ')'.
    const std::string stat = read_text(entry.path() / "stat");
    // In "42 (a b) S 7" `open` is 2 and `close` is 7: the name is the 3 characters from 4 on, and
    // the rest from 9 on gives state S and parent 7. Entries without a readable stat file yield
    // empty text and are passed over.
    const std::size_t open = stat.find(" ("), close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    // State Z is a process that has ended but that its parent has not yet waited for, so it does
    // not count as live.
    if (ppid == parent && state != 'Z' && std::string_view(stat).substr(open + 2, close - open - 2) == name)
      found.push_back(std::stoi(stat));
  }
  return found;
}

// A file that cannot be opened gives empty text, just as an empty one does.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace cv::testkit
