/*
 * Builds and reads errors as a chain of links. An error starts as one link, each context call puts
 * a new one in front, and the lookups walk from the front, so the outermost match wins. System
 * errors enter through os_error.
 */
#include "error.hpp"

#include <cstring>

namespace cv {

Error::Error(std::string message, ErrorKind kind, int status) {
  chain_.push_back(ErrorLink{std::move(message), kind, status, {}});
}

Error Error::with_code(std::string code, std::string message, ErrorKind kind, int status) {
  Error e;
  e.chain_.push_back(ErrorLink{std::move(message), kind, status, std::move(code)});
  return e;
}

// The new link has no kind or status, so has_kind and http_status still find the inner cause. The
// result refers to this object and must be moved out before it dies.
Error&& Error::context(std::string outer, std::string code) && {
  chain_.insert(chain_.begin(), ErrorLink{std::move(outer), ErrorKind::none, 0, std::move(code)});
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

std::string Error::render() const {
  std::string out;
  for (const auto& link : chain_) {
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

// The view points into the chain, so it holds only while this error lives unchanged.
std::optional<std::string_view> Error::code() const {
  for (const auto& link : chain_)
    if (!link.code.empty()) return link.code;
  return std::nullopt;
}

bool Error::has_kind(ErrorKind kind) const {
  for (const auto& link : chain_)
    if (link.kind == kind) return true;
  return false;
}

std::optional<int> Error::http_status() const {
  for (const auto& link : chain_)
    if (link.kind == ErrorKind::status) return link.status;
  return std::nullopt;
}

Error os_error(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // An empty code counts as none: code() skips such a link.
  const bool full = errnum == ENOSPC || errnum == EDQUOT;
  return Error::with_code(full ? "disk-full" : "", fmt::format("{} (os error {})", text, errnum), ErrorKind::os);
}

Error os_error_with(std::string_view what, int errnum) { return os_error(errnum).context(std::string(what)); }

}  // namespace cv
