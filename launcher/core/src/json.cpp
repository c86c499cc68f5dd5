#include "json.hpp"

#include <limits>
#include <unordered_set>

namespace cv::json {
namespace {

// Deep nesting would overflow the stack when a value is destroyed; real documents nest a few levels.
constexpr std::size_t kMaxDepth = 128;

class Builder : public nlohmann::json_sax<Sorted> {
 public:
  explicit Builder(std::span<const Stream> streams) : streams_(streams) {}

  bool null() override { return put(Value{Null{}}); }
  bool boolean(bool v) override { return put(Value{v}); }
  bool number_integer(number_integer_t v) override { return put(Value{static_cast<std::int64_t>(v)}); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value{static_cast<std::uint64_t>(v)}); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value{Float{v}}); }
  bool string(string_t& v) override { return put(Value{std::move(v)}); }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value{Object{}}); }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value{Array{}}); }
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

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail_with(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  // Attaches a finished value to the open container, hands it to the container's stream, or makes it the root.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Open& top = stack_.back();
    auto* object = std::get_if<Object>(&top.value->data);
    std::string key;
    if (object) {
      key = std::move(keys_.back());
      keys_.pop_back();
    }
    if (const Stream* stream = streamed(top.streams, stack_.size() - 1))
      stream->take(std::move(key), std::move(v));
    else if (object)
      object->emplace_back(std::move(key), std::move(v));
    else
      std::get<Array>(top.value->data).push_back(std::move(v));
    return true;
  }
  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
    stack_.push_back({std::make_unique<Value>(std::move(container)), child_streams()});
    return true;
  }
  bool close() {
    Value done = std::move(*stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  // The streams whose paths pass through a container opened now (one bit per stream).
  std::uint32_t child_streams() const {
    if (stack_.empty()) return (1u << streams_.size()) - 1;
    const Open& parent = stack_.back();
    const std::size_t depth = stack_.size() - 1;
    const bool in_object = parent.value->object() != nullptr;
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      const auto& path = streams_[i].path;
      if (!(parent.streams >> i & 1) || path.size() <= depth) continue;
      if (in_object ? path[depth] != kAnyElement && path[depth] == keys_.back() : path[depth] == kAnyElement)
        out |= 1u << i;
    }
    return out;
  }
  // The stream that takes the elements of a container at `depth` on these streams' paths, if any.
  const Stream* streamed(std::uint32_t streams, std::size_t depth) const {
    for (std::size_t i = 0; i < streams_.size(); ++i)
      if ((streams >> i & 1) && streams_[i].path.size() == depth) return &streams_[i];
    return nullptr;
  }

  struct Open {
    std::unique_ptr<Value> value;
    std::uint32_t streams = 0;
  };
  std::span<const Stream> streams_;

  Value root_;
  std::vector<Open> stack_;
  std::vector<std::string> keys_;
  std::string error_;
};

template <class T>
[[nodiscard]] Result<T> read_integer(const Value& value, std::string_view kind) {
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
  Builder builder(streams);
  if (!Sorted::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false))
    return fail(Error(builder.error().empty() ? std::string("invalid JSON") : builder.error()));
  return builder.take();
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
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, member] : *object) {
      if (!seen.insert(key).second) return fail("duplicate field `{}`", key);
      for (std::size_t i = 0; i < r.fields_.size(); ++i)
        if (r.fields_[i] == key) r.values_[i] = &member;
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
