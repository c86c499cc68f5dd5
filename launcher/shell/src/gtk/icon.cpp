/*
 * Decodes picture bytes held in memory, giving an empty handle when the loader rejects them.
 */
#include "icon.hpp"

namespace cv::shell {

GObjectHandle<GdkPixbuf> decode_icon(std::string_view png) {
  const GObjectHandle<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  const bool read =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  // The loader owns its pixbuf, so the extra reference keeps it alive after the loader is freed.
  return GObjectHandle<GdkPixbuf>(pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr);
}

}  // namespace cv::shell
