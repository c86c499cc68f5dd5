// The cindervox-launcher program itself, as a player starts it: a real window on a virtual display whose page
// talks to the core, and the fatal starts with their exit code.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "build_hosts.hpp"
#include "clock.hpp"
#include "digest.hpp"
#include "fake_api.hpp"
#include "fs.hpp"
#include "install/folder.hpp"
#include "install/plan.hpp"
#include "name_server.hpp"
#include "ports.hpp"
#include "root_host.hpp"
#include "testkit.hpp"
#include "xvfb.hpp"

// Last: Xlib defines names that other headers use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

extern char** environ;

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Standard error of a started program, read as it comes.
class Output {
 public:
  Output() { ::pipe2(fds_, O_CLOEXEC); }
  ~Output() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int write_end() const { return fds_[1]; }
  // Once the program runs, only it writes here.
  void started() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Whether `line` appears before the program ends (or a minute passes: the test failed).
  bool shows(std::string_view line) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (text_.find(line) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fds_[0], POLLIN, 0};
      char buffer[4096];
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  int fds_[2] = {-1, -1};
  std::string text_;
};

// The exit code once the process has ended, waiting at most `bound` (then it is killed: -1); -2 for a signal.
int wait_exit_within(pid_t pid, std::chrono::seconds bound) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{pidfd, POLLIN, 0};
  const bool gone = pidfd >= 0 && ::poll(&ended, 1, static_cast<int>(bound.count() * 1000)) == 1;
  if (pidfd >= 0) ::close(pidfd);
  if (!gone) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!gone) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// A connection to the display that survives windows going while it looks at them: Xlib's own handler of such
// errors ends the process.
Display* open_display() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return XOpenDisplay(nullptr);
}

// Top-level windows with this title that are shown on the display.
std::vector<Window> shown_windows(Display* display, std::string_view title) {
  std::vector<Window> found;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes{};
      if (XFetchName(display, children[i], &name) && name && std::string_view(name) == title &&
          XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
        found.push_back(children[i]);
      if (name) XFree(name);
    }
    XFree(children);
  }
  return found;
}

int windows_titled(const char* title) {
  Display* display = open_display();
  if (!display) return -1;
  const auto found = shown_windows(display, title);
  XCloseDisplay(display);
  return static_cast<int>(found.size());
}

// A point of the page in its design pixels (1280 x 760).
struct Spot {
  int x, y;
};
constexpr Spot kServerLamp{52, 699};    // green once the server has answered
constexpr Spot kMainButton{1096, 684};  // the button's face above its label
constexpr Spot kNameField{350, 440};    // the sign-in page's name field, right of what is typed into it

// The launcher's window as the player sees and uses it: the colour of a spot, a click, keys, and the close request
// a window manager sends.
class Screen {
 public:
  Screen() : display_(open_display()) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Whether `seen` holds for the spot's colour (0xRRGGBB) within a minute.
  bool shows(Spot spot, bool (*seen)(unsigned long)) {
    for (int i = 0; i < 1200; ++i) {
      if (const auto at = root_point(spot)) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), at->x, at->y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long colour = image ? XGetPixel(image, 0, 0) & 0xffffff : 0;
        if (image) XDestroyImage(image);
        if (seen(colour)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void click(Spot spot) {
    const auto at = root_point(spot);
    ASSERT_TRUE(at);
    XTestFakeMotionEvent(display_, -1, at->x, at->y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }
  // Presses and releases the key of each character: lower-case letters and digits, '\t' for Tab, '\n' for Enter.
  void type(std::string_view keys) {
    for (const char c : keys) {
      const KeySym sym = c == '\t' ? XK_Tab : c == '\n' ? XK_Return : static_cast<KeySym>(c);
      const KeyCode code = XKeysymToKeycode(display_, sym);
      ASSERT_NE(code, 0) << c;
      XTestFakeKeyEvent(display_, code, True, CurrentTime);
      XTestFakeKeyEvent(display_, code, False, CurrentTime);
    }
    XSync(display_, False);
  }
  void close() {
    const auto window = launcher_window();
    ASSERT_TRUE(window);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, *window, False, NoEventMask, &event);
    XSync(display_, False);
  }

 private:
  std::optional<Window> launcher_window() {
    const auto found = shown_windows(display_, "MOLTRIX");
    if (found.size() != 1) return std::nullopt;
    return found.front();
  }
  // The spot on the display, scaled as the window is to the page.
  std::optional<Spot> root_point(Spot spot) {
    const auto window = launcher_window();
    XWindowAttributes attributes{};
    if (!window || !XGetWindowAttributes(display_, *window, &attributes)) return std::nullopt;
    const double zoom = attributes.width / 1280.0;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display_, *window, DefaultRootWindow(display_), static_cast<int>(spot.x * zoom),
                               static_cast<int>(spot.y * zoom), &x, &y, &child))
      return std::nullopt;
    return Spot{x, y};
  }

