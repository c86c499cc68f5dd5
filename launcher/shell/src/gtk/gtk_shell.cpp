/*
 * Shows the launcher's page in a web view inside a GTK window and carries calls and events between
 * the page and the application. A page call enters at page_message, is checked and routed by
 * page_call, and its answer is posted back to the main loop; emit and evaluate go the other way.
 * Callers on other threads reach GTK through post, or through await_main when they need a value,
 * and mutex_, changed_ and stopped_ release the waiting ones when run leaves the loop. An ended
 * page process is followed by a fresh load until the ends come too often; then a restart offer
 * waits for the window to be in sight.
 */
#include "gtk_shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "bridge.hpp"
#include "env.hpp"
#include "gl_probe.hpp"
#include "glib_handle.hpp"
#include "icon.hpp"
#include "log.hpp"
#include "serve.hpp"
#include "startup.hpp"

namespace cv::shell {

// GTK's objects, owned by the main thread.
struct GtkShell::Window {
  // Set back to null by window_gone when GTK destroys the widget. The struct itself stays, so code
  // that uses the window tests both window_ and this pointer.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;
  std::string page;  // the address the window opened, loaded again after the page's process ended
  std::vector<std::chrono::steady_clock::time_point> crashes;  // the page process's recent ends
  bool message_waits = false;                                  // the restart offer, for the player to see the window
  GtkWidget* message = nullptr;                                // the offer, while it stands
  bool mapped = false;                                         // as the display last told
  // Where and when the primary button last went down in the page, for a drag of the window.
  double press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

namespace {

// A main-loop callback that runs a std::function once.
gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source makes GLib call drop_function, which frees the function after its single
  // run.
  return G_SOURCE_REMOVE;
}
// The source's destroy notify: the function and everything it captured are freed here, also when
// the source is discarded without having run.
void drop_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// g_bytes_new copies the body and the stream holds its own reference to the bytes, so `served` and
// the local handles may go while WebKit still reads the answer.
void answer_request(WebKitURISchemeRequest* request, const Served& served) {
  const GBytesHandle bytes(g_bytes_new(served.body.data(), served.body.size()));
  const GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectHandle<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), served.body.size()));
  webkit_uri_scheme_response_set_status(response.get(), served.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served.content_security_policy->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The monitor's size in physical pixels (GDK gives logical ones) and its scale factor.
app::Display display_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const double scale = gdk_monitor_get_scale_factor(monitor);
  // A monitor of 1280 by 720 logical pixels at scale 2 gives 2560, 1440 and 2.
  return {area.width * scale, area.height * scale, scale};
}

// WebKit calls this for every address under the scheme, whatever its host, so the origin is tested
// here as well: the right scheme with another host gets the 404 and never reaches serve_asset.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const app::AppContext*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_origin(uri)) {
    Served missing;
    missing.status = 404;
    missing.content_type = "text/plain";
    missing.body = "not found";
    answer_request(request, missing);
    return;
  }
  answer_request(request, serve_asset(context, webkit_uri_scheme_request_get_path(request)));
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
// handling. Requests for a new window are refused whatever their address, and navigations are
// refused unless they stay on the own origin.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !is_own_origin(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

const char* ending_text(int reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was ended";
  }
}

// The drag command comes from the page as a message, when the GDK event is already gone, so the
// press is kept for run_shell_command. Root coordinates are what gtk_window_begin_move_drag takes.
// FALSE lets the press travel on to the page.
gboolean note_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& window = *static_cast<GtkShell::Window*>(data);
  if (event->button == GDK_BUTTON_PRIMARY) {
    window.press_x = event->x_root;
    window.press_y = event->y_root;
    window.press_time = event->time;
  }
  return FALSE;
}

// The window wears the page's colour until the web view first paints, which takes seconds on a slow machine:
// the theme's light window would flash before the dark page otherwise.
void paint_background(GtkWidget* window, const std::uint8_t (&rgba)[4]) {
  // CSS takes the colours as 0 to 255 but the alpha as 0 to 1: an alpha byte of 128 becomes 0.502,
  // and 255 becomes 1.000.
  const std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", rgba[0], rgba[1],
                                      rgba[2], rgba[3] / 255.0);
  const GObjectHandle<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  // The style context takes its own reference to the provider, so the handle may release it at the
  // end of this function.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The web view composites the page through OpenGL. Where OpenGL runs on the processor, that costs a whole core for
