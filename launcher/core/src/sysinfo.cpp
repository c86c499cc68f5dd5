#include "sysinfo.hpp"

#include <algorithm>
#include <array>

#include "text.hpp"

namespace cv::sysinfo {
namespace {

constexpr std::string_view kOptionPrefix = "--join-squad=";
constexpr std::array<std::string_view, 2> kLinkPrefixes = {"moltrix://join/", "discord-4096102938475610293://join/"};

bool is_code(std::string_view code) {
  return code.size() >= 6 && code.size() <= 16 &&
         std::ranges::all_of(code, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

std::optional<std::string> parse_join_code(std::string_view argument) {
  const std::string_view text = trim_ws(argument);
  std::string_view rest;
  if (text.starts_with(kOptionPrefix)) {
    rest = text.substr(kOptionPrefix.size());
  } else {
    const auto link = std::ranges::find_if(kLinkPrefixes, [&](std::string_view p) { return text.starts_with(p); });
    if (link == kLinkPrefixes.end()) return std::nullopt;
    rest = text.substr(link->size());
    rest = rest.substr(0, std::min(rest.find_first_of("#/?"), rest.size()));
  }
  std::string code = ascii_upper(trim_ws(rest));
  if (!is_code(code)) return std::nullopt;
  return code;
}

}  // namespace cv::sysinfo