  Display* display_;
};

int red(unsigned long c) { return static_cast<int>(c >> 16 & 0xff); }
int green(unsigned long c) { return static_cast<int>(c >> 8 & 0xff); }
int blue(unsigned long c) { return static_cast<int>(c & 0xff); }
// The server lamp when the server works.
bool lamp_on(unsigned long c) { return green(c) > 0xd0 && red(c) < 0x90; }
// The main button when it offers the next step (install, resume, play) ...
bool lime(unsigned long c) { return red(c) > 0xc0 && green(c) > 0xe0 && blue(c) < 0x90; }
// ... and while a task runs, when it offers to pause.
bool white(unsigned long c) { return red(c) > 0xe0 && green(c) > 0xe0 && blue(c) > 0xe0; }

class LauncherProgram : public ::testing::Test {
 protected:
  // Starts the program with these arguments after its own, standard error going to `output` or to a file.
  pid_t start(std::vector<std::string> extra = {}, Output* output = nullptr) {
    std::string program = std::string(std::getenv("CVTEST_BIN_DIR")) + "/cindervox-launcher";
    std::vector<std::string> arguments = {program};
    if (!etc_.empty()) {
      // In a mount namespace of its own, where the files of `etc_` replace those of /etc.
      std::string script;
      for (const auto& entry : fs::directory_iterator(etc_))
        script += fmt::format("mount --bind '{}' /etc/{} && ", entry.path().string(), entry.path().filename().string());
      arguments = {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", script + R"(exec "$0" "$@")", program};
      program = arguments.front();
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output)
      posix_spawn_file_actions_adddup2(&actions, output->write_end(), STDERR_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) output->started();
    return rc == 0 ? pid : -1;
  }
  // Starts the program without arguments and waits until its page has asked the core for the state; -1 when it
  // does not get there.
  pid_t start_until_ready(Output& output) {
    const pid_t pid = start({}, &output);
    return pid > 0 && output.shows("launcher: ui ready ") ? pid : -1;
  }
  int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  struct SignIn {
    bool shown = false;      // the sign-in page
    bool signed_in = false;  // remembered in session.json within a minute
  };
  // Types ann's name, Tab, the password and Enter as soon as the sign-in page shows.
  SignIn sign_in_as_ann(Screen& screen) {
    SignIn result{.shown = screen.shows(kNameField, white)};
    if (result.shown) screen.type("ann\tpw\n");
    const fs::path session = dir_ / "data" / "moltrix-launcher" / "session.json";
    for (int i = 0; result.shown && i < 1200 && !result.signed_in; ++i) {
      result.signed_in = fs::exists(session) && testkit::read_text(session).find("\"ann\"") != std::string::npos;
      if (!result.signed_in) std::this_thread::sleep_for(50ms);
    }
    return result;
  }
  std::string log_text() {
    const fs::path log = dir_ / "data" / "moltrix-launcher" / "launcher.log";
    return fs::exists(log) ? testkit::read_text(log) : "";
  }

  fs::path etc_;  // files the program sees in place of those of /etc
  testkit::TempDir dir_;
  testkit::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  testkit::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  testkit::ScopedEnv cache_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  testkit::ScopedEnv cdn_{"MOLTRIX_CDN", testkit::refused_base()};
  testkit::ScopedEnv api_{"MOLTRIX_API", testkit::refused_base()};
  testkit::ScopedEnv no_update_{"MOLTRIX_NO_SELF_UPDATE", "1"};
};

TEST_F(LauncherProgram, ShowsThePageWhichReachesTheCore) {
  if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  testkit::Xvfb display(1280, 800);
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  // The page asks for the state once it has loaded; the core logs the first such call.
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    ready = log_text().find("launcher: ui ready ") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGTERM);
  wait_exit(pid);
  EXPECT_TRUE(ready) << log_text() << testkit::read_text(dir_ / "stderr");
  EXPECT_NE(log_text().find("launcher: start 1.3.2 on "), std::string::npos);
  // The web view keeps its data in the launcher's own folder, never in the older launcher's, which the legacy
  // cleanup removes: that machine never had the older launcher, and nothing of it was removed.
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "moltrix-launcher" / "webview" / "data"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "cindervox-launcher"));
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "cindervox-launcher"));
  EXPECT_EQ(log_text().find("removed old config"), std::string::npos) << log_text();
}

