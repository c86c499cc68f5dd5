#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the one window with its web view, the page served from the embedded
// asset table on the application's own origin, the injected bridge, the page's calls routed to the commands and
// the events sent back, the page loaded again when its process ends, the folder dialog, exit and restart. GTK is
// used on the main thread only; every other thread hands its work to the main loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "context.hpp"
#include "glib_handle.hpp"
#include "net/clock.hpp"
#include "shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef union _GdkEvent GdkEvent;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace cv::shell {

// The application's own origin: the scheme the page is served under and its host.
inline constexpr std::string_view kScheme = "moltrix";
inline constexpr std::string_view kOrigin = "moltrix://app/";

// A page process that ends this often within this time is not helped by loading the page again.
inline constexpr std::size_t kPageCrashesToGiveUp = 3;
inline constexpr std::chrono::minutes kPageCrashWindow{1};

// Whether a navigation may leave the page where it is: only addresses on the application's own origin.
bool is_own_origin(std::string_view uri);

class GtkShell : public app::Shell {
 public:
  // Runs a page's call of an application command; false when there is no such command.
  using CommandHandler = std::function<bool(std::string_view name, const json::Sorted& args, app::Reply reply)>;

  // On the main thread, after gtk_init. The web view keeps its data inside the launcher's data folder `data_dir`.
  // When the page's process ends, the page is loaded again; after kPageCrashesToGiveUp ends within
  // kPageCrashWindow on `clock`, a message over the window offers the player a restart or to quit instead, once
  // the window is mapped and not minimised.
  GtkShell(const app::AppContext& context, const std::filesystem::path& data_dir,
           std::shared_ptr<const net::Clock> clock = net::real_clock());
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void on_command(CommandHandler handler);
  // Runs `setup` once the main loop is ready, then the loop until the application exits. Gives the exit code;
  // a failed setup prints its error and gives 101.
  int run(const std::function<Status()>& setup);
  // Runs `body` as an asynchronous function in the page and gives its awaited result as JSON text.
  Result<std::string> evaluate(std::string body);

  Status create_window(const app::WindowEntry& entry, double width, double height) override;
  void show_window() override;
  void hide_window() override;
  void minimize_window() override;
  void unminimize_window() override;
  void focus_window() override;
  void close_window() override;
  void set_page_zoom(double zoom) override;
  std::optional<app::Display> primary_display() override;
  std::vector<app::Display> monitors() override;
  void emit(std::string_view event, std::string payload_json) override;
  std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) override;
  void exit(int code) override;
  // Ends the loop with 0; the program starts anew once this process has let go of everything (run_launcher).
  void restart() override;
  bool restart_requested() const { return restart_requested_; }

  struct Window;  // GTK's side, main thread only

 private:
  // Runs `work` on the main thread and waits for the value it hands to its completion; none once the loop has
  // ended (work posted then never runs).
  template <class T>
  std::optional<T> await_main(std::function<void(std::function<void(T)>)> work);
  void post(std::function<void()> work);
  // `raises`: the action may bring the window over its message.
  void with_window(void (*action)(GtkWindow*), bool raises = false);
  void page_call(std::string_view message, std::function<void(app::Answer)> answer);
  void run_shell_command(std::string_view name);
  static int page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, void* data);
  static void window_gone(GtkWidget*, void* data);
  // Map, unmap and window-state events of the window.
  static int window_changed(GtkWidget*, GdkEvent* event, void* data);
  // Mapped on the display and neither hidden nor minimised.
  bool window_seen() const;
  // WebKit's "web-process-terminated", whose reason is an enumeration.
  static void page_ended(WebKitWebView* view, int reason, void* data);
  // Notes an end of the page's process; true when it is one too many within kPageCrashWindow.
  bool crashes_too_often();
  void offer_restart();
  // The restart offer, once the player can see the window, above it.
  void show_message();
  GtkWidget* make_message();

  const app::AppContext& context_;
  std::shared_ptr<const net::Clock> clock_;
  std::thread::id main_thread_;
  CommandHandler handler_;
  GObjectHandle<WebKitWebContext> web_;
  std::unique_ptr<Window> window_;
  int exit_code_ = 0;
  std::atomic<bool> restart_requested_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

}  // namespace cv::shell
