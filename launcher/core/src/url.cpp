/*
 * Wraps libcurl's URL handle so that callers get a Url only from text that parsed, and builds
 * addresses from encoded path segments. parse and resolve both end in adopt, one with a fresh
 * handle and the other with a copy of the current one, and the accessors copy single parts out of
 * it. The join functions work on plain text without parsing the base.
 */
#include "url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "manifest.hpp"
#include "text.hpp"

namespace cv {
namespace {

// None stands both for a part the URL lacks and for a failed call. libcurl allocates the text, so
// it is copied and then freed with curl_free.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  // Without flags libcurl neither fills in a default port nor decodes, so parts keep their
  // percent-encoding.
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// Our own table: libcurl knows only the schemes it was built with.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

bool Origin::operator==(const Origin& other) const {
  return scheme == other.scheme && ascii_lower(host) == ascii_lower(other.host) && port == other.port;
}

void Url::Free::operator()(CURLU* handle) const { curl_url_cleanup(handle); }

std::optional<Url> Url::adopt(CURLU* handle, std::string_view text) {
  // Wrapped before any check, so the handle is released on the failure path too.
  Url url(handle);
  // On a handle that already holds a URL, libcurl resolves the new text against it; on a fresh one
  // the text must be absolute. The flag admits schemes libcurl cannot transfer.
  if (!handle || curl_url_set(handle, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return url;
}

std::optional<Url> Url::parse(std::string_view text) { return adopt(curl_url(), text); }

std::optional<Url> Url::resolve(std::string_view reference) const {
  // Working on a duplicate leaves this URL unchanged, even when the reference is refused.
  return adopt(curl_url_dup(handle_.get()), reference);
}

std::string Url::scheme() const { return part(handle_.get(), CURLUPART_SCHEME).value_or(""); }

std::string Url::host() const { return part(handle_.get(), CURLUPART_HOST).value_or(""); }

std::optional<std::uint16_t> Url::port() const {
  // The default applies only when no port is written, not when a written one cannot be read.
  if (!part(handle_.get(), CURLUPART_PORT)) return default_port(scheme());
  return explicit_port();
}

std::optional<std::uint16_t> Url::explicit_port() const {
  const auto text = part(handle_.get(), CURLUPART_PORT);
  if (!text) return std::nullopt;
  std::uint16_t port = 0;
  const char* end = text->data() + text->size();
  if (std::from_chars(text->data(), end, port).ptr != end) return std::nullopt;
  return port;
}

Origin Url::origin() const { return {scheme(), host(), port()}; }

bool Url::has_credentials() const {
  const auto user = part(handle_.get(), CURLUPART_USER);
  return (user && !user->empty()) || part(handle_.get(), CURLUPART_PASSWORD).has_value();
}

std::optional<std::string> Url::text() const { return part(handle_.get(), CURLUPART_URL); }

// Written out rather than curl_easy_escape, which fails above 8 MB and reads a zero length as strlen.
std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
      continue;
    }
    // A negative char would index before the table. "é" is C3 A9 and becomes "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
      out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
      // Skips the digits just used, and the result is not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string join_segments(std::string_view base, const std::vector<std::string_view>& segments) {
  std::string address(trim_trailing_slashes(base));
  for (const std::string_view segment : segments) {
    address += '/';
    // Left as they are, "." and ".." would be taken for this folder and the one above.
    address += segment == "." ? "%2E" : segment == ".." ? "%2E%2E" : percent_encode(segment);
  }
  return address;
}

std::optional<std::string> join_rel_to_base_dir(std::string_view base, std::string_view rel) {
  // The check sees the path before it is split and encoded.
  if (rel.empty() || !safe_rel_path(rel)) return std::nullopt;
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= rel.size()) {
    // Without a further slash the segment runs to the end. In "a/b" the first ends at 1 and the
    // second at 3, which sets `start` to 4 and ends the loop.
    const std::size_t slash = std::min(rel.find('/', start), rel.size());
    segments.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return join_segments(base, segments);
}

}  // namespace cv
