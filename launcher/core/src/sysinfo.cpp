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

template <class Json, class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

// Both JSON forms come from here: the value type decides whether keys stay in this order or get sorted.
template <class Json>
Json gpu_json(const Gpu& gpu) {
  Json out = Json::object();
  out["name"] = gpu.name;
  out["vendor"] = gpu.vendor;
  out["memoryMb"] = or_null<Json>(gpu.memoryMb);
  out["driver"] = or_null<Json>(gpu.driver);
  out["integrated"] = gpu.integrated;
  return out;
}

template <class Json>
Json info_json(const SystemInfo& info) {
  Json gpus = Json::array();
  for (const Gpu& gpu : info.gpus) gpus.push_back(gpu_json<Json>(gpu));
  Json out = Json::object();
  out["cpu"] = info.cpu;
  out["cores"] = or_null<Json>(info.cores);
  out["threads"] = info.threads;
  out["ramMb"] = info.ramMb;
  out["gpus"] = std::move(gpus);
  out["os"] = info.os;
  out["screens"] = info.screens;
  return out;
}

}  // namespace

json::Sorted system_info_json(const SystemInfo& info) { return info_json<json::Sorted>(info); }

json::Ordered report_form(const SystemInfo& info) { return info_json<json::Ordered>(info); }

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
