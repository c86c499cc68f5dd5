#include "program.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <spawn.h>

#include <array>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "bridge.hpp"
#include "commands/commands.hpp"
#include "context.hpp"
#include "detached.hpp"
#include "glib_handle.hpp"
#include "gtk_shell.hpp"
#include "instance.hpp"
#include "log.hpp"
#include "net/clock.hpp"
#include "runtime.hpp"
#include "setup.hpp"
#include "startup.hpp"
#include "state.hpp"

extern char** environ;

namespace cv::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// Every task ends on its own soon after the stop; this bounds a request that cannot be cancelled.
constexpr std::chrono::seconds kStopGrace{4};

// The context is built on a thread with a large stack of its own, as the shell expects.
app::AppContext build_context() {
  struct Job {
    std::optional<app::AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        try {
          static_cast<Job*>(data)->context =
              app::generated_context(app::ui_assets(), app::window_icon_png(), {std::string(bridge_script())});
        } catch (const std::exception& e) {
          fmt::print(stderr, "building the application context failed: {}\n", e.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    fmt::print(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(app::kFailedStartExit);
  }
  pthread_join(thread, nullptr);
  if (!job.context) std::exit(app::kFailedStartExit);
  return std::move(*job.context);
}

// The running program's path, read before a self-update may replace the file behind it.
std::string running_program() {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
}

void start_again(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (program.empty() || ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    log::line("launcher: restart failed");
}

// A player who started the launcher from the desktop sees no standard error: where there is a display, a start that
// fails before the window exists tells its reason in a message window too, and ends once it is closed.
void show_failed_start(int& argc, char**& argv, const Error& error) {
  if (!gtk_init_check(&argc, &argv)) return;
  const GTextHandle reason(g_utf8_make_valid(error.render().c_str(), -1));
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "The launcher cannot start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.get());
  gtk_window_set_title(GTK_WINDOW(dialog), "MOLTRIX");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// SIGTERM and SIGINT end the loop like a closed window; the exit code tells which came.
class StopOnSignals {
 public:
  explicit StopOnSignals(GtkShell& shell) {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      targets_[i] = {&shell, kSignals[i]};
      sources_[i] = g_unix_signal_add(kSignals[i], stop, &targets_[i]);
    }
  }
  ~StopOnSignals() {
    for (guint source : sources_) g_source_remove(source);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  struct Target {
    GtkShell* shell;
    int signal;
  };
  static gboolean stop(gpointer data) {
    const auto& target = *static_cast<Target*>(data);
    log::line("launcher: stopping on signal {}", target.signal);
    target.shell->exit(128 + target.signal);
    return G_SOURCE_CONTINUE;
  }
  static constexpr std::array<int, 2> kSignals = {SIGTERM, SIGINT};
  std::array<Target, 2> targets_{};
  std::array<guint, 2> sources_{};
};

// Bounds the end after a stop: every task ends on its own soon after it, but a request that cannot be cancelled
// must not keep the process.
class StopBound {
 public:
  explicit StopBound(int code)
      : thread_([code](std::stop_token stop) {
          if (!net::sleep_for(kStopGrace, stop)) return;
          log::line("launcher: a task still runs {} s after the stop; ending", kStopGrace.count());
          log::flush();
          std::_Exit(code);
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

int run_launcher(int argc, char** argv, const app::BackgroundTasks& tasks) {
  const std::string program = running_program();
  auto env = app::StartupEnvironment::from_process(argc, argv);
  env.tell = [&](const Error& error) { show_failed_start(argc, argv, error); };
  bool restart = false;
  std::optional<StopBound> bound;
  const int code = app::app_main(env, [&](std::shared_ptr<app::Launcher> launcher, app::Instance& instance) {
    const app::AppContext context = build_context();
    if (!gtk_init_check(&argc, &argv)) {
      fmt::print(stderr, "error while running the application: no display\n");
      return app::kFailedStartExit;
    }
    // The window, the runtime and the application are never freed: a game watcher and the exit thread run
    // detached and may still reach them after the main loop has ended, until the process ends.
    GtkShell& shell = *new GtkShell(context, launcher->launcher_dir);
    app::Runtime& runtime = *new app::Runtime;
    app::App& app = *new app::App{shell, runtime};
    app.windows = context.config.windows;
    shell.on_command([&](std::string_view name, const json::Sorted& args, app::Reply reply) {
      return app::invoke_handler(app, launcher, name, args, std::move(reply));
    });
    runtime.spawn([&app, &instance, launcher](std::stop_token stop) {
      instance.serve(stop, [&](const std::vector<std::string>& args) { app::take_handover(app, *launcher, args); });
    });
    int ended = 0;
    {
      const StopOnSignals signals(shell);
      ended = shell.run([&] { return app::setup_app(app, launcher, tasks); });
    }
    bound.emplace(ended);
    runtime.stop();
    instance.release();
    restart = shell.restart_requested();
    return ended;
  });
  // The new launcher starts only once this one has let go of the data folder, or it would hand over to it.
  if (restart) start_again(program, env.args);
  return finish_detached(code);
}

}  // namespace cv::shell
