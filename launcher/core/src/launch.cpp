/*
 * Builds the game's argument list and environment, starts it as a detached process and reports how
 * it ended. Join codes are taken from start-up arguments by `parse_join_code` and checked again by
 * `game_args_with_join`, both through `is_code`. `spawn_detached` lays `spec.env` over the
 * inherited environment and returns a `Child`, whose pid goes to `wait_startup_health` and, if it
 * is still running, can go on to `wait_exit`. A child can be reaped only once, so the raw status
 * must be kept from whichever wait gets it; `exit_status_text` words it.
 */
#include "launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "install/beneath.hpp"
#include "text.hpp"

extern char** environ;

namespace cv::launch {
namespace {

constexpr std::string_view kOptionPrefix = "--join-squad=";
// Kept in lower case because `looks_like_join_argument` compares their schemes with lower-cased
// text.
constexpr std::array<std::string_view, 2> kLinkPrefixes = {"moltrix://join/", "discord-4096102938475610293://join/"};

// Accepts capitals and digits only, so callers upper-case the text first.
bool is_code(std::string_view code) {
  return code.size() >= 6 && code.size() <= 16 &&
         std::ranges::all_of(code, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

constexpr std::chrono::milliseconds kStartupPoll{25};

// The inherited environment with `extra` set over it; the order of the inherited variables is kept.
std::vector<std::string> merged_environment(const EnvPairs& extra) {
  std::vector<std::string> out;
  // Maps a variable's name to its index in `out`, so an override replaces the entry in place. New
  // names are entered too, so a later pair of the same name in `extra` wins.
  std::map<std::string, std::size_t, std::less<>> at;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    at.emplace(std::string(text.substr(0, text.find('='))), out.size());
    out.emplace_back(text);
  }
  for (const auto& [name, value] : extra) {
    std::string text = name + "=" + value;
    if (const auto found = at.find(name); found != at.end())
      out[found->second] = std::move(text);
    else
      at.emplace(name, out.size()), out.push_back(std::move(text));
  }
  return out;
}

// The pointers lead into the strings' own buffers: `texts` must outlive the result and stay
// unchanged. The closing null marks the end of the list for `posix_spawn`.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The spawn attributes and file actions, released with their owner.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same attributes and actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

EnvPairs game_env(std::string_view launch_code, std::string_view api_base) {
  EnvPairs out;
  for (std::string_view prefix : {"MOLTRIX_", "ZORVAN_", "CINDERVOX_"}) {
    out.emplace_back(std::string(prefix) + "LAUNCH_CODE", std::string(launch_code));
    out.emplace_back(std::string(prefix) + "API", std::string(api_base));
  }
  return out;
}

Status check_program(const std::filesystem::path& install_dir, std::string_view exe) {
  const auto st = CV_TRY(install::stat_beneath(install_dir, exe));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return {};
}

Result<Child> spawn_detached(const LaunchSpec& spec) {
  SpawnSetup setup;
  // The game must outlive the launcher and its terminal: a session and process group of its own. It starts
  // with no signal blocked or ignored, whatever the launcher's thread had set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // The mask and default set stored above take effect only with their flags set here.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  // Runs in the child, so the launcher's own working directory stays as it is.
  posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str());

  std::vector<std::string> argv_texts = {spec.exe.string()};
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts = merged_environment(spec.env);
  // Taken only once both lists are complete, since growing a vector can move its strings.
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  Child child;
  const int rc = posix_spawn(&child.pid, spec.exe.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // `posix_spawn` returns the error number itself rather than setting `errno`.
  if (rc != 0) return fail(os_error(rc));
  return child;
}

// The child is polled before the deadline is checked, so even a zero window looks once. The last
// sleep is cut to the time left: a 60 ms window sleeps about 25, 25 and 10 ms, then polls a final
// time. A child that already has a status skips the loop.
Result<StartupOutcome> wait_startup_health(Child child, std::chrono::nanoseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (!child.status) {
    int status = 0;
    const pid_t got = ::waitpid(child.pid, &status, WNOHANG);
    if (got < 0) return fail(os_error(errno));
    if (got == child.pid) {
      child.status = status;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return StartupOutcome{.kind = StartupOutcome::Running, .child = child};
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, kStartupPoll));
  }
  const int status = *child.status;
  // A raw status of 0 means exit code 0; a non-zero code or a signal makes it non-zero.
  return StartupOutcome{.kind = status == 0 ? StartupOutcome::ExitedCleanly : StartupOutcome::ExitedWithError,
                        .status = status};
}

Result<int> wait_exit(pid_t pid) {
  int status = 0;
  // A signal handled by the launcher can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail(os_error(errno));
  return status;
}

// On Linux, raw status 256 gives "exit status: 1" and 139 gives "signal: 11 (SIGSEGV) (core
// dumped)".
std::string exit_status_text(int status) {
  std::string text;
  if (WIFEXITED(status)) {
    text = fmt::format("exit status: {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    text = fmt::format("signal: {}", signal);
    // The abbreviation comes without "SIG", and is null for a number with no known name.
    if (const char* name = sigabbrev_np(signal)) text += fmt::format(" (SIG{})", name);
    if (WCOREDUMP(status)) text += " (core dumped)";
  } else {
    text = fmt::format("unrecognised wait status: {}", status);
  }
  return text;
}

std::optional<std::string> parse_join_code(std::string_view argument) {
  const std::string_view text = trim_ws(argument);
  std::string_view rest;
  if (text.starts_with(kOptionPrefix)) {
    rest = text.substr(kOptionPrefix.size());
  } else {
    const auto link = std::ranges::find_if(kLinkPrefixes, [&](std::string_view p) { return text.starts_with(p); });
    if (link == kLinkPrefixes.end()) return std::nullopt;
    rest = text.substr(link->size());
    rest = rest.substr(0, std::min(rest.find_first_of("#/?"), rest.size()));
  }
  std::string code = ascii_upper(trim_ws(rest));
  if (!is_code(code)) return std::nullopt;
  return code;
}

bool looks_like_join_argument(std::string_view argument) {
  const std::string text = ascii_lower(trim_ws(argument));
  const auto scheme = [&](std::string_view link) { return text.starts_with(link.substr(0, link.find(':') + 1)); };
  return text.starts_with(kOptionPrefix.substr(0, kOptionPrefix.find('='))) ||
         std::ranges::any_of(kLinkPrefixes, scheme);
}

std::vector<std::string> game_args_with_join(bool compat, const std::optional<std::string>& host,
                                             const std::optional<std::string>& join,
                                             const std::optional<std::string>& extra) {
  std::vector<std::string> engine, user;
  if (compat) {
    engine.insert(engine.end(), {"--rendering-method", "gl_compatibility"});
    user.push_back("--auto-quality=low");
  }
  if (host) user.push_back("--host-address=" + *host);
  if (join) {
    if (std::string code = ascii_upper(trim_ws(*join)); is_code(code)) user.push_back("--join-squad=" + code);
  }
  if (extra) {
    bool separated = false;
    for (std::string_view word : split_ws(*extra)) {
      // Only the first separator is dropped; later ones are ordinary user words. With nothing else
      // set, "-w ++ a -- b" becomes "-w -- a -- b".
      if (!separated && (word == "--" || word == "++"))
        separated = true;
      else
        (separated ? user : engine).emplace_back(word);
    }
  }
  if (user.empty()) return engine;
  engine.push_back("--");
  engine.insert(engine.end(), std::make_move_iterator(user.begin()), std::make_move_iterator(user.end()));
  return engine;
}

}  // namespace cv::launch
