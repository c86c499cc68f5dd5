#pragma once
// Answers the web view's requests for the application's own origin from the embedded asset table.

#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"

namespace cv::shell {

struct Served {
  int status = 200;
  std::string content_type;
  std::string body;
  // Sent with pages only: the configured policy with the injected scripts' hashes among the script sources.
  std::optional<std::string> content_security_policy;
};

// The answer for a request path ("/", "/news", "/art/logo.svg"). A path without a file of its own gets the page;
// a stream that cannot be unpacked gets status 500 with the error as plain text.
Served serve_asset(const app::AppContext& context, std::string_view url_path);

// The file's bytes unpacked from its Brotli stream.
Result<std::string> unpack(std::string_view brotli);

}  // namespace cv::shell
