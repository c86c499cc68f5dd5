/*
 * Runs system tools with a time limit, and holds the parsing and graphics-card rules for making
 * sense of what a system reports. collect hands over to the macOS or Linux code chosen at compile
 * time. run spawns a tool with its standard output on a pipe, lets a separate reader drain that
 * pipe through read_pipe, and meanwhile polls for the exit, the limit or too much output.
 * vendor_of yields the vendor names that is_integrated expects, and is_integrated then picks the
 * rules for that vendor.
 */
#include "probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <future>
#include <limits>
#include <thread>

#include "detached.hpp"
#include "probe/linux.hpp"
#include "probe/macos.hpp"
#include "text.hpp"

// POSIX leaves this declaration to the program; run passes it on so that a tool gets the
// launcher's own environment.
extern char** environ;

namespace cv::sysinfo {
namespace {

// How long run sleeps between two looks at the child, so an exit may be noticed about this much
// late.
constexpr std::chrono::milliseconds kPoll{20};

// A pipe whose ends no other child inherits (one that did would keep a reader waiting for its end). macOS has
// no pipe2, so there the flag follows right after.
bool cloexec_pipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#else
  // pipe2 sets the flag in the same step that makes the pipe, leaving no moment in which a child
  // spawned by another thread could inherit the ends.
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

// Reads the pipe to its end; a read error keeps what was read before it. Output past the cap is none: the
// reading stops there, so a tool that prints without end cannot fill the memory.
std::optional<std::string> read_pipe(int fd) {
  // Starts as an empty string, not as none: a tool that printed nothing gives "", while none is
  // kept for output past the cap.
  std::optional<std::string> out(std::in_place);
  std::array<char, 16 * 1024> buf;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read is not the end of the output.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out->append(buf.data(), static_cast<std::size_t>(got));
    // Exactly kToolOutputCap bytes are still accepted; one more discards everything read so far.
    if (out->size() > kToolOutputCap) {
      out.reset();
      break;
    }
  }
  ::close(fd);
  return out;
}

// The reader stopped at the cap while the tool may still be printing.
bool flooded(const std::shared_future<std::optional<std::string>>& output) {
  // The zero wait only asks whether the reader is done, so get() cannot block here. A reader that
  // ended with text does not count: the tool may have closed its output and still be running.
  return output.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !output.get();
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // The wait collects the exit status, without which the killed child would stay behind as a
  // zombie; it is repeated when a signal interrupts it.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  // One leading '+' is allowed, but it needs digits after it: "+7" gives 7, while "+", "-7" and "
  // 7" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tests before multiplying, so that the value never wraps. For 32 bits, 429496729 followed by
    // 5 passes and gives 4294967295; followed by 6 the bound drops to 429496728 and the text is
    // rejected.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Pieces between characters that are not ASCII letters or digits.
std::vector<std::string_view> name_tokens(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Goes one step past the end, which acts as a final separator and so flushes the last piece:
  // "arc(tm) a770" gives "arc", "tm", "a770". The pieces are views into `name`.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool word = i < name.size() && std::isalnum(static_cast<unsigned char>(name[i]));
    if (word) continue;
    if (i > start) out.push_back(name.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool intel_discrete(std::string_view name, const std::vector<std::string_view>& tokens) {
  if (name.find("dg2") != std::string_view::npos) return true;
  if (name.find("arc") == std::string_view::npos) return false;
  // An "arc" name alone is not enough, as integrated graphics carry it too: "arc a770" has a model
  // token and is discrete, "arc graphics" has none and is not.
  const bool model = std::ranges::any_of(tokens, [](std::string_view t) {
    return t.size() == 4 && (t[0] == 'a' || t[0] == 'b') && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]);
  });
  return model || name.find("arc pro") != std::string_view::npos;
}

bool amd_integrated(std::string_view name, const std::vector<std::string_view>& tokens) {
  // Matches a whole token of three digits and an 'm', so "780m" counts as integrated but "6800m",
  // with its four digits, does not.
  if (std::ranges::any_of(tokens, [](std::string_view t) {
        return t.size() == 4 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && t[3] == 'm';
      }))
    return true;
  // "vega 8" is integrated, whereas "rx vega 64" is held back by the exceptions and goes on to the
  // list below.
  if (name.find("vega") != std::string_view::npos && !contains_any(name, {"rx vega", "frontier", "vega 56", "vega 64"}))
    return true;
  return contains_any(
      name, {"radeon graphics", "radeon(tm) graphics", "renoir", "cezanne", "lucienne", "barcelo", "rembrandt",
             "phoenix", "picasso", "raven", "van gogh", "mendocino", "rafael", "strix", "hawk point", "krackan"});
}

}  // namespace

Result<SystemInfo> collect(const ToolOptions& options) {
#ifdef __APPLE__
  return macos::collect(options);
#else
  return linux_os::collect(options);
#endif
}

// None means no usable output: no pipe, a tool that did not start, the limit passed or too much
// printed. Only a reader that cannot be started is an error. The exit status is not looked at, so
// a tool that fails still returns what it printed.
Result<std::optional<std::string>> run(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit, const ThreadStart& start_reader) {
  int out[2];
  if (!cloexec_pipe(out)) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy made as standard output does not carry the close-on-exec flag, so it stays open in
  // the tool while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> texts = {program};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `texts`, so it is filled only after the last insertion, which
  // could have moved them.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next, whether or not the spawn worked; while it stayed open,
  // the reader would never see the end of the pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  // The reader may outlive this call: the pipe closes once every holder of its write end is gone, and a child
  // past its limit may have left one behind.
  auto reader =
      std::make_shared<std::packaged_task<std::optional<std::string>()>>([fd = out[0]] { return read_pipe(fd); });
  // Shared because flooded may call get() on each round and the result is fetched once more at the
  // end; a plain future gives its value only once.
  const std::shared_future<std::optional<std::string>> output = reader->get_future().share();
  // Closing the read end is read_pipe's job, so with no reader running it is done here, and the
  // child already started is ended too.
  if (!start_reader([reader] { (*reader)(); })) {
    ::close(out[0]);
    kill_and_reap(pid);
    return fail("cannot start the reader of {}", program);
  }
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    // The child's exit does not mean the reader has caught up, so get() waits for the rest of the
    // output.
    if (got == pid) return output.get();
    if (got < 0 || std::chrono::steady_clock::now() - started >= limit || flooded(output)) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_decimal<std::uint32_t>(text); }

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_decimal<std::uint64_t>(text); }

std::uint32_t online_processors() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; callers see 0 for an unknown count.
  if (count <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<long>(count, std::numeric_limits<std::uint32_t>::max()));
}

std::string vendor_of(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // Names and PCI vendor ids are matched as substrings, and the first vendor that fits wins.
  if (contains_any(lower, {"apple", "sppci_vendor_apple"})) return "apple";
  if (contains_any(lower, {"nvidia", "10de"})) return "nvidia";
  if (contains_any(lower, {"intel", "8086"})) return "intel";
  // The space in "ati " keeps words like "corporation" from matching.
  if (contains_any(lower, {"amd", "advanced micro devices", "ati ", "radeon", "1002"})) return "amd";
  return "other";
}

bool is_integrated(std::string_view vendor, std::string_view name) {
  const std::string lower = ascii_lower(name);
  // The tokens are views into `lower`, which must stay alive and unchanged while they are used.
  const auto tokens = name_tokens(lower);
  if (vendor == "apple" || vendor == "nvidia") return false;
  if (vendor == "intel") return !intel_discrete(lower, tokens);
  if (vendor == "amd") return amd_integrated(lower, tokens);
  // A vendor none of the rules cover, such as "other", counts as integrated.
  return true;
}

}  // namespace cv::sysinfo
