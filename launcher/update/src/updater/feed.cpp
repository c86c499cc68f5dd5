/*
 * Turns the text of an update feed into a `Release` and builds the address to fetch it from.
 * Parsing runs from JSON through the record's members to typed values, and the first failing step
 * ends it with an error, so a `Release` comes out only complete. The signature is only decoded and
 * parsed here, not checked against a package.
 */
#include "updater/feed.hpp"

#include "digest.hpp"
#include "json.hpp"
#include "text.hpp"

namespace cv::updater {
namespace {

Result<Release> read_release(const json::Value& value) {
  // The order of these names sets the indexes used below: 0 is the version, 1 the url, 2 the
  // signature.
  const auto record = CV_TRY(json::Record::open(value, "Release", {"version", "url", "signature"}));
  const auto version_text = CV_TRY(record.required(0, json::read_string));
  auto version = CV_TRY(parse_version(version_text));
  auto url = CV_TRY(record.required(1, json::read_string));
  if (!is_https_url(url)) return fail("package url is not https");
  const auto signature_text = CV_TRY(record.required(2, json::read_string));
  // The member is Base64 around the whole signature file, so it is unwrapped first and the
  // resulting text is parsed after that.
  auto signature_file = decode_base64(signature_text);
  if (!signature_file) return fail(std::move(signature_file.error()).context("malformed signature"));
  auto signature = CV_TRY(parse_signature(*signature_file));
  return Release{std::move(version), std::move(url), std::move(signature)};
}

}  // namespace

Result<Release> parse_feed(std::string_view text) {
  const auto value = CV_TRY(json::parse(text));
  return read_release(value);
}

std::string feed_url(std::string_view endpoint, std::string_view target, std::string_view arch) {
  // With "linux" and "x86_64", "{{target}}/{{arch}}" becomes "linux/x86_64". An endpoint without
  // placeholders comes back unchanged.
  return replace_all(replace_all(endpoint, "{{target}}", target), "{{arch}}", arch);
}

std::string_view this_target() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
#error "no update feed target for this system"
#endif
}

std::string_view this_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "no update feed architecture for this processor"
#endif
}

bool is_https_url(std::string_view url) { return url.starts_with("https://") && url.size() > 8; }

}  // namespace cv::updater
