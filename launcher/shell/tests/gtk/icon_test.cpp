/*
 * Decodes the embedded window icon and expects a 32 by 32 pixbuf, while plain text and the icon's
 * own first 40 bytes must give nothing, not a partial picture.
 */
#include "icon.hpp"

#include <gtest/gtest.h>

#include "context.hpp"

namespace cv::shell {
namespace {

TEST(WindowIcon, TheCompiledInPictureDecodesAndOtherBytesGiveNone) {
  const auto icon = decode_icon(app::window_icon_png());
  ASSERT_TRUE(icon);
  EXPECT_EQ(gdk_pixbuf_get_width(icon.get()), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon.get()), 32);
  const std::string_view png = app::window_icon_png();
  for (const std::string_view bytes : {std::string_view("not a picture"), png.substr(0, 40)})
    EXPECT_FALSE(decode_icon(bytes)) << bytes.size();
}

}  // namespace
}  // namespace cv::shell