TEST_F(LauncherProgram, ASecondStartHandsItsJoinCodeToTheOneWindow) {
  if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  testkit::Xvfb display(1280, 800);
  Output first;
  const pid_t running = start_until_ready(first);
  ASSERT_GT(running, 0) << first.text();
  Output second;
  EXPECT_EQ(wait_exit_within(start({"--join-squad=ab12cd"}, &second), 60s), 0);
  EXPECT_TRUE(first.shows("launcher: captured pending squad join code from a second start")) << first.text();
  EXPECT_EQ(second.text().find("launcher: start"), std::string::npos) << second.text();
  EXPECT_EQ(windows_titled("MOLTRIX"), 1);
  ::kill(running, SIGTERM);
  EXPECT_EQ(wait_exit_within(running, 30s), 128 + SIGTERM);
}

TEST_F(LauncherProgram, ASecondStartBesideAStoppedOneNeverBecomesALauncher) {
  if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  testkit::Xvfb display(1280, 800);
  Output first;
  const pid_t running = start_until_ready(first);
  ASSERT_GT(running, 0) << first.text();
  ::kill(running, SIGSTOP);
  Output second;
  EXPECT_EQ(wait_exit_within(start({"--join-squad=ab12cd"}, &second), 60s), 101);
  EXPECT_TRUE(
      second.shows("launcher: another launcher is running for this player but does not answer; wait for it "
                   "or end it, then start again\n"))
      << second.text();
  EXPECT_EQ(second.text().find("launcher: start"), std::string::npos) << second.text();
  EXPECT_EQ(windows_titled("MOLTRIX"), 1);
  // The running one goes on alone and never takes the arguments of the start that gave up.
  ::kill(running, SIGCONT);
  ::kill(running, SIGTERM);
  EXPECT_EQ(wait_exit_within(running, 30s), 128 + SIGTERM);
  EXPECT_EQ(log_text().find("from a second start"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("launcher: start"), log_text().rfind("launcher: start")) << log_text();
}

// A player who starts from the desktop sees no standard error: a start that fails before the window exists also
// shows why in a message window, where there is a display, and ends once it is closed.
TEST_F(LauncherProgram, AFailedStartTellsWhyInAMessageWindowToo) {
  // The data folder cannot be made under a file: no log, "launcher state" on standard error.
  testkit::write_text(dir_ / "file", "");
  testkit::ScopedEnv data("XDG_DATA_HOME", (dir_ / "file").string());
  const std::string why =
      fmt::format("launcher state: create the data folder {}: ", (dir_ / "file" / "moltrix-launcher").string());
  {
    const testkit::ScopedEnv no_display("DISPLAY", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(wait_exit_within(start(), 30s), 101);
    EXPECT_TRUE(testkit::read_text(dir_ / "stderr").starts_with(why)) << testkit::read_text(dir_ / "stderr");
  }
  if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  testkit::Xvfb display(1280, 800);
  Output output;
  const pid_t pid = start({}, &output);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(output.shows(why)) << output.text();
  const auto running = [pid] {
    siginfo_t ended{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0;
  };
  for (int i = 0; i < 600 && running() && windows_titled("MOLTRIX") != 1; ++i) std::this_thread::sleep_for(100ms);
  Screen screen;
  screen.close();
  EXPECT_EQ(wait_exit_within(pid, 30s), 101);
}

TEST_F(LauncherProgram, AHomeFolderWhoseNameIsNotUtf8StartsAndAsksForAnInstallFolder) {
  if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  testkit::Xvfb display(1280, 800);
  fs::create_directories(dir_ / "h\xe9me");
  testkit::ScopedEnv home("HOME", (dir_ / "h\xe9me").string());
  testkit::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  Output output;
  const pid_t pid = start({}, &output);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(output.shows("launcher: no default install folder: the home folder's name is not valid UTF-8"));
  EXPECT_TRUE(output.shows("launcher: ui ready ")) << output.text();
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit_within(pid, 30s), 128 + SIGINT);
}

TEST_F(LauncherProgram, AStopEndsAtOnceWhileANameServerNeverAnswers) {
  if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  testkit::NameServer names;
  if (!names.serving()) GTEST_SKIP() << "the name server needs port 53 (root)";
  testkit::Xvfb display(1280, 800);
  testkit::ScopedEnv cdn("MOLTRIX_CDN", "https://cdn.moltrix.test:8443");
  etc_ = names.etc();
  Output output;
  const pid_t pid = start_until_ready(output);
  ASSERT_GT(pid, 0) << output.text();
  // The channel-index race waits for the build host's name now, and would for as long as the name server runs.
  ASSERT_TRUE(testkit::eventually([&] { return names.queries() > 0; }));
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit_within(pid, 30s), 128 + SIGINT);
  EXPECT_EQ(log_text().find("a task still runs"), std::string::npos) << log_text();
}

// A new player with the default settings (motion on) types the name, Tab, the password and Enter as soon as the
// sign-in page shows, without a click: the keys reach the form and sign in.
TEST_F(LauncherProgram, KeysTypedAsTheSignInPageShowsSignIn) {
  if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  testkit::Xvfb display(1280, 800);
  testkit::FakeApi account({"--account", "ann:pw"});
  testkit::ScopedEnv api("MOLTRIX_API", account.base());
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  Screen screen;
  const auto [shown, signed_in] = sign_in_as_ann(screen);
  ::kill(pid, SIGTERM);
  wait_exit_within(pid, 30s);
  EXPECT_TRUE(shown) << log_text();
  EXPECT_TRUE(signed_in) << log_text();
}

// The account service by a name that the name server answers only 8 s after the launcher asked, while the player
// signs in: the sign-in succeeds at the first try, and the game page shows the server up, as with the service by
// address.
TEST_F(LauncherProgram, TheAccountServiceByASlowNameSignsInAtTheFirstTryAndShowsTheServerUp) {
  if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  testkit::NameServer names({.delay = 8s, .resolver_options = "timeout:10 attempts:2"});
  if (!names.serving()) GTEST_SKIP() << "the name server needs port 53 (root)";
  testkit::run_genbuild(dir_ / "root", "--size 300K --platform linux-x86_64");
  testkit::RootHost host(dir_ / "root");
  testkit::ScopedEnv cdn("MOLTRIX_CDN", host.base());
  testkit::FakeApi account({"--account", "ann:pw"});
  const std::string& base = account.base();
  testkit::ScopedEnv api("MOLTRIX_API", "https://api.moltrix.test" + base.substr(base.rfind(':')));
  etc_ = names.etc();
  testkit::Xvfb display(1600, 1000);
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  Screen screen;
  const auto [shown, signed_in] = sign_in_as_ann(screen);
  const bool server_up = signed_in && screen.shows(kServerLamp, lamp_on);
  ::kill(pid, SIGTERM);
  wait_exit_within(pid, 30s);
  EXPECT_TRUE(shown) << log_text();
  EXPECT_TRUE(signed_in) << log_text();
  EXPECT_TRUE(server_up) << log_text();
  EXPECT_EQ(log_text().find("launcher api:"), std::string::npos) << log_text();  // no failed try
}

// A signed-in player with a build to install whose last chunk waits at the build host until the test opens it.
class LauncherInstall : public LauncherProgram {
 protected:
  void SetUp() override {
    if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    display_.emplace(1600, 1000);
    testkit::run_genbuild(root_, "--size 2M --chunk-sizes 256K-256K --content random --platform linux-x86_64");
    build_ = *Manifest::load(root_ / "playtest" / "linux-x86_64" / "current.json");
    const install::InstallFolder planner{"/nonexistent"};
    const std::string last_chunk = planner.plan(build_).downloads.back().h.hex();
    last_path_ = fmt::format("/chunks/{}/{}.zst", last_chunk.substr(0, 2), last_chunk);
    host_.emplace(root_);
    cdn_base_.emplace("MOLTRIX_CDN", host_->base());
    account_base_.emplace("MOLTRIX_API", account_.base());
    testkit::write_text(dir_ / "data" / "moltrix-launcher" / "session.json",
                        R"({"token":"t0k","name":"ann","playerId":7})");
    screen_.emplace();
  }

  // Starts the launcher and the install, which runs on until the gate `last_` opens: the answer for the last
  // chunk holds before its body, or after `sent` bytes of it.
  pid_t start_install(Output* output = nullptr, std::optional<std::size_t> sent = std::nullopt) {
    if (last_) last_->open();
    last_ = std::make_shared<testkit::Gate>();
    host_->answer(last_path_, {.body = last_stored(), .hold = last_, .hold_at = sent});
    const pid_t pid = start({}, output);
    EXPECT_TRUE(screen_->shows(kServerLamp, lamp_on) && screen_->shows(kMainButton, lime));
    screen_->click(kMainButton);
    EXPECT_TRUE(last_->wait_reached());
    EXPECT_TRUE(screen_->shows(kMainButton, white));
    return pid;
  }
  std::string last_stored() const { return testkit::read_text(root_ / last_path_.substr(1)); }
  // The Range header of each request for the last chunk so far, "" for none.
  std::vector<std::string> last_ranges() {
    std::vector<std::string> ranges;
    for (const auto& request : host_->server().requests())
      if (request.target == last_path_) ranges.push_back(request.header("Range") ? *request.header("Range") : "");
    return ranges;
  }
  // Clicks the main button; true once the install it goes on with is whole and the button offers to play.
  bool installs_on_click() {
    screen_->click(kMainButton);
    const install::InstallFolder folder{game_};
    return testkit::eventually([&] { return folder.installed().has_value(); }) && screen_->shows(kMainButton, lime);
  }
  void close_window(pid_t pid) {
    screen_->close();
    EXPECT_EQ(wait_exit_within(pid, 5s), 0) << testkit::read_text(dir_ / "stderr");
  }
  void expect_installed() {
    for (const FileEntry& file : build_.files) {
      auto bytes = read_file(install::native(game_, file.path));
      ASSERT_TRUE(bytes) << file.path;
      EXPECT_EQ(Sha256Digest::of(*bytes), file.sha256) << file.path;
    }
  }

  std::optional<testkit::Xvfb> display_;
  const fs::path root_ = dir_ / "root";
  const fs::path game_ = dir_ / "home" / "Games" / "MOLTRIX" / "playtest";
  Manifest build_;
  std::string last_path_;
  std::optional<testkit::RootHost> host_;
  std::optional<testkit::ScopedEnv> cdn_base_;
  testkit::FakeApi account_;
  std::optional<testkit::ScopedEnv> account_base_;
  std::optional<Screen> screen_;
  std::shared_ptr<testkit::Gate> last_;
};

TEST_F(LauncherInstall, ClosingTheWindowEndsARunningOrPausedInstallThatTheNextStartGoesOnWith) {
  close_window(start_install());
  const pid_t paused = start_install();
  screen_->click(kMainButton);
  ASSERT_TRUE(screen_->shows(kMainButton, lime));
  close_window(paused);
  const pid_t finished = start_install();
  last_->open();
  // Done: the button offers to play.
  ASSERT_TRUE(screen_->shows(kMainButton, lime));
  close_window(finished);

  EXPECT_EQ(log_text().find("a task still runs"), std::string::npos) << log_text();
  expect_installed();
}

// What the chunk in flight has received when the window closes is kept: the next start asks only for its rest.
TEST_F(LauncherInstall, ClosingTheWindowKeepsWhatTheChunkInFlightHasReceived) {
  const std::size_t sent = last_stored().size() / 2;
  close_window(start_install(nullptr, sent));
  last_->open();
  host_->forget(last_path_);
  const pid_t pid = start();
  ASSERT_TRUE(screen_->shows(kServerLamp, lamp_on) && screen_->shows(kMainButton, lime));
  ASSERT_TRUE(installs_on_click());
  close_window(pid);
  EXPECT_EQ(last_ranges(), (std::vector<std::string>{"", fmt::format("bytes={}-", sent)}));
  expect_installed();
}

// With every build host gone mid-chunk the install stops and keeps what it has; "Continue", once a host is back,
// asks only for the rest.
TEST_F(LauncherInstall, WithEveryHostGoneTheInstallStopsAndContinueAsksOnlyForTheRest) {
  const std::size_t sent = last_stored().size() / 2;
  Output output;
  const pid_t pid = start_install(&output, sent);
  const std::uint16_t port = host_->server().port();
  host_.reset();
  ASSERT_TRUE(output.shows("launcher: download failed: ")) << output.text();
  host_.emplace(root_, port);
  ASSERT_TRUE(screen_->shows(kMainButton, lime));
  ASSERT_TRUE(installs_on_click());
  close_window(pid);
  EXPECT_EQ(last_ranges(), std::vector<std::string>{fmt::format("bytes={}-", sent)});
  expect_installed();
}

TEST_F(LauncherInstall, APageProcessThatDiesDuringAnInstallIsReplacedAndTheInstallGoesOn) {
  Output output;
  const pid_t pid = start_install(&output);
  const auto pages = testkit::child_processes(pid, "WebKitWebProces");
  ASSERT_EQ(pages.size(), 1u);
  ::kill(pages.front(), SIGKILL);
  EXPECT_TRUE(output.shows("launcher: page process crashed; loading the page again")) << output.text();
  ASSERT_TRUE(testkit::eventually([&] {
    const auto now = testkit::child_processes(pid, "WebKitWebProces");
    return now.size() == 1 && now.front() != pages.front();
  }));
  // Only a live page can turn the button from its last frame's pause to play, once the install is done.
  last_->open();
  ASSERT_TRUE(screen_->shows(kMainButton, lime));
  close_window(pid);
  expect_installed();
}

TEST_F(LauncherProgram, WithoutADisplayTheStartEndsWith101) {
  testkit::ScopedEnv no_display("DISPLAY", std::nullopt);
  testkit::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(wait_exit(start()), 101);
  // The log's lines are echoed to standard error before it.
  EXPECT_NE(testkit::read_text(dir_ / "stderr").find("\nerror while running the application: "), std::string::npos);
}

}  // namespace
}  // namespace cv
