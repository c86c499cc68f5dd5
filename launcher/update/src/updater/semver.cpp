/*
 * Turns strict semantic version text into a Version and back. Parsing cuts from the right end:
 * build metadata after the first '+', then pre-release after the first '-' of what remains, then
 * exactly three dot-separated numbers. The helpers report what is wrong with one piece, and
 * parse_version wraps that reason with the whole text. No partly filled Version reaches the
 * caller.
 */
#include "updater/semver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

namespace cv::updater {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool has_leading_zero(std::string_view number) { return number.size() > 1 && number[0] == '0'; }

// Empty parts are kept: "" gives one empty part and "1..2" an empty middle one, so the validators
// see and refuse them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The digit check comes first, so a sign or an empty text never reaches from_chars and what it can
// still report is overflow: 18446744073709551615 is the largest number accepted.
Result<std::uint64_t> read_number(std::string_view text, std::string_view field) {
  std::uint64_t value = 0;
  if (!is_digits(text) || has_leading_zero(text)) return fail("invalid {} version number", field);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return fail("{} version number too large", field);
  return value;
}

// Pre-release numbers must not have leading zeros; build metadata may.
Result<std::vector<std::string>> read_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  for (std::string_view part : split_dots(text)) {
    if (!is_identifier(part)) return fail("invalid identifier \"{}\"", part);
    // "01" is refused here, while "0" and "01a" pass: one is a single digit, the other is not a
    // number.
    if (pre_release && is_digits(part) && has_leading_zero(part))
      return fail("leading zero in pre-release number \"{}\"", part);
    out.emplace_back(part);
  }
  return out;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const auto invalid = [&](const Error& why) {
    return fail(Error(why).context(fmt::format("invalid version \"{}\"", text)));
  };
  std::string_view rest = text;
  Version version;
  // Build metadata goes first because it may hold dashes: "1.2.3+a-b" has no pre-release. A second
  // '+' stays in the build text and fails as an identifier.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = read_identifiers(rest.substr(plus + 1), false);
    if (!build) return invalid(build.error());
    version.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates, so "1.2.3-a-b" has the single identifier "a-b".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = read_identifiers(rest.substr(dash + 1), true);
    if (!pre) return invalid(pre.error());
    version.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return invalid(Error("expected major.minor.patch"));
  // Both arrays must keep the same order, since one index picks the field and its name in the
  // error.
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  const std::string_view names[] = {"major", "minor", "patch"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = read_number(core[i], names[i]);
    if (!number) return invalid(number.error());
    *fields[i] = *number;
  }
  return version;
}

std::string to_string(const Version& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre.empty()) text += fmt::format("-{}", fmt::join(version.pre, "."));
  if (!version.build.empty()) text += fmt::format("+{}", fmt::join(version.build, "."));
  return text;
}

}  // namespace cv::updater
