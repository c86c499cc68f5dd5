/*
 * Rewrites text so that it can be shown or logged without the user's home folder, the build hosts
 * or IP addresses. scrub handles the home folder and mask the hosts and addresses; neither calls
 * the other, so text that needs both must pass through both. The host table is built on first use
 * and then shared by all threads.
 */
#include "redact.hpp"

#include <fmt/format.h>

#include <array>

#include "env.hpp"
#include "fs.hpp"
#include "text.hpp"

namespace cv::redact {
namespace {

struct MaskRow {
  std::string text;
  std::string_view label;
};

// Never destroyed: a detached thread (a losing probe of the channel-index race, say) may still log while the
// process ends and its statics go.
const std::array<MaskRow, 8>& mask_table() {
  // The order matters, since mask applies the rows one after another: were a bare host replaced
  // first, the longer URLs holding it would no longer match.
  static const auto& table = *new const std::array<MaskRow, 8>{{
      {fmt::format("https://{}:8093/moltrix", kMirrorHost), "mirror/moltrix"},
      {fmt::format("https://{}:8093/moltrix", kOriginHost), "origin/moltrix"},
      {fmt::format("https://{}:8093", kMirrorHost), "mirror"},
      {fmt::format("https://{}:8093", kOriginHost), "origin"},
      {fmt::format("https://{}:8092", kMirrorHost), "relay-api"},
      {fmt::format("https://{}:8092", kOriginHost), "api"},
      {std::string(kMirrorHost), "relay"},
      {std::string(kOriginHost), "origin"},
  }};
  return table;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of an IPv4 address starting at `i`, or 0.
std::size_t ipv4_at(std::string_view s, std::size_t i) {
  std::size_t pos = i;
  for (int group = 1; group <= 4; ++group) {
    const std::size_t start = pos;
    while (pos < s.size() && is_digit(s[pos]) && pos - start < 3) ++pos;
    if (pos == start || (pos < s.size() && is_digit(s[pos]))) return 0;
    const bool dot_then_digit = pos + 1 < s.size() && s[pos] == '.' && is_digit(s[pos + 1]);
    if (group < 4) {
      if (!dot_then_digit) return 0;
      ++pos;
    } else if (dot_then_digit) {
      return 0;  // 1.2.3.4.5 is no address
    }
  }
  return pos - i;
}

std::string mask_addresses(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const bool candidate = is_digit(s[i]) && (i == 0 || (!is_digit(s[i - 1]) && s[i - 1] != '.'));
    if (!candidate) {
      out += s[i++];
      continue;
    }
    const std::size_t len = ipv4_at(s, i);
    // Loopback addresses stay readable.
    if (len && !s.substr(i).starts_with("127.")) {
      out += "<ip>";
      i += len;
      continue;
    }
    // Copies the whole run of digits and dots, which holds at least the digit at i, so the loop
    // moves on.
    const std::size_t run_end = std::min(s.find_first_not_of("0123456789.", i), s.size());
    out.append(s.substr(i, run_end - i));
    i = run_end;
  }
  return out;
}

}  // namespace

std::string scrub(std::string_view text) {
  const auto home = home_folder();
  if (!home) return std::string(text);
  const std::string home_text = utf8_lossy(home->native());
  // A home as short as "/" would match all over the text.
  if (home_text.size() <= 3) return std::string(text);
  std::string slashed = home_text;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  // The second pass catches a Windows home written with forward slashes.
  return replace_all(replace_all(text, home_text, "~"), slashed, "~");
}

std::string mask(std::string_view text) {
  if (env_var("LOG_URLS") == "1") return std::string(text);
  std::string out(text);
  for (const auto& row : mask_table()) out = replace_all(out, row.text, row.label);
  // Comes after the table, so a host that is itself an address gets its label instead of "<ip>".
  return mask_addresses(out);
}

std::string shown_path(const std::filesystem::path& path) { return scrub(utf8_lossy(path.native())); }

}  // namespace cv::redact
