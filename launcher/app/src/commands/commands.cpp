/*
 * Looks a command name up in a constant table and runs its handler the way its row says.
 * invoke_handler finds the row; run wraps the arguments in an Args and the rest in a Call, and the
 * handler decodes what it needs and calls the command's body. Decoding errors and body results
 * come back as the same Answer type, which goes to reply on the calling thread or in a task. The
 * row marked unanswered is the exception: its result is discarded and reply isn't called.
 */
#include "commands/commands.hpp"

#include <algorithm>
#include <iterator>
#include <stop_token>

#include "commands/command_bodies.hpp"
#include "commands/play.hpp"
#include "commands/report_commands.hpp"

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
    // The JSON value may hold an integer as signed or unsigned; a signed 5 passes and -1 is
    // refused, as is 5.0, which is no integer.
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
    // Arguments that aren't an object count as holding no names: a required one is reported
    // missing, an optional one is none.
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(name);
    return it == args_.end() ? nullptr : &*it;
  }
  std::unexpected<std::string> missing(const char* name) const {
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: missing required key {}", name, command_, name));
  }
  std::unexpected<std::string> wrong(const char* name, const json::Sorted& v, const char* expected) const {
    // The answer names the JSON type found and leaves out the value, so a mistyped password isn't
    // echoed.
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", name,
                                       command_, v.type_name(), expected));
  }
  std::string_view command_;
  // A reference, so the JSON must outlive the decoder; run makes one decoder per call and drops it
  // when the handler returns.
  const json::Sorted& args_;
};

// How a command runs: on the caller's thread, as a task on the runtime that answers when it ends, or without an
// answer (a restart replaces the process).
enum class Runs { now, as_task, unanswered };

// What a handler gets; the stop token is a task's.
struct Call {
  // These references point at what the caller of run holds and are valid only while the handler
  // runs; a body that needs the state for longer has to copy the shared pointer.
  App& app;
  const std::shared_ptr<Launcher>& launcher;
  std::string_view name;
  const Args& args;
  // Empty for commands that run at once, so no stop can be requested through it there.
  std::stop_token stop;
};

struct Command {
  std::string_view name;
  Runs runs;
  // A plain function pointer: lambdas without captures convert to it, which lets the table be
  // constexpr, so a handler takes all its data from the Call.
  Answer (*handler)(const Call&);
};

// The body run on a decoded argument, or the decoding error.
template <class T, class Body>
Answer decoded(const std::expected<T, std::string>& value, Body body) {
  if (!value) return std::unexpected(value.error());
  return body(*value);
}

Answer sign_in(const Call& c) {
  const auto name = c.args.text("name");
  const auto password = c.args.text("password");
  const auto remember = c.args.boolean("remember");
  // All three are decoded first and then checked in order, so when several are bad the name's
  // error is answered before the password's, and login isn't reached.
  if (!name) return std::unexpected(name.error());
  if (!password) return std::unexpected(password.error());
  if (!remember) return std::unexpected(remember.error());
  // Both sign-in rows share this handler; the row's name, carried in the Call, picks the path.
  return login(*c.launcher, c.name == "login" ? "/auth/login" : "/auth/register", *name, *password, *remember, c.stop);
}

// The page's 20 commands; command_bodies.hpp says which file holds each body.
constexpr Command kCommands[] = {
    {"get_state", Runs::as_task,
     [](const Call& c) {
       return decoded(c.args.optional_count("newsRev"),
                      [&](std::optional<std::uint64_t> rev) { return get_state(c.app, *c.launcher, rev); });
     }},
    {"mark_news_read", Runs::now,
     [](const Call& c) {
       return decoded(c.args.text("id"), [&](const std::string& id) { return mark_news_read(*c.launcher, id); });
     }},
    {"ack_legacy_cleanup_notice", Runs::now, [](const Call& c) { return ack_legacy_cleanup_notice(*c.launcher); }},
    {"set_settings", Runs::now,
     [](const Call& c) {
       return decoded(c.args.any("patch"),
                      [&](const json::Sorted& patch) { return set_settings(c.app, *c.launcher, patch); });
     }},
    {"set_channel", Runs::now,
     [](const Call& c) {
       return decoded(c.args.text("channel"),
                      [&](const std::string& channel) { return set_channel(*c.launcher, channel); });
     }},
    {"pick_install_dir", Runs::as_task, [](const Call& c) { return pick_install_dir(c.app, *c.launcher); }},
    {"start_update", Runs::as_task, [](const Call& c) { return start_install_task(c.app, c.launcher, false); }},
    {"start_repair", Runs::as_task, [](const Call& c) { return start_install_task(c.app, c.launcher, true); }},
    {"pause", Runs::now, [](const Call& c) { return pause(c.app, *c.launcher); }},
    {"resume", Runs::now, [](const Call& c) { return resume(c.app, *c.launcher); }},
    {"cancel", Runs::now, [](const Call& c) { return cancel(*c.launcher); }},
    {"check_server", Runs::as_task, [](const Call& c) { return check_server(c.app, *c.launcher, c.stop); }},
    {"login", Runs::as_task, sign_in},
    {"register", Runs::as_task, sign_in},
    {"logout", Runs::as_task, [](const Call& c) { return logout(*c.launcher, c.stop); }},
    {"play", Runs::as_task, [](const Call& c) { return play(c.app, c.launcher); }},
    {"send_report", Runs::as_task, [](const Call& c) { return send_report_answer(c.app, *c.launcher); }},
    {"report_preview", Runs::as_task, [](const Call& c) { return report_preview_answer(c.app, *c.launcher); }},
    {"open_site_url", Runs::now,
     [](const Call& c) {
       return decoded(c.args.text("pathOrUrl"), [&](const std::string& url) { return open_site_url(c.app, url); });
     }},
    {"restart_launcher", Runs::unanswered,
     [](const Call& c) -> Answer {
       restart_launcher(c.app);
       return nullptr;
     }},
};

Answer run(const Command& command, App& app, const std::shared_ptr<Launcher>& launcher, const json::Sorted& args,
           std::stop_token stop) {
  const Args decoder(command.name, args);
  return command.handler(Call{app, launcher, command.name, decoder, std::move(stop)});
}

}  // namespace

bool invoke_handler(App& app, const std::shared_ptr<Launcher>& launcher, std::string_view name,
                    const json::Sorted& args, Reply reply) {
  // The projection compares the name member of each row and stops at the first match, so names
  // must stay unique: a second row with the same name would never be reached.
  const auto* command = std::ranges::find(kCommands, name, &Command::name);
  if (command == std::end(kCommands)) return false;
  switch (command->runs) {
    case Runs::now:
      reply(run(*command, app, launcher, args, {}));
      break;
    case Runs::unanswered:
      (void)run(*command, app, launcher, args, {});
      break;
    // The row can be captured as a pointer because the table is static. The launcher pointer and
    // the arguments are copied, as the caller's may be gone when the task runs; app is captured by
    // reference and must outlive the tasks.
    case Runs::as_task:
      // The task decodes its own copy of the arguments, so a bad one is answered by it too.
      app.runtime.spawn([&app, launcher, command, args, reply = std::move(reply)](std::stop_token stop) {
        reply(run(*command, app, launcher, args, std::move(stop)));
      });
      break;
  }
  return true;
}

}  // namespace cv::app
