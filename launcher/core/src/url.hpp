#pragma once
// URLs, read and built in one place over libcurl's URL API: parsing, origins, credentials, references resolved
// against a base, percent-encoding and paths joined beneath a base. The site allow-list, the connection pool, the
// server probe and the news pictures all read their URLs through here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Curl_URL;

namespace cv {

// Scheme (lower case), host as written and port, explicit or the scheme's default. Hosts compare without case.
struct Origin {
  std::string scheme, host;
  std::optional<std::uint16_t> port;
  bool operator==(const Origin& other) const;
};

// A parsed absolute URL of any scheme.
class Url {
 public:
  // None when the text is no absolute URL; the text ends at its first NUL.
  static std::optional<Url> parse(std::string_view text);
  // A reference resolved against this URL: a path replaces the path and what follows it, a whole URL replaces all.
  std::optional<Url> resolve(std::string_view reference) const;

  // Empty when the URL has none.
  std::string scheme() const;
  // IPv6 addresses keep their brackets.
  std::string host() const;
  // The explicit port, else the scheme's default: 80 for http and ws, 443 for https and wss, 21 for ftp; none for
  // other schemes.
  std::optional<std::uint16_t> port() const;
  // The port the URL writes, if any.
  std::optional<std::uint16_t> explicit_port() const;
  Origin origin() const;
  // A user name or a password, even an empty password.
  bool has_credentials() const;
  // The URL in libcurl's normal form.
  std::optional<std::string> text() const;

 private:
  struct Free {
    void operator()(Curl_URL* handle) const;
  };
  explicit Url(Curl_URL* handle) : handle_(handle) {}
  // Takes `handle` and sets the text onto it.
  static std::optional<Url> adopt(Curl_URL* handle, std::string_view text);

  std::unique_ptr<Curl_URL, Free> handle_;
};

// Every byte but ASCII letters, digits and "-._~" as "%XX", upper-case hexadecimal.
std::string percent_encode(std::string_view bytes);
// Each "%XX" with two hexadecimal digits as its byte; anything else, a lone "%" too, as it stands.
std::string percent_decode(std::string_view text);

// The base without trailing "/", then each segment percent-encoded as one path segment ("." and ".." too), so
// that no segment, whatever it holds, can change the path around it.
std::string join_segments(std::string_view base, const std::vector<std::string_view>& segments);

// The address of a news picture: the base without trailing "/", then each segment of `rel` percent-encoded, so
// the picture path can only name a file beneath the base. None for an empty or unsafe path.
std::optional<std::string> join_rel_to_base_dir(std::string_view base, std::string_view rel);

}  // namespace cv
