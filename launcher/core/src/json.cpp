#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

namespace cv::json {
namespace {

// Deep nesting would overflow the stack when a value is destroyed; real documents nest a few levels.
constexpr std::size_t kMaxDepth = 128;

// The streams whose paths pass through a container that is element `key` (none in an array) of a container at
// `depth` on the streams `parent` (one bit per stream).
std::uint32_t child_streams(std::span<const Stream> streams, std::uint32_t parent, std::size_t depth,
                            const std::string* key) {
  std::uint32_t out = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& path = streams[i].path;
    if (!(parent >> i & 1) || path.size() <= depth) continue;
    if (key ? path[depth] != kAnyElement && path[depth] == *key : path[depth] == kAnyElement) out |= 1u << i;
  }
  return out;
}

// The stream that takes the elements of a container at `depth` on these streams' paths, if any.
const Stream* streamed(std::span<const Stream> streams, std::uint32_t on_path, std::size_t depth) {
  for (std::size_t i = 0; i < streams.size(); ++i)
    if ((on_path >> i & 1) && streams[i].path.size() == depth) return &streams[i];
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads exactly the documents nlohmann's parser reads, into the same values and with the same stream hand-overs,
// several times faster: strings are taken in runs of plain bytes rather than a byte at a time. It says only
// whether a document is good; nlohmann's parser then reads a bad one again for the error text.
class Reader {
 public:
  Reader(std::string_view text, std::span<const Stream> streams)
      : p_(text.data()), end_(p_ + text.size()), streams_(streams) {}

  bool document(Value& out) {
    // nlohmann skips one byte-order mark at the very start of what it is given.
    if (std::string_view(p_, end_).starts_with("\xEF\xBB\xBF")) p_ += 3;
    if (!value(out, (1u << streams_.size()) - 1, 0)) return false;
    skip_blanks();
    return p_ == end_;
  }

 private:
  void skip_blanks() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
  }
  bool consume(char c) {
    skip_blanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (!std::string_view(p_, end_).starts_with(word)) return false;
    p_ += word.size();
    return true;
  }

  // `on_path`: the streams whose paths pass through this value; `depth`: the containers around it.
  bool value(Value& out, std::uint32_t on_path, std::size_t depth) {
    skip_blanks();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, on_path, depth);
      case '[':
        return array(out, on_path, depth);
      case '"': {
        ++p_;
        std::string s;
        if (!string(s)) return false;
        out.data = std::move(s);
        return true;
      }
      case 't':
        out.data = true;
        return literal("true");
      case 'f':
        out.data = false;
        return literal("false");
      case 'n':
        out.data = Null{};
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Value& out, std::uint32_t on_path, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    const Stream* stream = streamed(streams_, on_path, depth);
    const std::size_t first = members_.size();
    skip_blanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out.data = Object{};
      return true;
    }
    do {
      std::string key;
      if (!consume('"') || !string(key) || !consume(':')) return false;
      Value item;
      if (!value(item, child_streams(streams_, on_path, depth, &key), depth + 1)) return false;
      if (stream)
        stream->take(std::move(key), std::move(item));
      else
        members_.emplace_back(std::move(key), std::move(item));
    } while (consume(','));
    if (!consume('}')) return false;
    out.data = take_from(members_, first);
    return true;
  }

  bool array(Value& out, std::uint32_t on_path, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    const Stream* stream = streamed(streams_, on_path, depth);
    const std::uint32_t element_streams = child_streams(streams_, on_path, depth, nullptr);
    const std::size_t first = elements_.size();
    skip_blanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out.data = Array{};
      return true;
    }
    do {
      Value item;
      if (!value(item, element_streams, depth + 1)) return false;
      if (stream)
        stream->take({}, std::move(item));
      else
        elements_.push_back(std::move(item));
    } while (consume(','));
    if (!consume(']')) return false;
    out.data = take_from(elements_, first);
    return true;
  }

  // The elements of the container just read, from its first one up the stack, in a vector of their number.
  template <class T>
  static std::vector<T> take_from(std::vector<T>& stack, std::size_t first) {
    std::vector<T> out(std::make_move_iterator(stack.begin() + first), std::make_move_iterator(stack.end()));
    stack.resize(first);
    return out;
  }

  // The rest of a string whose opening quote was read. A run of plain bytes, the usual whole string, is
  // appended at once.
  bool string(std::string& out) {
    while (true) {
      const char* run = p_;
      while (p_ != end_ && plain(static_cast<unsigned char>(*p_))) ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        const char* start = p_;
        if (!utf8_sequence()) return false;
        out.append(start, p_);
      } else {
        return false;  // a control character
      }
    }
  }
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // One well-formed UTF-8 sequence of two to four bytes: no overlong form, no surrogate, nothing above U+10FFFF.
  bool utf8_sequence() {
    const auto lead = static_cast<unsigned char>(*p_++);
    unsigned char low = 0x80, high = 0xBF;
    int continuations = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (int i = 0; i < continuations; ++i, low = 0x80, high = 0xBF) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_++);
      if (c < low || c > high) return false;
    }
    return true;
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return unicode_escape(out);
      default:
        return false;
    }
  }

  // \uXXXX, a surrogate pair written as two of them, as UTF-8; a lone surrogate is refused.
  bool unicode_escape(std::string& out) {
    auto code = hex4();
    if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) return false;
    char32_t point = *code;
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      if (!literal("\\u")) return false;
      const auto second = hex4();
      if (!second || *second < 0xDC00 || *second > 0xDFFF) return false;
      point = 0x10000 + ((point - 0xD800) << 10) + (*second - 0xDC00);
    }
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | point >> 6);
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | point >> 12);
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | point >> 18);
      out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
    return true;
  }
  std::optional<char32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    char32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      code = code << 4 | static_cast<char32_t>(digit);
    }
    return code;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kept as nlohmann keeps it: an integer as unsigned when it
  // has no sign, as signed when it has one, and as a float when it has a fraction or exponent or is out of range.
  bool number(Value& out) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    auto digits = [&] {
      const char* first = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - first;
    };
    const char* integer = p_;
    const auto integer_digits = digits();
    if (integer_digits == 0 || (*integer == '0' && integer_digits > 1)) return false;
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return false;
      whole = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return false;
      whole = false;
    }
    if (whole) {
      std::uint64_t magnitude = 0;
      if (std::from_chars(integer, p_, magnitude).ec == std::errc{}) {
        if (!negative) {
          out.data = magnitude;
          return true;
        }
        if (magnitude <= std::uint64_t{1} << 63) {
          out.data = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
    }
    // strtod, as nlohmann reads floats, after the same swap of the point for the locale's.
    std::string token(start, p_);
    if (const char point = *std::localeconv()->decimal_point; point != '.') std::ranges::replace(token, '.', point);
    const double d = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    out.data = Float{d};
    return true;
  }

  const char* p_;
  const char* end_;
  std::span<const Stream> streams_;
  // The elements of the open containers, innermost last: the containers then get them in one allocation of
  // their size, rather than grown step by step.
  std::vector<Member> members_;
  std::vector<Value> elements_;
};

