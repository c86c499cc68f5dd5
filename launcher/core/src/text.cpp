/*
 * Decodes UTF-8 by hand and builds validation, repair, white-space handling and log excerpts on
 * that one decoder. utf8_sequence returns the length of a good sequence, or 0 with the number of
 * bad bytes to step over; both steps are at least 1, which is what keeps the loops of its callers
 * moving. The trimming and splitting functions return views into the caller's text, which must
 * outlive them.
 */
#include "text.hpp"

#include <cstdint>

namespace cv {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length of the maximal ill-formed
// subpart (at least 1) to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad, char32_t* cp = nullptr) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t need;
  // Only the second byte has a narrower range: after E0 and F0 it rules out overlong forms, after
  // ED the surrogates, after F4 values above U+10FFFF. C0, C1 and F5 upwards can start nothing and
  // end in the last branch.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c == 0xE0)
    need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC)
    need = 2;
  else if (c == 0xED)
    need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF)
    need = 2;
  else if (c == 0xF0)
    need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    need = 3;
  else if (c == 0xF4)
    need = 3, hi = 0x8F;
  else
    return 0;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three following
  // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t value = c & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    value = (value << 6) | (t & 0x3F);
    // Counts the bytes accepted so far: E2 82 41 fails at the third byte with `bad` at 2, so the
    // "A" is read afresh.
    bad = k + 1;
  }
  if (cp) *cp = value;
  return need + 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  std::size_t bad;
  char32_t cp;
  const std::size_t n = utf8_sequence(s, i, bad, &cp);
  // `cp` is set only for a good sequence, so `n` has to be tested first.
  return n && is_white_space(cp) ? n : 0;
}

// Length of the white-space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t bad;
    char32_t cp;
    // The sequence must end exactly at `end`. For E3 80 80 (U+3000) lengths 1 and 2 start on
    // continuation bytes and fail, and length 3 matches.
    if (utf8_sequence(s, end - len, bad, &cp) == len) return is_white_space(cp) ? len : 0;
  }
  return 0;
}

// C0 and C1 controls, and the bidirectional embeddings, overrides and isolates that reorder what a reader sees.
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0, bad; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0, bad; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // U+FFFD in UTF-8. One bad byte becomes three, so the result can be longer than the input.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string printable_excerpt(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0, bad; i < text.size();) {
    // Kept when decoding fails, so a bad sequence counts as one printable character.
    char32_t cp = 0xFFFD;
    const std::size_t n = utf8_sequence(text, i, bad, &cp);
    if (!is_unprintable(cp)) {
      // The mark appears only when a further printable character turns up: with a limit of 3,
      // "abcd" becomes "abc…", while "abc" and a trailing control character stay "abc".
      if (kept++ == max_chars) return out + "\xE2\x80\xA6";
      out += n ? text.substr(i, n) : "\xEF\xBF\xBD";
    }
    i += n ? n : bad;
  }
  return out;
}

std::string_view trim_ws(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end)
    if (const std::size_t n = white_space_at(text, begin))
      begin += n;
    else
      break;
  // Text of nothing but white space is used up by the first loop, so this one does not run and the
  // view is empty.
  while (end > begin)
    if (const std::size_t n = white_space_before(text, end))
      end -= n;
    else
      break;
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    if (const std::size_t n = white_space_at(text, i)) {
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
      i += n;
    } else {
      if (!in_word) start = i;
      in_word = true;
      // Stepping by single bytes cannot split a character: the A0 inside "à" (C3 A0) is no
      // sequence of its own and so is not taken for U+00A0.
      ++i;
    }
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at `pos` without moving it, and the loop would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search goes on behind the hit in the source, so inserted text is not searched again:
    // "aaa" with "aa" to "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes outside ASCII stay as they are, whatever the locale, so UTF-8 text remains intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace cv
