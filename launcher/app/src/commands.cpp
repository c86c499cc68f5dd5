/*
 * Routes a command name with JSON arguments to its body and holds four of the bodies.
 * invoke_handler walks an if-chain: short commands run on the calling thread and reply at once,
 * longer ones go through as_task to the runtime and reply when they end. Args turns JSON values
 * into typed ones or an error text of one form for all commands, and that error becomes the answer
 * in place of the body's. The bodies here change the shared launcher state under its locks and
 * save the settings after the lock is released.
 */
#include "commands.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "command_bodies.hpp"
#include "legacy_cleanup/state.hpp"
#include "log.hpp"
#include "play.hpp"
#include "report_commands.hpp"
#include "site.hpp"
#include "text.hpp"

// POSIX leaves this declaration to the program; start_opener passes it on so the opener inherits
// the launcher's environment.
extern char** environ;

namespace cv::app {
namespace {

// Decodes one named argument; a missing one or one of the wrong JSON type rejects the call before its body runs.
class Args {
 public:
  Args(std::string_view command, const json::Sorted& args) : command_(command), args_(args) {}

  std::expected<std::string, std::string> text(const char* name) const {
    const json::Sorted* v = find(name);
    if (!v) return missing(name);
    if (!v->is_string()) return wrong(name, *v, "a string");
    return v->get<std::string>();
  }
  std::expected<bool, std::string> boolean(const char* name) const {
    const json::Sorted* v = find(name);
    if (!v) return missing(name);
    if (!v->is_boolean()) return wrong(name, *v, "a boolean");
    return v->get<bool>();
  }
  // A non-negative integer, or none for null or absent.
  std::expected<std::optional<std::uint64_t>, std::string> optional_count(const char* name) const {
    const json::Sorted* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    // Integers may be held as signed or unsigned, so the sign is tested only on signed ones: 7
    // passes either way, while -1 and 7.0 are refused.
    if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
      return wrong(name, *v, "a non-negative integer");
    return v->get<std::uint64_t>();
  }
  std::expected<json::Sorted, std::string> any(const char* name) const {
    const json::Sorted* v = find(name);
    if (!v) return missing(name);
    return *v;
  }

 private:
  const json::Sorted* find(const char* name) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(name);
    return it == args_.end() ? nullptr : &*it;
  }
  std::unexpected<std::string> missing(const char* name) const {
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: missing required key {}", name, command_, name));
  }
  // Only the type's name goes into the text, not the value, so a password sent as a number isn't
  // repeated in the answer.
  std::unexpected<std::string> wrong(const char* name, const json::Sorted& v, const char* expected) const {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", name,
                                       command_, v.type_name(), expected));
  }
  std::string_view command_;
  // Held by reference, and the command name as a view, so an Args must not outlive the call that
  // made it; tasks get decoded values instead.
  const json::Sorted& args_;
};

// Runs `body` as a task that answers when it ends; a body that takes the task's stop token gets it.
template <class Body>
void as_task(App& app, Reply reply, Body body) {
  app.runtime.spawn([reply = std::move(reply), body = std::move(body)](std::stop_token stop) mutable {
    // The token is passed only to a body that accepts it; a body without the parameter isn't told
    // of a stop request this way.
    if constexpr (std::is_invocable_v<Body&, std::stop_token>)
      reply(body(stop));
    else
      reply(body());
  });
}

// Starts the opener without a shell; a thread of its own reaps it so no click leaves a zombie behind.
std::expected<void, std::string> start_opener(const std::string& program, const std::string& url) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  // The spawn call returns its error number instead of setting errno, so rc itself goes to
  // strerror.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // waitpid blocks until the opener exits, which must not hold up the command; pid is copied
  // because this frame is gone by then.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace

Answer set_channel(Launcher& launcher, const std::string& channel) {
  if (channel != "playtest" && channel != "stable") return std::unexpected("bad channel");
  {
    // Both checks and the change happen under the task lock, so no task that takes the same lock
    // to begin can slip in between them and work on the old channel. The inner braces release it
    // before save_settings.
    auto task = launcher.task_control.lock();
    if (launcher.game_running.load()) return std::unexpected("running");
    if (launcher.task_control.locked_value()) return std::unexpected("busy");
    launcher.settings.with([&](Settings& s) { s.channel = channel; });
  }
  save_settings(launcher);
  return nullptr;
}

Answer open_site_url(App& app, const std::string& path_or_url) {
  const auto url = resolve_site_url(path_or_url);
  if (!url) return std::unexpected(url.error());
  log::line("launcher: open site {}", *url);
  if (auto started = start_opener(app.url_opener, *url); !started) {
    log::line("launcher: open site failed: {}", started.error());
    return std::unexpected("open-failed");
  }
  return nullptr;
}

