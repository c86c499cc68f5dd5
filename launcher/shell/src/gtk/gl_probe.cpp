#include "gl_probe.hpp"

#include <epoxy/gl.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "glib_handle.hpp"

namespace cv::shell {

namespace {

// A window of its own for the probe: a window that once had an OpenGL context is painted through OpenGL from
// then on, in software too.
struct ProbeWindow {
  ProbeWindow() {
    GdkWindowAttr attributes{};
    attributes.window_type = GDK_WINDOW_TEMP;
    attributes.wclass = GDK_INPUT_OUTPUT;
    attributes.width = 1;
    attributes.height = 1;
    window = gdk_window_new(nullptr, &attributes, 0);
  }
  ~ProbeWindow() { gdk_window_destroy(window); }
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;
  GdkWindow* window;
};

}  // namespace

std::optional<std::string> gl_renderer() {
  const ProbeWindow probe;
  GError* error = nullptr;
  const GObjectHandle<GdkGLContext> context(gdk_window_create_gl_context(probe.window, &error));
  const GErrorHandle failure(error);
  if (!context || !gdk_gl_context_realize(context.get(), nullptr)) return std::nullopt;
  gdk_gl_context_make_current(context.get());
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  std::optional<std::string> renderer;
  if (name) renderer = name;
  gdk_gl_context_clear_current();
  return renderer;
}

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast", "software",
                                                         "basic render driver"};
  return lower.empty() ||
         std::ranges::any_of(kSoftware, [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

}  // namespace cv::shell
