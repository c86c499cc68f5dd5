#pragma once
// Which OpenGL renderer the display gives, so that the web view composites through OpenGL only where a graphics
// card does the work: OpenGL drawn on the processor costs more than the page's own drawing without it.

#include <optional>
#include <string>
#include <string_view>

namespace cv::shell {

// The renderer's name as its driver gives it for a window on the default display; none when the display has no
// OpenGL.
std::optional<std::string> gl_renderer();

// Whether the renderer draws on the processor: Mesa's software rasterisers and the like. An empty name counts as
// one, since nothing then says that a graphics card is there.
bool is_software_renderer(std::string_view renderer);

}  // namespace cv::shell
