#include "json.hpp"

#include <gtest/gtest.h>

namespace cv::json {
namespace {

struct Pair {
  std::string name;
  std::uint64_t count;
  bool flag;
};

[[nodiscard]] Result<Pair> read_pair(const Value& v) {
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

std::string pair_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return v.error().render();
  auto p = read_pair(*v);
  return p ? "ok" : p.error().render();
}

TEST(JsonReader, RecordErrorsAreWordedLikeTheReader) {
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
  EXPECT_EQ(read_u32(*parse("4294967296")).error().render(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*read_i64(*parse("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(read_i64(*parse("9223372036854775808")));
}

TEST(JsonReader, DocumentSyntax) {
  EXPECT_TRUE(parse(" {\"a\":1} \t\r\n"));
  // The reader never quotes the document: it may hold a password.
  EXPECT_EQ(
      parse("{\"a\":\"secret\"} x").error().render(),
      "parse error at line 1, column 16: syntax error while parsing value - invalid literal; expected end of input");
  EXPECT_FALSE(parse("{\"a\":1}{}"));
  EXPECT_FALSE(parse(""));
  EXPECT_FALSE(parse("\"\xff\""));  // invalid UTF-8 in a string
  EXPECT_EQ(parse("\xEF\xBB\xBF{}").error().render(), "expected value at line 1 column 1");
  EXPECT_TRUE(parse("\xEF\xBB\xBF{}", Bom::skip));
  EXPECT_EQ(parse(std::string(200, '[') + std::string(200, ']')).error().render(), "recursion limit exceeded");
}

TEST(JsonReader, KeepsDuplicateKeysInDocumentOrder) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  const Object& o = *v->object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[2].first, "b");
}

TEST(JsonWriter, DeclaredOrderAndSortedKeys) {
  Ordered ordered;
  ordered["z"] = 1;
  ordered["a"] = "é";
  EXPECT_EQ(to_text(ordered), R"({"z":1,"a":"é"})");
  Sorted sorted;
  sorted["z"] = 1;
  sorted["a"] = std::string("\xff");
  EXPECT_EQ(to_text(sorted), "{\"a\":\"\xEF\xBF\xBD\",\"z\":1}");
}

TEST(JsonStream, HandsOverTheElementsOnItsPathAndLeavesTheContainerEmpty) {
  std::vector<std::string> taken;
  auto record = [&](std::string_view tag) {
    return
        [&taken, tag](std::string key, Value v) { taken.push_back(fmt::format("{}:{}={}", tag, key, v.describe())); };
  };
  const Stream streams[] = {{{"list", kAnyElement, "inner"}, record("inner")}, {{"list"}, record("list")}};
  auto v =
      parse(R"({"list":[{"inner":[1,{"x":2}],"y":3},[{"inner":[4]}],5],"inner":[6],"other":{"list":[7]}})", streams);
  ASSERT_TRUE(v) << v.error().render();
  // Inner elements come first, as each finishes; a positional element and elements elsewhere stay in the value.
  EXPECT_EQ(taken, (std::vector<std::string>{"inner:=integer `1`", "inner:=a map", "list:=a map", "list:=a sequence",
                                             "list:=integer `5`"}));
  const Object& root = *v->object();
  EXPECT_TRUE(root[0].second.array()->empty());
  EXPECT_EQ(root[1].second.array()->size(), 1u);
  EXPECT_EQ(root[2].second.object()->at(0).second.array()->size(), 1u);

  taken.clear();
  const Stream members[] = {{{}, record("root")}};
  ASSERT_TRUE(parse(R"({"a":1,"a":[2]})", members));
  EXPECT_EQ(taken, (std::vector<std::string>{"root:a=integer `1`", "root:a=a sequence"}));
  EXPECT_EQ(
      parse(R"([1,2] x)", members).error().render(),
      "parse error at line 1, column 7: syntax error while parsing value - invalid literal; expected end of input");
}

}  // namespace
}  // namespace cv::json
