/*
 * Checks how the channel index is read from JSON: which forms are accepted, what lookups then
 * return, and the exact error text for malformed input. Both tests pass literal documents to
 * ChannelIndex::parse, so they need no files or network. The accepted forms are checked through
 * entry() and newest_created(), the refused ones through the rendered error.
 */
#include "channels.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

const std::string kSha(64, 'c');

TEST(ChannelIndex, ObjectAndArrayForms) {
  // An entry may be an object or an array in the order version, size, created, hash. The unknown
  // keys "other" and "x" are ignored.
  auto index = ChannelIndex::parse(
      R"({"other":1,"channels":{"stable":{"macos-universal":{"version":"1","size":5,"created":"2026-01-02",)"
      R"("manifest_sha256":")" +
      kSha + R"(","x":null}},"playtest":{"macos-universal":["2",7,"2026-03-01",")" + kSha +
      R"("],"linux-x86_64":["0",0,"a",""],"linux-x86_64":["3",8,"2026-02-01",""]}}})");
  ASSERT_TRUE(index) << index.error().render();
  EXPECT_EQ(index->entry("playtest", "macos-universal")->size, 7u);
  EXPECT_EQ(index->entry("playtest", "linux-x86_64")->version, "3");  // a repeated map key keeps the last value
  EXPECT_EQ(index->entry("stable", "linux-x86_64"), nullptr);
  // The newest date is taken across all channels. The replaced entry's "a" would sort after any of
  // these dates as text, so it must be gone.
  EXPECT_EQ(index->newest_created(), "2026-03-01");
  // The index itself may also be an array, with the channel map as its one element.
  EXPECT_EQ(*ChannelIndex::parse(R"([{"stable":{}}])"), (ChannelIndex{{{"stable", {}}}}));
  EXPECT_EQ(ChannelIndex::parse(R"({"channels":{"stable":{}}})")->newest_created(), "");
}

TEST(ChannelIndex, ErrorsCarryTheDocumentContext) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "parse channels.json: missing field `channels`"},
      {R"({"channels":{"s":{"p":["1",-1,"c","h"]}}})",
       "parse channels.json: invalid value: integer `-1`, expected u64"},
      {R"({"channels":{"s":{"p":{"version":"1","version":"2"}}}})", "parse channels.json: duplicate field `version`"},
      {R"({"channels":{"s":{"p":["1",1,"c"]}}})",
       "parse channels.json: invalid length 3, expected struct ChannelEntry with 4 elements"},
      {R"({"channels":{"s":{"p":{"version":"1","size":1.5,"created":"c","manifest_sha256":"h"}}}})",
       "parse channels.json: invalid type: floating point `1.5`, expected u64"},
      {R"("x")", "parse channels.json: invalid type: a string, expected struct ChannelIndex"},
      {R"([])", "parse channels.json: invalid length 0, expected struct ChannelIndex with 1 element"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ChannelIndex::parse(text).error().render(), expected) << text;
}

}  // namespace
}  // namespace cv
