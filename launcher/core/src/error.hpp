#pragma once
// Errors with a chain of context messages, and results that carry them.

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// Where an error came from: the HTTP client (connect, timeout, status, body, other) or the operating system (os);
// callers test this instead of matching text.
enum class ErrorKind { none, connect, timeout, status, body, other, os };

// One message of the chain. `kind` is set only on errors made by the HTTP client or by `os_error`, `status` only
// for ErrorKind::status, `code` where the error already knows its short front-end code ("cancelled", "disk-full").
struct ErrorLink {
  std::string message;
  ErrorKind kind = ErrorKind::none;
  int status = 0;
  std::string code;
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::none, int status = 0);

  static Error with_code(std::string code, std::string message, ErrorKind kind = ErrorKind::none, int status = 0);
  static Error with_code(std::string code) { return with_code(code, code); }

  // Wraps this error under an outer message (that may carry a short code of its own).
  Error&& context(std::string outer, std::string code = {}) &&;
  Error context(std::string outer) const&;

  // Outermost first.
  const std::vector<ErrorLink>& chain() const { return chain_; }
  // Each message followed by ": " and its cause, outermost first.
  std::string render() const;
  // The first link, outermost first, that carries a short code.
  std::optional<std::string_view> code() const;
  bool has_kind(ErrorKind kind) const;
  // The status of the first HTTP status link, if any.
  std::optional<int> http_status() const;

 private:
  Error() = default;
  std::vector<ErrorLink> chain_;  // outermost first
};

// A value or the error that kept it from being made. Dropping one unread drops its error, so the compiler warns.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Status = Result<void>;

// `return fail("bad {}", x);` in a function returning a Result.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

namespace detail {
template <class T>
T value_of(Result<T>&& result) {
  return std::move(*result);
}
inline void value_of(Status&&) {}
}  // namespace detail

// The value of a Result, or an early return of its error from the enclosing function (which returns a Result
// or Status): `auto manifest = CV_TRY(read_manifest(path));`, `CV_TRY(write_index(root));`.
#define CV_TRY(...)                                                                 \
  ({                                                                                \
    auto cv_try_result_ = (__VA_ARGS__);                                            \
    if (!cv_try_result_) return std::unexpected(std::move(cv_try_result_.error())); \
    ::cv::detail::value_of(std::move(cv_try_result_));                              \
  })

// Adds an outer message to a failed result, leaves a success alone.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
  return result;
}

// An operating-system error from errno, as the system words it (ErrorKind::os; a full disk has the code
// "disk-full").
Error os_error(int errnum);
Error os_error_with(std::string_view what, int errnum);

}  // namespace cv
