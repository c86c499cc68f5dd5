#pragma once
// Owners for what GLib hands out: a reference to an object, an allocated string, bytes, an error. Each lets go
// of it on every way out of a scope.

#include <glib-object.h>

#include <memory>

namespace cv::shell {

template <auto release>
struct Release {
  template <class T>
  void operator()(T* held) const {
    release(held);
  }
};

template <class T>
using GObjectHandle = std::unique_ptr<T, Release<g_object_unref>>;
using GTextHandle = std::unique_ptr<char, Release<g_free>>;
using GBytesHandle = std::unique_ptr<GBytes, Release<g_bytes_unref>>;
using GErrorHandle = std::unique_ptr<GError, Release<g_error_free>>;

}  // namespace cv::shell