// the robot's breath alone, many times what the page's own drawing costs without compositing.
void choose_compositing(WebKitWebView* view) {
  const auto renderer = gl_renderer();
  // Only a known renderer that does not run in software keeps WebKit's default. Without any
  // renderer name the code goes on and turns acceleration off too.
  if (renderer && !is_software_renderer(*renderer)) return;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  log::line("launcher: {}; the page draws without compositing",
            renderer ? fmt::format("OpenGL renders in software ({})", *renderer) : "no OpenGL");
}

// Window states in which the player cannot see the window even while it is mapped.
constexpr int kOutOfSight = GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED;

// Keys typed when the window comes forward go to the page, to the field it focused, without a click first: the web
// view takes the window's focus back from wherever it went. Given before the window shows, GTK does not move it.
void focus_page(GtkWindow* window) { gtk_widget_grab_focus(gtk_bin_get_child(GTK_BIN(window))); }

}  // namespace

// The slash at the end of kOrigin matters: a longer host that merely begins with the same letters
// does not match.
bool is_own_origin(std::string_view uri) { return uri.starts_with(kOrigin); }

// Runs on the main thread for each message the page sends through the bridge's handler. The answer
// may come later and from another thread, so what it needs is kept alive here and used again only
// in work posted to the main loop.
gboolean GtkShell::page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const GTextHandle text(jsc_value_to_string(value));
  // WebKit's reply and the script context are each held by an extra reference until the posted
  // answer has been delivered; the two unref calls there balance these.
  webkit_script_message_reply_ref(reply);
  auto* js = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
  shell->page_call(text ? text.get() : "", [shell, reply, js](app::Answer answer) {
    shell->post([reply, js, answer = std::move(answer)] {
      if (answer) {
        // The page gets a JavaScript string that holds JSON text, not a ready object, so its side
        // has to parse it.
        const GObjectHandle<JSCValue> result(jsc_value_new_string(js, json::to_text(*answer).c_str()));
        webkit_script_message_reply_return_value(reply, result.get());
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  // TRUE tells WebKit that the reply is taken care of, even when it is sent only after this
  // returns.
  return TRUE;
}

// Connected to the window's "destroy", so a closed window ends the loop.
void GtkShell::window_gone(GtkWidget*, gpointer data) {
  static_cast<GtkShell*>(data)->window_->window = nullptr;
  // The destructor can destroy the window when no loop runs any more, and gtk_main_quit is valid
  // only inside one.
  if (gtk_main_level() > 0) gtk_main_quit();
}

GtkShell::GtkShell(const app::AppContext& context, const std::filesystem::path& data_dir,
                   std::shared_ptr<const net::Clock> clock)
    : context_(context), clock_(std::move(clock)), main_thread_(std::this_thread::get_id()) {
  const std::filesystem::path folder = web_view_folder(data_dir);
  const GObjectHandle<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", (folder / "data").c_str(), "base-cache-directory", (folder / "cache").c_str(), nullptr));
  web_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  // The const_cast only fits GLib's untyped user data; serve_request reads the context back as
  // const.
  webkit_web_context_register_uri_scheme(web_.get(), std::string(kScheme).c_str(), serve_request,
                                         const_cast<app::AppContext*>(&context_), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
}

GtkShell::~GtkShell() {
  // The destroy signal reaches window_gone, which writes to window_, so the widget has to go while
  // window_ still exists.
  if (window_ && window_->window) gtk_widget_destroy(window_->window);
}

// page_call reads the handler on the main thread without a lock, so it has to be set before the
// loop runs.
void GtkShell::on_command(CommandHandler handler) { handler_ = std::move(handler); }

void GtkShell::post(std::function<void()> work) {
  // Always queued, never run in place: once the loop has ended, a thread that found the main context free would
  // otherwise run GTK code itself.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), drop_function);
}

// `work` gets a completion function and may call it at once or from a later callback. An empty
// result means that no value came, which is separate from a T that is itself empty, as in
// primary_display.
template <class T>
std::optional<T> GtkShell::await_main(std::function<void(std::function<void(T)>)> work) {
  struct Slot {
    std::optional<T> value;
  };
  // Shared with every copy of `complete`: a waiter released by the end of the loop may return
  // while a completion is still held elsewhere, and a late call must still find a slot to write
  // to.
  auto slot = std::make_shared<Slot>();
  auto complete = [this, slot](T value) {
    std::lock_guard lock(mutex_);
    slot->value = std::move(value);
    changed_.notify_all();
  };
  if (std::this_thread::get_id() == main_thread_) {
    // The main thread cannot wait for itself: the work must complete before it returns.
    work(complete);
    return std::move(slot->value);
  }
  {
    // Work posted after the loop has ended never runs, so waiting for it would be pointless.
    std::lock_guard lock(mutex_);
    if (stopped_) return std::nullopt;
  }
  post([work = std::move(work), complete]() mutable { work(std::move(complete)); });
  std::unique_lock lock(mutex_);
  // The loop may also end between the test above and this wait, so stopped_ is part of the
  // condition. A value that arrived before the wait is seen at once, as the condition is tested
  // before sleeping.
  changed_.wait(lock, [&] { return slot->value.has_value() || stopped_; });
  return std::move(slot->value);
}

int GtkShell::run(const std::function<Status()>& setup) {
  bool failed = false;
  // Setup is posted rather than called so that it runs inside the loop, where gtk_main_quit has a
  // loop to end. The captured locals stay valid because gtk_main keeps this frame alive.
  post([&] {
    if (auto made = setup(); !made) {
      fmt::print(stderr, "error while running the application: setup: {}\n", made.error().render());
      failed = true;
      gtk_main_quit();
    }
  });
  gtk_main();
  {
    // Set under the lock, so a thread that has just tested its condition but does not sleep yet
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // A failed setup takes precedence over any code given to exit.
  return failed ? app::kFailedStartExit : exit_code_;
}

Status GtkShell::create_window(const app::WindowEntry& entry, double width, double height) {
  auto made = await_main<Status>([&](auto done) {
    // window_ is never reset, so a window that was closed counts as well: a shell makes at most
    // one in its life.
    if (window_) return done(fail("the window \"{}\" exists already", entry.label));
    window_ = std::make_unique<Window>();
    Window& w = *window_;
    w.label = entry.label;
    const GObjectHandle<WebKitUserContentManager> content(webkit_user_content_manager_new());
    for (const std::string& script :
         context_.config.inject_bridge ? context_.injected_scripts : std::vector<std::string>{}) {
      // Injected at document start, the scripts run before the page's own, so the page finds the
      // bridge ready. Frames inside the page do not get them.
      WebKitUserScript* user_script =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content.get(), user_script);
      webkit_user_script_unref(user_script);
    }
    const std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler.c_str(), nullptr);
    // The detail after the two colons limits the signal to messages sent through this one handler.
    g_signal_connect(content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(page_message), this);
    w.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_.get(), "user-content-manager", content.get(), nullptr));
    // GDK wants each part as 0 to 1, so a byte of 51 becomes 0.2.
    const GdkRGBA background{entry.background[0] / 255.0, entry.background[1] / 255.0, entry.background[2] / 255.0,
                             entry.background[3] / 255.0};
    webkit_web_view_set_background_color(w.view, &background);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(w.view, "button-press-event", G_CALLBACK(note_press), &w);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(page_ended), this);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    paint_background(w.window, entry.background);
    gtk_window_set_title(GTK_WINDOW(w.window), entry.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(w.window), entry.decorations);
    gtk_window_set_resizable(GTK_WINDOW(w.window), entry.resizable);
    // GTK sizes a window that cannot be resized by its child's request and ignores the default
    // size, so the size is given in both ways. For a resizable window the request is also the
    // smallest size. Fractions are cut off: 1280.7 becomes 1280.
    gtk_widget_set_size_request(GTK_WIDGET(w.view), static_cast<int>(width), static_cast<int>(height));
    gtk_window_set_default_size(GTK_WINDOW(w.window), static_cast<int>(width), static_cast<int>(height));
    if (entry.center) gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    if (const auto icon = decode_icon(context_.icon_png)) gtk_window_set_icon(GTK_WINDOW(w.window), icon.get());
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    g_signal_connect(w.window, "destroy", G_CALLBACK(window_gone), this);
    for (const char* change : {"map-event", "unmap-event", "window-state-event"})
      g_signal_connect(w.window, change, G_CALLBACK(window_changed), this);
    // Chosen before the page is loaded, so the setting already holds for the first paint.
    choose_compositing(w.view);
    // kOrigin ends in a slash, so entry.url is appended as it is, without one of its own.
    w.page = std::string(kOrigin) + entry.url;
    webkit_web_view_load_uri(w.view, w.page.c_str());
    focus_page(GTK_WINDOW(w.window));
    gtk_widget_show_all(w.window);
    done({});
  });
  // The outer result is empty only when no answer came from the loop; a failure from inside, such
  // as a second window, is passed on unchanged.
  return made ? std::move(*made) : fail("the shell has ended");
}

// The core keeps the state, so the page loaded again shows where the player was, with any task still running.
void GtkShell::page_ended(WebKitWebView* view, int reason, void* data) {
  auto& shell = *static_cast<GtkShell*>(data);
  if (shell.crashes_too_often()) {
    log::line("launcher: page process {} {} times within a minute; offering a restart", ending_text(reason),
              kPageCrashesToGiveUp);
    return shell.offer_restart();
  }
  log::line("launcher: page process {}; loading the page again", ending_text(reason));
  // This is the address the window opened with, wherever the page had navigated since.
  webkit_web_view_load_uri(view, shell.window_->page.c_str());
}

bool GtkShell::crashes_too_often() {
  auto& crashes = window_->crashes;
  const auto now = clock_->now();
  // Ends at 0 s, 20 s and 61 s: at 61 s the first is a minute old and dropped, which leaves two
  // and a reload. A further end at 70 s still counts those at 20 s and 61 s, makes three and gives
  // up.
  std::erase_if(crashes, [&](auto at) { return now - at >= kPageCrashWindow; });
  crashes.push_back(now);
  return crashes.size() >= kPageCrashesToGiveUp;
}

// The display's word decides, not the launcher's own calls: the player or another program may have minimised or
// unmapped the window meanwhile.
gboolean GtkShell::window_changed(GtkWidget*, GdkEvent* event, void* data) {
  auto& shell = *static_cast<GtkShell*>(data);
  if (event->type == GDK_MAP || event->type == GDK_UNMAP) shell.window_->mapped = event->type == GDK_MAP;
  // Focus and the like change the state too; answering those would raise the message at every click.
  if (event->type == GDK_WINDOW_STATE && !(event->window_state.changed_mask & kOutOfSight)) return FALSE;
  // Also called when the window has just gone out of sight; show_message tests that itself and
  // then does nothing.
  shell.show_message();
  return FALSE;
}

bool GtkShell::window_seen() const {
  const Window& w = *window_;
  // `mapped` is tested first because a window not yet realized has no GdkWindow whose state could
  // be asked.
  return w.mapped && !(gdk_window_get_state(gtk_widget_get_window(w.window)) & kOutOfSight);
}

// Shows the offer at once if the window is in sight. Otherwise the flag stays set until
// window_changed or a raising with_window call finds it in sight.
void GtkShell::offer_restart() {
  window_->message_waits = true;
  show_message();
}

// A window out of sight stands behind a running game or whatever the player does meanwhile: the message alone would
// pop up over it. Without a window manager nothing keeps the message above its window, so each time the window is
// seen again or raised the message is raised after it.
void GtkShell::show_message() {
  Window& w = *window_;
  if (!window_seen()) return;
  // The flag is cleared as the dialog is made, so later calls only raise the one that stands
  // instead of making another.
  if (std::exchange(w.message_waits, false)) w.message = make_message();
  if (w.message) gtk_window_present(GTK_WINDOW(w.message));
}

GtkWidget* GtkShell::make_message() {
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(window_->window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "The launcher's page keeps stopping");
  // Sets Window::message back to null when the dialog is destroyed, so show_message never raises a
  // dead one.
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&window_->message));
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Restart the launcher to go on. A download keeps what it has.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Quit", GTK_RESPONSE_CLOSE, "_Restart", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(dialog), "MOLTRIX");
  // Closing the message is quitting: the window behind it has no page left.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* box, int response, gpointer data) {
                     // The response arrives as a signal, without a nested loop, so the main loop
                     // goes on serving other work while the offer stands.
                     gtk_widget_destroy(GTK_WIDGET(box));
                     auto& shell = *static_cast<GtkShell*>(data);
                     // Closing the dialog by its frame gives a response other than ACCEPT and
                     // therefore quits, just like the Quit button.
                     response == GTK_RESPONSE_ACCEPT ? shell.restart() : shell.exit(0);
                   }),
                   this);
  gtk_widget_show_all(dialog);
  return dialog;
}

