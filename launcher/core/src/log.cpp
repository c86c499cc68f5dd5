#include "log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "env.hpp"
#include "fs.hpp"
#include "redact.hpp"
#include "text.hpp"

namespace cv::log {
namespace {

constexpr std::uint64_t kRotateAbove = 2'097'152;

std::mutex g_mutex;
int g_fd = -1;

// Guarded by g_mutex. Never destroyed: a detached thread may log while the process ends.
std::function<void(std::string_view)>& g_echo = *new std::function<void(std::string_view)>;

std::string clean(std::string_view text) { return redact::scrub(redact::mask(text)); }

bool is_c1_control(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// Control characters written as escapes: a line break in a folder name or a server's answer would otherwise
// start a line of its own, and a terminal control would act on whoever reads the log in a terminal.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_c1_control(text, i)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += text[i];
    }
  }
  return out;
}

// Rewrites an old log masked and scrubbed, through a temporary file so a crash never loses the log.
void remask_file(const std::filesystem::path& path) {
  auto content = read_file(path);
  if (!content || !is_valid_utf8(*content)) return;
  const std::string cleaned = clean(*content);
  if (cleaned != *content) (void)write_file_atomic(path, cleaned, {.mode = 0666});
}

}  // namespace

void init(const std::filesystem::path& path) {
  auto older = path;
  older.replace_extension("log.1");
  remask_file(path);
  remask_file(older);
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kRotateAbove)
    std::filesystem::rename(path, older, ec);
  // O_NONBLOCK: a FIFO left at the log's place must not hold up the start.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::lock_guard lock(g_mutex);
  if (g_fd != -1) ::close(g_fd);
  g_fd = fd;
}

void line(std::string_view text) {
  const std::string t = escape_controls(clean(text));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::string record = fmt::format("{} {}\n", seconds, t);
  std::lock_guard lock(g_mutex);
  if (g_echo) {
    g_echo(t);
  } else {
    const std::string echo = t + "\n";
    std::fwrite(echo.data(), 1, echo.size(), stderr);
  }
  if (g_fd == -1) return;
  std::string_view rest = record;
  while (!rest.empty()) {
    const ssize_t n = ::write(g_fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void echo_to(std::function<void(std::string_view line)> echo) {
  std::lock_guard lock(g_mutex);
  g_echo = std::move(echo);
}

void flush() { std::lock_guard lock(g_mutex); }

}  // namespace cv::log
