#pragma once
// The strict JSON reader every record of the system is read with, and the two writers.
//
// nlohmann's DOM keeps the last of two equal keys and skips a byte-order mark silently, so documents are read
// into `json::Value`, which keeps every key in document order and every number in the kind it was written in.
// The reader takes exactly the documents nlohmann's parser takes, several times faster on large ones, and leaves
// the wording of an error to nlohmann's parser. `json::Record` then maps an object (or its positional array form)
// to a record field by field, with the reader's error texts ("missing field `x`", "duplicate field `x`", ...).

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace cv::json {

// Objects whose members keep their declared order, and objects sorted by key (front-end values).
using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

// Compact text: no blanks, non-ASCII as raw UTF-8, invalid UTF-8 replaced rather than thrown.
std::string to_text(const Ordered& value);
std::string to_text(const Sorted& value);
// Appends `text` as a JSON string, the bytes `to_text` gives for it, without building a value for the common case:
// large records (manifests, the index) are written string by string.
void append_string(std::string& out, std::string_view text);

struct Value;
using Member = std::pair<std::string, Value>;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // document order, duplicates kept

struct Null {};
struct Float {
  double value;
};

struct Value {
  std::variant<Null, bool, std::int64_t, std::uint64_t, Float, std::string, Array, Object> data;

  bool is_null() const { return std::holds_alternative<Null>(data); }
  const std::string* string() const { return std::get_if<std::string>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  const Object* object() const { return std::get_if<Object>(&data); }
  // What the value is, in the words of a type error: "a string", "integer `-1`", "floating point `1.5`", ...
  std::string describe() const;
};

enum class Bom { reject, skip };

// Parses one JSON document. Only blanks, tabs, line feeds and carriage returns may follow the value.
Result<Value> parse(std::string_view text, Bom bom = Bom::reject);

// A container whose elements are handed to `take` one by one as each finishes, instead of being kept in the
// value, where the container stays empty: large documents are then read into their records without a whole
// generic copy of them. `path` leads from the root: a key steps into an object's member, `kAnyElement` into
// any element of an array. Members come with their key, array elements with an empty one.
inline constexpr std::string_view kAnyElement = "[]";
struct Stream {
  std::vector<std::string_view> path;
  std::function<void(std::string key, Value element)> take;
};
Result<Value> parse(std::string_view text, std::span<const Stream> streams, Bom bom = Bom::reject);

// The last member named `key` of an object, as a generic object reader keeps it; none for anything else.
const Value* member(const Value& value, std::string_view key);

// Type errors worded alike everywhere: "invalid type: {what it is}, expected {what}".
Error invalid_type(const Value& value, std::string_view expected);

// Typed readers of one value. Integers must be written without fraction or exponent and within range.
Result<std::string> read_string(const Value& value);
Result<bool> read_bool(const Value& value);
Result<std::uint64_t> read_u64(const Value& value);
Result<std::uint32_t> read_u32(const Value& value);
Result<std::int64_t> read_i64(const Value& value);

// An array whose elements are read with `read`; anything else is a type error expecting "a sequence".
template <class Reader>
auto read_array(const Value& value, Reader read)
    -> Result<std::vector<typename decltype(read(std::declval<const Value&>()))::value_type>> {
  using T = typename decltype(read(std::declval<const Value&>()))::value_type;
  const Array* items = value.array();
  if (!items) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(items->size());
  for (const Value& item : *items) out.push_back(CV_TRY(read(item)));
  return out;
}

// A value that may be null: none for null, else the value read with `read`.
template <class Reader>
auto read_nullable(const Value& value, Reader read)
    -> Result<std::optional<typename decltype(read(std::declval<const Value&>()))::value_type>> {
  if (value.is_null()) return std::nullopt;
  auto item = CV_TRY(read(value));
  return std::optional(std::move(item));
}

// The records of an array whose elements a `Stream` hands over: each read as it finishes, up to the first error.
template <class T>
class Collected {
 public:
  template <class Reader>
  Stream stream(std::vector<std::string_view> path, Reader read) {
    return {std::move(path), [this, read](std::string, Value element) {
              if (error_) return;
              auto item = read(element);
              if (item)
                items_.push_back(std::move(*item));
              else
                error_ = std::move(item.error());
            }};
  }
  // The records of `value`, the array at the stream's path: those collected, or read from the value itself where
  // the stream did not reach it (a positional form). Empties the collection for the next array.
  template <class Reader>
  Result<std::vector<T>> take(const Value& value, Reader read) {
    auto listed = read_array(value, read);
    std::vector<T> items = std::exchange(items_, {});
    std::optional<Error> error = std::exchange(error_, std::nullopt);
    if (!listed || !listed->empty()) return listed;
    if (error) return std::unexpected(std::move(*error));
    return items;
  }

 private:
  std::vector<T> items_;
  std::optional<Error> error_;
};

// One record read from an object, or from an array of its values in declared order.
class Record {
 public:
  // Fails with a type error naming "struct {name}" when the value is neither an object nor an array, with
  // "duplicate field `{key}`" when an object names a key twice, and with "invalid length {n}, expected struct
  // {name} with {m} elements" when an array has more elements than the record has fields.
  static Result<Record> open(const Value& value, std::string_view name, std::vector<std::string_view> fields);

  // The value of field `index` (declared order), or nullptr when absent.
  const Value* get(std::size_t index) const { return values_[index]; }
  // The error for a required field that is absent: "missing field `{key}`", or in the positional form
  // "invalid length {n}, expected struct {name} with {m} elements".
  Error missing(std::size_t index) const;

  // A required field read with `read`; an absent one fails with `missing`.
  template <class Reader>
  auto required(std::size_t index, Reader read) const -> decltype(read(std::declval<const Value&>())) {
    if (const Value* v = get(index)) return read(*v);
    return std::unexpected(missing(index));
  }
  // An optional field: absent gives `fallback`.
  template <class Reader, class T>
  auto optional(std::size_t index, Reader read, T fallback) const -> decltype(read(std::declval<const Value&>())) {
    if (const Value* v = get(index)) return read(*v);
    return fallback;
  }

 private:
  std::string name_;
  std::vector<std::string_view> fields_;
  std::vector<const Value*> values_;
  std::size_t positional_length_ = 0;
  bool positional_ = false;
};

}  // namespace cv::json
