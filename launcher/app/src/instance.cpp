#include "instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "log.hpp"
#include "startup.hpp"

namespace cv::app {
namespace {

using Clock = std::chrono::steady_clock;
using install::Fd;

constexpr const char* kLockName = "launcher.lock";
constexpr const char* kSocketName = "launcher.sock";
constexpr std::size_t kArgumentsCap = 64 << 10;
constexpr std::chrono::milliseconds kRetryPause{50};
// A launcher makes its socket right after it takes the lock and closes it right before it lets go: a lock held this
// long with nothing listening means it has none.
constexpr std::chrono::seconds kSocketGrace{1};
// How long the running launcher waits for the arguments of a start that has connected.
constexpr int kReadForMs = 2000;

// The socket's address through the folder's descriptor, so that a data folder of any length fits.
sockaddr_un socket_address(const Fd& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  fmt::format_to_n(address.sun_path, sizeof address.sun_path - 1, "/proc/self/fd/{}/{}", folder.get(), kSocketName);
  return address;
}

Result<Fd> listen_on(const Fd& folder) {
  const sockaddr_un address = socket_address(folder);
  ::unlink(address.sun_path);  // left by a launcher that died; the lock says none runs
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(os_error_with("socket", errno));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(os_error_with(fmt::format("bind {}", kSocketName), errno));
  if (::listen(socket.get(), 8) != 0) return fail(os_error_with("listen", errno));
  return socket;
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

bool send_all(const Fd& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bounds the connect too: it waits while the listener's queue is full, for ever when that launcher is stopped.
bool limit_waits(const Fd& socket, Clock::time_point deadline) {
  const int ms = std::max(1, ms_until(deadline));  // zero would mean no bound
  const timeval bound{ms / 1000, ms % 1000 * 1000};
  return ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

enum class Handover {
  taken,        // the running launcher took the message
  unanswered,   // it did not answer (stopped, stuck, or its queue is full)
  no_listener,  // nothing listens at the socket's name: it has no socket, or is just making or closing it
};

Handover hand_over(const Fd& folder, std::string_view message, Clock::time_point deadline) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = socket_address(folder);
  if (!socket || !limit_waits(socket, deadline)) return Handover::unanswered;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return errno == ENOENT || errno == ECONNREFUSED ? Handover::no_listener : Handover::unanswered;
  if (!send_all(socket, message) || ::shutdown(socket.get(), SHUT_WR) != 0) return Handover::unanswered;
  pollfd answer{socket.get(), POLLIN, 0};
  char ack = 0;
  return ::poll(&answer, 1, ms_until(deadline)) == 1 && ::read(socket.get(), &ack, 1) == 1 ? Handover::taken
                                                                                           : Handover::unanswered;
}

// The message up to the sender's end, within the cap and the time; none when it breaks off.
std::optional<std::string> read_message(const Fd& connection, int wake) {
  std::string message;
  char buffer[4096];
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReadForMs);
  for (;;) {
    pollfd ready[] = {{connection.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(ready, 2, ms_until(deadline)) <= 0 || ready[1].revents) return std::nullopt;
    const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return message;
    message.append(buffer, static_cast<std::size_t>(n));
    if (message.size() > kArgumentsCap) return std::nullopt;
  }
}

std::vector<std::string> split_arguments(std::string_view message) {
  std::vector<std::string> args;
  for (std::size_t end; (end = message.find('\0')) != std::string_view::npos; message.remove_prefix(end + 1))
    args.emplace_back(message.substr(0, end));
  return args;
}

// True when this start now holds the data folder, false when another launcher does. The folder's own lock needs no
// file that someone else may own; launchers built before it lock only the lock file, so that is taken too where it
// opened. Fails only when neither can be locked.
Result<bool> take_locks(const Fd& folder, const Fd& file) {
  const bool on_folder = ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0;
  const int folder_errno = on_folder ? 0 : errno;
  if (folder_errno == EWOULDBLOCK) return false;
  if (file) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) {
      if (on_folder) ::flock(folder.get(), LOCK_UN);  // the other launcher answers; later starts must reach it
      return false;
    }
  }
  if (on_folder) return true;
  return fail(os_error_with("lock the data folder", folder_errno));
}

// A start that cannot hand its arguments to the launcher that holds the folder must not run beside it.
Error held(std::string_view why) {
  return Error::with_code(std::string(kUnanswered),
                          fmt::format("another launcher is running for this player but {}", why));
}

}  // namespace

Result<std::optional<Instance>> Instance::claim(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                                std::chrono::milliseconds patience, const net::Clock& clock) {
  Instance self;
  self.folder_ = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int unreadable = self.folder_ ? 0 : errno;
  // A folder the player cannot read cannot be locked, but still holds the lock file and the socket.
  if (unreadable) self.folder_ = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!self.folder_) return fail(os_error_with("open the data folder", errno));
  // Where this player cannot open it (a start under sudo left it, or a folder or a link stands there), no launcher
  // of theirs can lock it either, and the folder's lock serves alone. It is never followed nor removed.
  self.lock_ =
      Fd(::openat(self.folder_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (unreadable && !self.lock_) return fail(os_error_with("open the data folder", unreadable));
  std::string message;
  for (const std::string& arg : args) (message += arg) += '\0';
  const auto deadline = clock.now() + patience;
  auto listened = clock.now();  // when something last listened at the socket's name, or this start began
  for (;;) {
    // Once more after the deadline: the launcher may have ended while this start waited for its answer.
    const auto now = clock.now();
    const bool last = now >= deadline;
    const Result<bool> taken = take_locks(self.folder_, self.lock_);
    if (!taken) return fail(taken.error());
    if (*taken) {
      // The lock stays: letting it go would let every later start run as a launcher on the same files.
      if (auto listener = listen_on(self.folder_))
        self.listener_ = std::move(*listener);
      else
        self.unreachable_ = std::move(listener.error());
      return std::optional(std::move(self));
    }
    // The socket's own waits are bounded in real time.
    const Handover handed = hand_over(self.folder_, message, Clock::now() + clock.real(deadline - now));
    if (handed == Handover::taken) return std::nullopt;
    if (handed != Handover::no_listener)
      listened = now;
    else if (now - listened >= kSocketGrace)
      return fail(
          held(fmt::format("cannot be reached: {} cannot hold its socket; use its window, or end it, then "
                           "start again",
                           dir.string())));
    if (last) return fail(held("does not answer; wait for it or end it, then start again"));
    clock.sleep_until(clock.now() + kRetryPause, {});
  }
}

void Instance::serve(std::stop_token stop, const std::function<void(const std::vector<std::string>&)>& take) const {
  if (!listener_) return;
  const Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return;
  const std::stop_callback on_stop(stop, [&wake] { (void)::eventfd_write(wake.get(), 1); });
  while (!stop.stop_requested()) {
    pollfd ready[] = {{listener_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
    if (!(ready[0].revents & POLLIN)) continue;
    const Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    const auto message = read_message(connection, wake.get());
    if (!message) continue;
    // A start that gave up waiting has told its player so; its arguments are not taken.
    if (send_all(connection, "1")) take(split_arguments(*message));
  }
}

void Instance::release() {
  listener_ = Fd();
  lock_ = Fd();
  folder_ = Fd();
}

void take_handover(App& app, Launcher& launcher, const std::vector<std::string>& args) {
  app.shell.show_window();
  app.shell.unminimize_window();
  app.shell.focus_window();
  if (auto code = join_code_from_args(args)) {
    launcher.pending_join_code.set(std::move(code));
    log::line("launcher: captured pending squad join code from a second start");
  }
}

}  // namespace cv::app
