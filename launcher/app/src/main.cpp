// cindervox-launcher: start-up, then the window and its event loop until the player closes it.

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdlib>
#include <optional>

#include "bridge.hpp"
#include "commands.hpp"
#include "context.hpp"
#include "gtk_shell.hpp"
#include "runtime.hpp"
#include "setup.hpp"
#include "startup.hpp"

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The context is built on a thread with a large stack of its own, as the shell expects.
cv::app::AppContext build_context() {
  struct Job {
    std::optional<cv::app::AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        try {
          static_cast<Job*>(data)->context = cv::app::generated_context(
              cv::app::ui_assets(), cv::app::window_icon_png(), {std::string(cv::shell::bridge_script())});
        } catch (const std::exception& e) {
          fmt::print(stderr, "building the application context failed: {}\n", e.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    fmt::print(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(cv::app::kFailedStartExit);
  }
  pthread_join(thread, nullptr);
  if (!job.context) std::exit(cv::app::kFailedStartExit);
  return std::move(*job.context);
}

// A program that a package manager installed is updated by it, never by itself.
cv::app::BackgroundTasks background_tasks() {
  cv::app::BackgroundTasks tasks;
  if (!MOLTRIX_SELF_UPDATE)
    tasks.self_update = [](cv::app::App&, std::shared_ptr<cv::app::Launcher>, std::stop_token) {};
  return tasks;
}

}  // namespace

int main(int argc, char** argv) {
  const auto env = cv::app::StartupEnvironment::from_process(argc, argv);
  return cv::app::app_main(env, [&](std::shared_ptr<cv::app::Launcher> launcher) {
    const cv::app::AppContext context = build_context();
    if (!gtk_init_check(&argc, &argv)) {
      fmt::print(stderr, "error while running the application: no display\n");
      return cv::app::kFailedStartExit;
    }
    cv::shell::GtkShell shell(context, env.args, launcher->launcher_dir);
    cv::app::Runtime runtime;
    cv::app::App app{shell, runtime};
    app.windows = context.config.windows;
    shell.on_command([&](std::string_view name, const cv::json::Sorted& args, cv::app::Reply reply) {
      return cv::app::invoke_handler(app, launcher, name, args, std::move(reply));
    });
    return shell.run([&] { return cv::app::setup_app(app, launcher, background_tasks()); });
  });
}