void GtkShell::with_window(void (*action)(GtkWindow*), bool raises) {
  // A window that is gone ignores the request, as every caller expects.
  post([this, action, raises] {
    // Tested when the posted work runs, not when it is requested, since the window may be
    // destroyed in between.
    if (!window_ || !window_->window) return;
    action(GTK_WINDOW(window_->window));
    if (raises) show_message();
  });
}

void GtkShell::show_window() {
  with_window(
      [](GtkWindow* w) {
        focus_page(w);
        gtk_widget_show(GTK_WIDGET(w));
      },
      true);
}
// Hiding and minimising leave `raises` off, as they take the window out of sight; an offer still
// waiting appears once it is back.
void GtkShell::hide_window() {
  with_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
void GtkShell::minimize_window() { with_window(gtk_window_iconify); }
void GtkShell::unminimize_window() { with_window(gtk_window_deiconify, true); }
void GtkShell::focus_window() {
  with_window(
      [](GtkWindow* w) {
        focus_page(w);
        gtk_window_present(w);
      },
      true);
}
// Takes the same way as the player's click on the close button: GTK's default answer destroys the
// window, and window_gone then ends the loop with the exit code still 0 unless exit set another.
void GtkShell::close_window() { with_window(gtk_window_close); }

void GtkShell::set_page_zoom(double zoom) {
  post([this, zoom] {
    if (window_ && window_->view) webkit_web_view_set_zoom_level(window_->view, zoom);
  });
}

std::optional<app::Display> GtkShell::primary_display() {
  auto display = await_main<std::optional<app::Display>>([](auto done) {
    GdkDisplay* gdk = gdk_display_get_default();
    GdkMonitor* monitor = gdk ? gdk_display_get_primary_monitor(gdk) : nullptr;
    // Some displays, Wayland's among them, name no primary monitor; the first in the list is used
    // then.
    if (!monitor && gdk && gdk_display_get_n_monitors(gdk) > 0) monitor = gdk_display_get_monitor(gdk, 0);
    if (!monitor) return done(std::nullopt);
    done(display_of(monitor));
  });
  return display ? *display : std::nullopt;
}

std::vector<app::Display> GtkShell::monitors() {
  auto displays = await_main<std::vector<app::Display>>([](auto done) {
    std::vector<app::Display> out;
    if (GdkDisplay* gdk = gdk_display_get_default())
      for (int i = 0; i < gdk_display_get_n_monitors(gdk); ++i)
        out.push_back(display_of(gdk_display_get_monitor(gdk, i)));
    done(std::move(out));
  });
  return displays ? std::move(*displays) : std::vector<app::Display>();
}

// Returns without waiting for delivery. The name is copied because the view it came in may end
// before the posted work runs.
void GtkShell::emit(std::string_view event, std::string payload_json) {
  // The event's name and payload reach the page as string arguments, never as script text.
  post([this, event = std::string(event), payload = std::move(payload_json)] {
    if (!window_ || !window_->view) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
    // The test in the script drops the event quietly when the page has not installed its receiver.
    // No callback is given, so a failing script goes unreported.
    webkit_web_view_call_async_javascript_function(
        window_->view, "if (window.__cvShellDeliver) window.__cvShellDeliver(event, payload);", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// `body` is the inside of a function, so it needs `return` to give a value: "return 1 + 1" gives
// the text 2. The result comes in a later turn of the loop, so this is for threads other than the
// main one.
Result<std::string> GtkShell::evaluate(std::string body) {
  auto result = await_main<Result<std::string>>([this, body = std::move(body)](auto done) {
    if (!window_ || !window_->view) return done(fail("no window"));
    // WebKit calls back after this work has returned, so the completion lives on the heap; the
    // callback's unique_ptr takes it over and frees it on every path.
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        window_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* outcome, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> finish(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* error = nullptr;
          const GObjectHandle<JSCValue> value(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), outcome, &error));
          const GErrorHandle failure(error);
          // A script that throws or a page that cannot run it gives no value, and WebKit's message
          // becomes the error.
          if (!value) return (*finish)(fail("script: {}", failure ? failure->message : "failed"));
          // JSON has no undefined, so a body without a `return` gives the text null, as does a
          // value that has no JSON form.
          const GTextHandle text(jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0));
          (*finish)(text ? std::string(text.get()) : std::string("null"));
        },
        callback);
  });
  return result ? std::move(*result) : fail("the shell has ended");
}

std::optional<std::filesystem::path> GtkShell::pick_folder(const std::filesystem::path& start) {
  auto picked = await_main<std::optional<std::filesystem::path>>([this, &start](auto done) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "", window_ && window_->window ? GTK_WINDOW(window_->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    std::optional<std::filesystem::path> chosen;
    // gtk_dialog_run turns a nested main loop, so events and posted work are still handled while
    // the player chooses. Cancelling or closing the dialog leaves `chosen` empty.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (const GTextHandle folder{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))}) chosen = folder.get();
    }
    gtk_widget_destroy(dialog);
    done(std::move(chosen));
  });
  return picked ? std::move(*picked) : std::nullopt;
}

