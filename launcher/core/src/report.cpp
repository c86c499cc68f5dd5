#include "report.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "text.hpp"

namespace cv::report {

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string scrub(std::string_view text) {
  const auto home = home_folder();
  if (!home) return std::string(text);
  const std::string home_text = utf8_lossy(*home);
  if (home_text.size() <= 3) return std::string(text);
  std::string slashed = home_text;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  return replace_all(replace_all(text, home_text, "~"), slashed, "~");
}

}  // namespace cv::report
