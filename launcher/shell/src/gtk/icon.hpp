#pragma once
// The window's icon, decoded from the PNG bytes compiled into the program.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>

#include "glib_handle.hpp"

namespace cv::shell {

// None when the bytes are not a picture.
GObjectHandle<GdkPixbuf> decode_icon(std::string_view png);

}  // namespace cv::shell