void GtkShell::exit(int code) {
  post([this, code] {
    // Written on the main thread before the loop ends and read by run after it, so it needs no
    // lock.
    exit_code_ = code;
    gtk_main_quit();
  });
}

void GtkShell::restart() {
  // Set before the exit is posted, so whoever sees run return also sees the request. It is atomic
  // because this may be called from any thread.
  restart_requested_ = true;
  exit(0);
}

// Expects a JSON object such as {"command": "window.minimize", "args": {}}. A missing key, a
// command that is not a string, or args that are not an object are answered with "bad call".
void GtkShell::page_call(std::string_view message, std::function<void(app::Answer)> answer) {
  std::string name;
  json::Sorted args;
  try {
    const auto parsed = json::Sorted::parse(message);
    name = parsed.at("command").get<std::string>();
    args = parsed.at("args");
  } catch (const std::exception&) {
    return answer(std::unexpected("bad call"));
  }
  if (!args.is_object()) return answer(std::unexpected("bad call"));
  // Names with this prefix are handled by the shell itself and never reach handler_. They need a
  // grant for the window's label, and the answer is a plain null, sent without waiting for the
  // posted action.
  if (name.starts_with("window.")) {
    if (!window_ || !context_.config.grant.allows(window_->label, name)) return answer(std::unexpected("not allowed"));
    run_shell_command(name);
    return answer(nullptr);
  }
  // A handler that returns true has taken over the answer and may give it later; on false it is
  // given here.
  if (!handler_ || !handler_(name, args, answer)) answer(std::unexpected("unknown command"));
}

void GtkShell::run_shell_command(std::string_view name) {
  if (name == "window.minimize") return minimize_window();
  if (name == "window.close") return close_window();
  // Called straight away, as page calls already run on the main thread. The window manager carries
  // on the drag from the press that note_press stored, and needs its position and time for that.
  if (name == "window.start_dragging" && window_ && window_->window)
    gtk_window_begin_move_drag(GTK_WINDOW(window_->window), GDK_BUTTON_PRIMARY, static_cast<int>(window_->press_x),
                               static_cast<int>(window_->press_y), window_->press_time);
}

}  // namespace cv::shell
