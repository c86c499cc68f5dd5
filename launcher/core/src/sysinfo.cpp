/*
 * Rates the machine as weak, normal or unknown for the graphics decision and writes its probed
 * facts as JSON and log text. The rating looks at memory and at the one adapter best_gpu picks, so
 * a weak adapter beside a better one does not count. One pair of templates fills both JSON forms,
 * so a member added there reaches the front end and the problem report alike.
 */
#include "sysinfo.hpp"

#include <algorithm>

#include "env.hpp"

namespace cv::sysinfo {
namespace {

// Below this much physical memory a machine counts as weak (MiB).
constexpr std::uint64_t kWeakRamMb = 7000;
// Below this much memory a discrete adapter counts as weak (MiB).
constexpr std::uint64_t kWeakGpuMemoryMb = 2048;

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

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) {
    // The opening bracket is one character, so a longer text means an item came before; even an
    // empty one adds two quotes.
    if (out.size() > 1) out += ", ";
    out += sysinfo::quoted(text);
  }
  return out + "]";
}

std::string_view pc_class_text(PcClass pc_class) {
  switch (pc_class) {
    case PcClass::Weak:
      return "weak";
    case PcClass::Normal:
      return "normal";
    case PcClass::Unknown:
      break;
  }
  return "unknown";
}

std::string_view pc_class_name(PcClass pc_class) {
  switch (pc_class) {
    case PcClass::Weak:
      return "Weak";
    case PcClass::Normal:
      return "Normal";
    case PcClass::Unknown:
      break;
  }
  return "Unknown";
}

// The result points into `gpus` and is valid only while that vector is left unchanged.
const Gpu* best_gpu(const std::vector<Gpu>& gpus) {
  const Gpu* best = nullptr;
  // Pairs compare their first member first, so a discrete adapter with 1,024 MiB beats an
  // integrated one with 8,192. Unknown memory counts as 0.
  const auto key = [](const Gpu& gpu) { return std::pair(!gpu.integrated, gpu.memoryMb.value_or(0)); };
  for (const Gpu& gpu : gpus)
    if (!best || key(gpu) >= key(*best)) best = &gpu;
  return best;
}

Classification classify(const SystemInfo& info) {
  // Any other value, such as "Weak", is ignored and the machine is measured.
  if (const auto setting = env_var("PC_CLASS")) {
    if (*setting == "weak") return {PcClass::Weak, {"override"}};
    if (*setting == "normal") return {PcClass::Normal, {"override"}};
  }
  std::vector<std::string> reasons;
  // Zero is the default record's value and says nothing about the machine, so it gives no reason;
  // 6,999 does, 7,000 does not.
  if (info.ramMb >= 1 && info.ramMb < kWeakRamMb) reasons.push_back("ram");
  const Gpu* best = best_gpu(info.gpus);
  if (!best) {
    // Without an adapter, low memory can still prove the machine weak, but enough memory cannot
    // prove it normal.
    if (reasons.empty()) return {PcClass::Unknown, {"no-gpu-data"}};
    return {PcClass::Weak, std::move(reasons)};
  }
  // An integrated adapter counts as weak whatever its memory; a discrete one of unknown memory
  // gives no reason.
  if (best->integrated)
    reasons.push_back("integrated-gpu");
  else if (best->memoryMb && *best->memoryMb < kWeakGpuMemoryMb)
    reasons.push_back("gpu-memory");
  // Settled before `reasons` is moved from, as it depends on whether the list is empty.
  const PcClass pc_class = reasons.empty() ? PcClass::Normal : PcClass::Weak;
  return {pc_class, std::move(reasons)};
}

}  // namespace cv::sysinfo