Answer mark_news_read(Launcher& launcher, const std::string& id) {
  constexpr std::size_t kMaxIdBytes = 128, kMaxIds = 100;
  const std::string trimmed(trim_ws(id));
  // A blank or overlong id is dropped but still answered as a success; 128 bytes pass, 129 don't.
  if (trimmed.empty() || trimmed.size() > kMaxIdBytes) return nullptr;
  const bool added = launcher.settings.with([&](Settings& s) {
    auto& ids = s.readNewsIds;
    if (std::ranges::find(ids, trimmed) != ids.end()) return false;
    ids.push_back(trimmed);
    // New ids are added at the back, so the oldest go first: with 101 entries, end minus 100 is
    // the second one, and exactly one is erased.
    if (ids.size() > kMaxIds) ids.erase(ids.begin(), ids.end() - kMaxIds);
    return true;
  });
  if (added) save_settings(launcher);
  return nullptr;
}

Answer ack_legacy_cleanup_notice(Launcher& launcher) {
  const std::string install_dir = launcher.settings.with([](const Settings& s) { return s.installDir; });
  // A state that cannot be saved still loses the notice here; the next start shows it again.
  (void)legacy_cleanup::acknowledge_notice(legacy_cleanup::CleanupEnv::from_system(launcher.launcher_dir, install_dir));
  launcher.cleanup_status.with([](legacy_cleanup::CleanupStatus& s) { s.noticePending = false; });
  return nullptr;
}

bool invoke_handler(App& app, const std::shared_ptr<Launcher>& launcher, std::string_view name,
                    const json::Sorted& args, Reply reply) {
  const Args a(name, args);
  // For the bodies that finish before this function returns; tasks copy the shared pointer
  // instead, which keeps the state alive until they end.
  Launcher& l = *launcher;
  // Arguments of a task are decoded inside the task, so a bad one is answered by it too.
  const auto decoded = [&](auto value, auto body) -> Answer {
    if (!value) return std::unexpected(value.error());
    return body(*value);
  };
  if (name == "set_channel") {
    reply(decoded(a.text("channel"), [&](const std::string& c) { return set_channel(l, c); }));
  } else if (name == "open_site_url") {
    reply(decoded(a.text("pathOrUrl"), [&](const std::string& u) { return open_site_url(app, u); }));
  } else if (name == "mark_news_read") {
    reply(decoded(a.text("id"), [&](const std::string& id) { return mark_news_read(l, id); }));
  } else if (name == "ack_legacy_cleanup_notice") {
    reply(ack_legacy_cleanup_notice(l));
  } else if (name == "set_settings") {
    reply(decoded(a.any("patch"), [&](const json::Sorted& p) { return set_settings(app, l, p); }));
  } else if (name == "pause") {
    reply(pause(app, l));
  } else if (name == "resume") {
    reply(resume(app, l));
  } else if (name == "cancel") {
    reply(cancel(l));
  } else if (name == "restart_launcher") {
    restart_launcher(app);
  } else if (name == "get_state") {
    // The capture decodes here, on the calling thread, while args is still valid, and the task
    // carries only the result. rev is an optional inside an expected: an absent newsRev reaches
    // get_state as none, and a wrong type becomes the answered error.
    as_task(app, std::move(reply), [&app, launcher, rev = a.optional_count("newsRev")] {
      return rev ? get_state(app, *launcher, *rev) : Answer(std::unexpected(rev.error()));
    });
  } else if (name == "login" || name == "register") {
    // Chosen before the task starts and kept as a string, because name is a view that may not last
    // until the task runs.
    const std::string path = name == "login" ? "/auth/login" : "/auth/register";
    as_task(app, std::move(reply),
            [launcher, path, n = a.text("name"), p = a.text("password"), r = a.boolean("remember")] {
              // Checked in this order, so with several bad arguments the name's error is the one
              // answered.
              if (!n) return Answer(std::unexpected(n.error()));
              if (!p) return Answer(std::unexpected(p.error()));
              if (!r) return Answer(std::unexpected(r.error()));
              return login(*launcher, path, *n, *p, *r);
            });
  } else if (name == "logout") {
    as_task(app, std::move(reply), [launcher] { return logout(*launcher); });
  } else if (name == "pick_install_dir") {
    as_task(app, std::move(reply), [&app, launcher] { return pick_install_dir(app, *launcher); });
  } else if (name == "start_update" || name == "start_repair") {
    as_task(app, std::move(reply),
            [&app, launcher, repair = name == "start_repair"] { return start_install_task(app, launcher, repair); });
  } else if (name == "check_server") {
    as_task(app, std::move(reply),
            [&app, launcher](std::stop_token stop) { return check_server(app, *launcher, stop); });
  } else if (name == "play") {
    as_task(app, std::move(reply), [&app, launcher] { return play(app, launcher); });
  } else if (name == "send_report") {
    as_task(app, std::move(reply), [&app, launcher] { return send_report_answer(app, *launcher); });
  } else if (name == "report_preview") {
    as_task(app, std::move(reply), [&app, launcher] { return report_preview_answer(app, *launcher); });
  } else {
    return false;
  }
  return true;
}

}  // namespace cv::app
