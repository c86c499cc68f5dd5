/*
 * Checks the JSON reader, writer and streaming hand-over. Reader tests go from typed records with
 * exact error texts, through number ranges and syntax limits, to a comparison with nlohmann's
 * parser, where both sides turn a document into the same line-per-event text. Writer tests compare
 * exact bytes, and the stream tests record what callbacks receive and what stays behind in the
 * value.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <random>

namespace cv::json {
namespace {

struct Pair {
  std::string name;
  std::uint64_t count;
  bool flag;
};

// The numbers given to required and optional are positions in the name list passed to
// Record::open, so reordering that list means renumbering the calls. The same positions serve the
// array form, where `["a",1]` fills name and count and leaves flag at its default. Each error
// returns before its result is dereferenced.
Result<Pair> read_pair(const Value& v) {
  auto r = Record::open(v, "Pair", {"name", "count", "flag"});
  if (!r) return fail(r.error());
  auto name = r->required(0, read_string);
  if (!name) return fail(name.error());
  auto count = r->required(1, read_u64);
  if (!count) return fail(count.error());
  auto flag = r->optional(2, read_bool, false);
  if (!flag) return fail(flag.error());
  return Pair{*name, *count, *flag};
}

// Folds syntax errors and record errors into one string, with "ok" for success, so that one table
// can hold both outcomes.
std::string pair_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return v.error().render();
  auto p = read_pair(*v);
  return p ? "ok" : p.error().render();
}

TEST(JsonReader, RecordErrorsAreWordedLikeTheReader) {
  // Numbers are quoted by value, not by spelling: `1e2` is reported as `100` and `1.0` as `1`, and
  // both are refused for being floats although they are whole. An array may leave out only the
  // trailing optional flag, so two elements pass while one or four fail. An unknown field is
  // skipped together with all it contains.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"a","count":1})", "ok"},
      {R"(["a",1])", "ok"},
      {R"(["a",1,true])", "ok"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 3 elements"},
      {R"(["a",1,true,4])", "invalid length 4, expected struct Pair with 3 elements"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name`"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1`, expected u64"},
      {R"({"name":"a","count":1e2})", "invalid type: floating point `100`, expected u64"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","count":"1"})", "invalid type: a string, expected u64"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string"},
      {R"("x")", "invalid type: a string, expected struct Pair"},
      {R"({"name":"a","count":1,"other":[1,{"deep":null}]})", "ok"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(pair_error(text), expected) << text;
}

TEST(JsonReader, IntegerRanges) {
  EXPECT_EQ(*read_u64(*parse("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(read_u64(*parse("18446744073709551616")));  // beyond u64: a float, refused
  EXPECT_EQ(*read_u32(*parse("4294967295")), UINT32_MAX);
  // One past the u32 maximum is still a valid integer for the parser, so the narrower reader
  // refuses it by value instead of wrapping it to 0.
  EXPECT_EQ(read_u32(*parse("4294967296")).error().render(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*read_i64(*parse("-9223372036854775808")), INT64_MIN);
  // One past INT64_MAX still fits u64, so the text parses and it is read_i64 that must refuse it.
  EXPECT_FALSE(read_i64(*parse("9223372036854775808")));
}

TEST(JsonReader, DocumentSyntax) {
  EXPECT_TRUE(parse(" {\"a\":1} \t\r\n"));
  // The reader never quotes the document: it may hold a password.
  EXPECT_EQ(
      parse("{\"a\":\"secret\"} x").error().render(),
      "parse error at line 1, column 16: syntax error while parsing value - invalid literal; expected end of input");
  // A second document after the first is an error, while trailing whitespace, as above, is not.
  EXPECT_FALSE(parse("{\"a\":1}{}"));
  EXPECT_FALSE(parse(""));
  EXPECT_FALSE(parse("\"\xff\""));  // invalid UTF-8 in a string
  // A byte order mark is an error unless the caller passes Bom::skip.
  EXPECT_EQ(parse("\xEF\xBB\xBF{}").error().render(), "expected value at line 1 column 1");
  EXPECT_TRUE(parse("\xEF\xBB\xBF{}", Bom::skip));
  // 128 nested arrays are the deepest accepted. Both 129 and 200 give the same error, so going far
  // past the limit behaves like going one past it.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
  EXPECT_EQ(parse(std::string(129, '[') + std::string(129, ']')).error().render(), "recursion limit exceeded");
  EXPECT_EQ(parse(std::string(200, '[') + std::string(200, ']')).error().render(), "recursion limit exceeded");
}

TEST(JsonReader, KeepsDuplicateKeysInDocumentOrder) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  // Object is a sequence of pairs, not a map, so entries are reached by position. Keeping both `b`
  // entries is what lets a record report a duplicate field.
  const Object& o = *v->object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[2].first, "b");
}

// The events of a value, alike for the reader's values and nlohmann's SAX parser, which keeps duplicate keys too:
// "u1" (unsigned), "i-1" (signed), "f1.5", "s:text", "k:key", "[", "]", "{", "}", one per line.
std::string shape(const Value& v) {
  // One overload for each alternative of the value, as std::visit requires. Containers call shape
  // again for their items, so nesting shows in the order of the lines. The text must match
  // ShapeOfEvents letter for letter, so a change to one needs the same change in the other.
  struct Shape {
    std::string operator()(Null) const { return "null\n"; }
    std::string operator()(bool b) const { return fmt::format("{}\n", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("i{}\n", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("u{}\n", u); }
    // fmt writes the shortest digits that read back as the same double, so equal text on both
    // sides means equal values, not merely close ones.
    std::string operator()(Float f) const { return fmt::format("f{}\n", f.value); }
    std::string operator()(const std::string& s) const { return "s:" + s + "\n"; }
    std::string operator()(const Array& a) const {
      std::string out = "[\n";
      for (const Value& item : a) out += shape(item);
      return out + "]\n";
    }
    std::string operator()(const Object& o) const {
      std::string out = "{\n";
      // Members are written in stored order without merging keys, so a lost duplicate or a changed
      // order shows up as a difference.
      for (const auto& [key, item] : o) out += "k:" + key + "\n" + shape(item);
      return out + "}\n";
    }
  };
  return std::visit(Shape{}, v.data);
}
// Gathers nlohmann's parse events without building a value, since a built object would keep only
// one entry per key. Returning true lets the parser go on; false from parse_error makes sax_parse
// report failure.
struct ShapeOfEvents : nlohmann::json_sax<Sorted> {
  bool null() override { return add("null"); }
  bool boolean(bool b) override { return add(fmt::format("{}", b)); }
  bool number_integer(number_integer_t i) override { return add(fmt::format("i{}", i)); }
  bool number_unsigned(number_unsigned_t u) override { return add(fmt::format("u{}", u)); }
  bool number_float(number_float_t f, const string_t&) override { return add(fmt::format("f{}", f)); }
  bool string(string_t& s) override { return add("s:" + s); }
  // JSON text has no binary values, so this event does not arise here; the base class demands the
  // override.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& k) override { return add("k:" + k); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  bool add(const std::string& event) {
    out += event + "\n";
    return true;
  }
  std::string out;
};

// The reader takes exactly the documents nlohmann's parser takes, into the same values.
void expect_read_like_nlohmann(const std::string& text) {
  // The two parsers differ on purpose-made extremes: nlohmann skips a full byte order mark and has
  // no nesting limit. Documents with either do not belong in this comparison and are tested in
  // DocumentSyntax.
  const auto ours = parse(text);
  ShapeOfEvents theirs;
  // Runs the second parser inside the assertion, which also fills `theirs`. A mismatch leaves only
  // this helper, so the caller goes on to its next document.
  ASSERT_EQ(ours.has_value(), Sorted::sax_parse(text, &theirs)) << testing::PrintToString(text);
  // A refused document may have produced events before its error, so the events are compared only
  // when both sides accept.
  if (ours) {
    EXPECT_EQ(shape(*ours), theirs.out) << testing::PrintToString(text);
  }
}

TEST(JsonReader, ReadsWhatNlohmannReads) {
  // Valid and broken forms stand side by side: numbers around the u64 and i64 limits, surrogate
  // pairs whole and halved, and UTF-8 at the edges of its ranges, such as U+10FFFF and the
  // sequence just past it. The last two give their length because a plain C string would end at
  // the zero byte.
  const std::string cases[] = {"0",
                               "-0",
                               "1",
                               "-1",
                               "01",
                               "-",
                               "1.",
                               ".5",
                               "1.5",
                               "-1.5e3",
                               "1E+2",
                               "1e-2",
                               "1e",
                               "1e+",
                               "2.5E-400",
                               "1e400",
                               "18446744073709551615",
                               "18446744073709551616",
                               "-9223372036854775808",
                               "-9223372036854775809",
                               "true",
                               "tru",
                               "truex",
                               "false",
                               "null",
                               "nul",
                               "[]",
                               "[ ]",
                               "[1,]",
                               "[,1]",
                               "[1 2]",
                               "{}",
                               "{ }",
                               R"({"a":1,})",
                               R"({"a" 1})",
                               R"({a:1})",
                               R"({"a":})",
                               R"({"a":1 "b":2})",
                               R"({"":[{},[]]})",
                               "\"\"",
                               "\"plain\"",
                               R"("\"\\\/\b\f\n\r\t")",
                               R"("\x")",
                               R"("\u00e9\u20AC\u0000")",
                               R"("\u12")",
                               R"("\u12G4")",
                               R"("\ud83d\ude00")",
                               R"("\ud83d")",
                               R"("\ud83d\u0041")",
                               R"("\ude00")",
                               R"("\ud83dx")",
                               "\"a\x01\"",
                               "\"\x7f\"",
                               "\"\xc3\xa9\"",
                               "\"\xc0\xaf\"",
                               "\"\xc2\"",
                               "\"\xe0\x9f\x80\"",
                               "\"\xe0\xa0\x80\"",
                               "\"\xed\x9f\xbf\"",
                               "\"\xed\xa0\x80\"",
                               "\"\xf0\x8f\xbf\xbf\"",
                               "\"\xf0\x90\x80\x80\"",
                               "\"\xf4\x8f\xbf\xbf\"",
                               "\"\xf4\x90\x80\x80\"",
                               "\"\xf5\x80\x80\x80\"",
                               "\"\x80\"",
                               "\"unterminated",
                               " \t\r\n[1] \n",
                               "[1]\x0b",
                               "\xEF\xBB[1]",
                               std::string("[\0]", 3),
                               std::string("\"\0\"", 3)};
  for (const std::string& text : cases) expect_read_like_nlohmann(text);

  // Documents damaged at random, a byte at a time, from a fixed seed.
  const std::string seeds[] = {
      R"({"files":[{"path":"a/b","size":12,"sha256":"9f","exec":true,"chunks":[{"h":"ab","s":1,"z":-2}]}]})",
      R"([1.5e-3,"\u00e9\ud83d\ude00",null,false,{"k":[[]],"":"x"}])", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""};
  const std::string bytes = "\"\\{}[]:,-.eE+0123456789unltfa \x01\x7f\x80\xbf\xc2\xe0\xed\xf0\xf4\xff";
  // The standard fixes the output of mt19937, and plain remainders are used instead of a library
  // distribution, so a failing document comes up again on every platform.
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Works on a fresh copy, so damage does not pile up from round to round; each document is one
    // to three edits away from a seed.
    std::string text = seeds[random() % std::size(seeds)];
    for (int edits = 1 + random() % 3; edits > 0; --edits) {
      const std::size_t at = random() % text.size();
      const char byte = bytes[random() % bytes.size()];
      switch (random() % 3) {
        case 0:
          text[at] = byte;
          break;
        case 1:
          text.insert(at, 1, byte);
          break;
        default:
          text.erase(at, 1);
          break;
      }
      // The next edit takes a remainder by text.size(), which must therefore not be zero.
      if (text.empty()) text = "x";
    }
    expect_read_like_nlohmann(text);
  }
}

TEST(JsonWriter, DeclaredOrderAndSortedKeys) {
  Ordered ordered;
  ordered["z"] = 1;
  ordered["a"] = "é";
  EXPECT_EQ(to_text(ordered), R"({"z":1,"a":"é"})");
  Sorted sorted;
  sorted["z"] = 1;
  // The byte \xff is not valid UTF-8. The writer puts U+FFFD, the bytes EF BF BD, in its place
  // rather than failing.
  sorted["a"] = std::string("\xff");
  EXPECT_EQ(to_text(sorted), "{\"a\":\"\xEF\xBF\xBD\",\"z\":1}");
}

TEST(JsonWriter, AppendedStringsAreTheBytesOfAStringValue) {
  const std::string cases[] = {"",        "plain/path.pak",     " ~",   "say \"hi\"", "back\\slash", "tab\there",
                               "\x1f",    std::string(1, '\0'), "\x7f", "é/файл",     "\xff bad",    "\xc3",
                               "a\u2028b"};
  for (const std::string& text : cases) {
    // Starting from "[" shows that append_string adds to the text already there instead of
    // replacing it. The expected bytes come from to_text, so both ways of writing a string must
    // escape and replace alike.
    std::string out = "[";
    append_string(out, text);
    EXPECT_EQ(out, "[" + to_text(Sorted(text))) << text;
  }
}

TEST(JsonStream, HandsOverTheElementsOnItsPathAndLeavesTheContainerEmpty) {
  std::vector<std::string> taken;
  // Builds a callback that notes its tag, the key and the kind of value. The tag is a view kept by
  // the callback, so it must refer to text that outlives the parse, as the literals below do.
  auto record = [&](std::string_view tag) {
    return
        [&taken, tag](std::string key, Value v) { taken.push_back(fmt::format("{}:{}={}", tag, key, v.describe())); };
  };
  // The first path reaches `inner` inside any element of `list`, the second the elements of `list`
  // itself. So 1 and {"x":2} are handed over before the map that held them. Array elements arrive
  // with an empty key, hence "inner:=".
  const Stream streams[] = {{{"list", kAnyElement, "inner"}, record("inner")}, {{"list"}, record("list")}};
  auto v =
      parse(R"({"list":[{"inner":[1,{"x":2}],"y":3},[{"inner":[4]}],5],"inner":[6],"other":{"list":[7]}})", streams);
  ASSERT_TRUE(v) << v.error().render();
  // Inner elements come first, as each finishes; a positional element and elements elsewhere stay in the value.
  EXPECT_EQ(taken, (std::vector<std::string>{"inner:=integer `1`", "inner:=a map", "list:=a map", "list:=a sequence",
                                             "list:=integer `5`"}));
  const Object& root = *v->object();
  // The streamed `list` keeps its place as an empty array, so the positions of the members after
  // it do not shift.
  EXPECT_TRUE(root[0].second.array()->empty());
  EXPECT_EQ(root[1].second.array()->size(), 1u);
  EXPECT_EQ(root[2].second.object()->at(0).second.array()->size(), 1u);

  taken.clear();
  // An empty path means the root itself. Its members arrive with their keys, and a repeated key is
  // handed over each time.
  const Stream members[] = {{{}, record("root")}};
  ASSERT_TRUE(parse(R"({"a":1,"a":[2]})", members));
  EXPECT_EQ(taken, (std::vector<std::string>{"root:a=integer `1`", "root:a=a sequence"}));
  // Streaming does not relax the syntax check: text after the root's end is still an error, here
  // the `x` in column 7.
  EXPECT_EQ(
      parse(R"([1,2] x)", members).error().render(),
      "parse error at line 1, column 7: syntax error while parsing value - invalid literal; expected end of input");
}

}  // namespace
}  // namespace cv::json
