#include "updater/feed.hpp"

#include "digest.hpp"
#include "json.hpp"
#include "text.hpp"

namespace cv::updater {
namespace {

[[nodiscard]] Result<Release> read_release(const json::Value& value) {
  auto record = json::Record::open(value, "Release", {"version", "url", "signature"});
  if (!record) return fail(std::move(record.error()));
  auto version_text = record->required(0, json::read_string);
  if (!version_text) return fail(std::move(version_text.error()));
  auto version = parse_version(*version_text);
  if (!version) return fail(std::move(version.error()));
  auto url = record->required(1, json::read_string);
  if (!url) return fail(std::move(url.error()));
  if (!is_https_url(*url)) return fail("package url is not https");
  auto signature_text = record->required(2, json::read_string);
  if (!signature_text) return fail(std::move(signature_text.error()));
  auto signature_file = decode_base64(*signature_text);
  if (!signature_file) return fail(std::move(signature_file.error()).context("malformed signature"));
  auto signature = parse_signature(*signature_file);
  if (!signature) return fail(std::move(signature.error()));
  return Release{std::move(*version), std::move(*url), std::move(*signature)};
}

}  // namespace

Result<Release> parse_feed(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()));
  return read_release(*value);
}

std::string feed_url(std::string_view endpoint, std::string_view target, std::string_view arch) {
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