// What nlohmann's parser makes of a document the Reader refused: the error text, or none when it reads it.
class ErrorText : public nlohmann::json_sax<Sorted> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string text = ex.what();
    if (const auto pos = text.find("] "); pos != std::string::npos) text.erase(0, pos + 2);
    // "; last read: '...'" quotes the document, which may hold a password or a token.
    if (const auto quote = text.find("; last read: "); quote != std::string::npos) {
      const auto rest = text.find("; expected", quote);
      text.erase(quote, rest == std::string::npos ? std::string::npos : rest - quote);
    }
    return fail_with(std::move(text));
  }

  const std::string& error() const { return error_; }

 private:
  bool fail_with(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  bool open() {
    if (depth_ >= kMaxDepth) return fail_with("recursion limit exceeded");
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string error_;
};

template <class T>
Result<T> read_integer(const Value& value, std::string_view kind) {
  auto out_of_range = [&](auto n) {
    return std::unexpected(Error(fmt::format("invalid value: integer `{}`, expected {}", n, kind)));
  };
  if (const auto* u = std::get_if<std::uint64_t>(&value.data)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range(*u);
    return static_cast<T>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&value.data)) {
    if constexpr (std::is_unsigned_v<T>) {
      if (*i < 0) return out_of_range(*i);
    }
    if (*i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (*i >= 0 && static_cast<std::uint64_t>(*i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return out_of_range(*i);
    return static_cast<T>(*i);
  }
  return std::unexpected(invalid_type(value, kind));
}

}  // namespace

std::string to_text(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string to_text(const Sorted& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view text) {
  const bool plain = std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += to_text(Sorted(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string Value::describe() const {
  struct Describe {
    std::string operator()(Null) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(Float f) const { return fmt::format("floating point `{}`", f.value); }
    std::string operator()(const std::string&) const { return "a string"; }
    std::string operator()(const Array&) const { return "a sequence"; }
    std::string operator()(const Object&) const { return "a map"; }
  };
  return std::visit(Describe{}, data);
}

Result<Value> parse(std::string_view text, Bom bom) { return parse(text, {}, bom); }

Result<Value> parse(std::string_view text, std::span<const Stream> streams, Bom bom) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (bom == Bom::reject) return fail("expected value at line 1 column 1");
    text.remove_prefix(3);
  }
  if (streams.size() >= 32) return fail("too many streams");
  Value value;
  if (Reader(text, streams).document(value)) return value;
  ErrorText checker;
  Sorted::sax_parse(text, &checker, nlohmann::detail::input_format_t::json, true, false);
  return fail(Error(checker.error().empty() ? std::string("invalid JSON") : checker.error()));
}

const Value* member(const Value& value, std::string_view key) {
  const Object* object = value.object();
  if (!object) return nullptr;
  const Value* found = nullptr;
  for (const auto& [name, item] : *object)
    if (name == key) found = &item;
  return found;
}

Error invalid_type(const Value& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", value.describe(), expected));
}

Result<std::string> read_string(const Value& value) {
  if (const auto* s = value.string()) return *s;
  return fail(invalid_type(value, "a string"));
}

Result<bool> read_bool(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value.data)) return *b;
  return fail(invalid_type(value, "a boolean"));
}

Result<std::uint64_t> read_u64(const Value& value) { return read_integer<std::uint64_t>(value, "u64"); }
Result<std::uint32_t> read_u32(const Value& value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::int64_t> read_i64(const Value& value) { return read_integer<std::int64_t>(value, "i64"); }

namespace {

Error invalid_length(std::size_t length, std::string_view name, std::size_t fields) {
  return Error(fmt::format("invalid length {}, expected struct {} with {} element{}", length, name, fields,
                           fields == 1 ? "" : "s"));
}

}  // namespace

Result<Record> Record::open(const Value& value, std::string_view name, std::vector<std::string_view> fields) {
  Record r;
  r.name_ = name;
  r.fields_ = std::move(fields);
  r.values_.assign(r.fields_.size(), nullptr);
  if (const Object* object = value.object()) {
    // A field's slot tells whether it came before; only other keys need a set, which stays empty, and so
    // unallocated, for the usual record.
    std::unordered_set<std::string_view> others;
    for (const auto& [key, member] : *object) {
      const auto field = std::ranges::find(r.fields_, key);
      const bool again = field == r.fields_.end()
                             ? !others.insert(key).second
                             : std::exchange(r.values_[field - r.fields_.begin()], &member) != nullptr;
      if (again) return fail("duplicate field `{}`", key);
    }
    return r;
  }
  if (const Array* items = value.array()) {
    if (items->size() > r.fields_.size()) return fail(invalid_length(items->size(), name, r.fields_.size()));
    r.positional_ = true;
    r.positional_length_ = items->size();
    for (std::size_t i = 0; i < items->size(); ++i) r.values_[i] = &(*items)[i];
    return r;
  }
  return fail(invalid_type(value, fmt::format("struct {}", name)));
}

Error Record::missing(std::size_t index) const {
  if (positional_) return invalid_length(positional_length_, name_, fields_.size());
  return Error(fmt::format("missing field `{}`", fields_[index]));
}

}  // namespace cv::json
