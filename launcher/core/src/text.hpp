#pragma once
// Text helpers shared by every module: UTF-8, Unicode white space, plain replacement.

#include <string>
#include <string_view>
#include <vector>

namespace cv {

bool is_valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Text from outside made fit for one log line: decoded like utf8_lossy, control characters and bidirectional
// overrides left out, cut after `max_chars` code points with "…" marking the cut.
std::string printable_excerpt(std::string_view text, std::size_t max_chars);

// Trims Unicode White_Space (not only ASCII blanks) from both ends.
std::string_view trim_ws(std::string_view text);
// Splits at runs of Unicode White_Space; no empty words.
std::vector<std::string_view> split_ws(std::string_view text);

// Every occurrence of `from`, left to right and without overlap, becomes `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Removes every trailing "/".
std::string_view trim_trailing_slashes(std::string_view text);

}  // namespace cv
