/*
 * Checks two JSON readers of opposite strictness, and the JSON written for the front end.
 * parse_news gives up the whole document for one bad item. LiveInfo::parse drops the bad part,
 * keeps the rest, and fails only when the text is not a single object. The last test pins the
 * exact text that notes_json and live_info_json produce.
 */
#include "news.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

// Folds success and failure into one string, so that a table can expect either: "[{}]" gives "1
// items", and a rejected text gives its error message.
std::string news_outcome(std::string_view text) {
  auto items = parse_news(text);
  return items ? fmt::format("{} items", items->size()) : items.error().render();
}

TEST(NewsReader, ReadsObjectAndPositionalItems) {
  // Three shapes of an item: an object, whose unknown key is ignored however deep its value; an
  // array, which fills the fields in order and may stop early; and an object of nulls, which leave
  // the fields at their defaults.
  auto items = parse_news(R"([
    {"id":"n1","slug":"spring","kind":"event","tag":"Событие","tagEn":"Event","date":"1 мая","dateIso":"2025-05-01",
     "title":"Весна","titleEn":"Spring","text":"т","textEn":"t","body":["a","b"],"bodyEn":["A"],
     "relatedVersion":"1.2","url":"https://x","image":"news/spring.png","startsIso":"2025-05-01T10:00:00Z",
     "unknown":{"deep":[1,2]}},
    ["n2","slug2"],
    {"body":null,"title":null}
  ])");
  ASSERT_TRUE(items) << items.error().render();
  ASSERT_EQ(items->size(), 3u);
  const NewsItem& first = (*items)[0];
  EXPECT_EQ(first.titleEn, "Spring");
  EXPECT_EQ(first.body, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first.bodyEn, (std::vector<std::string>{"A"}));
  EXPECT_EQ(first.image, "news/spring.png");
  EXPECT_EQ(first.startsIso, "2025-05-01T10:00:00Z");
  EXPECT_EQ((*items)[1].id, "n2");
  EXPECT_EQ((*items)[1].slug, "slug2");
  EXPECT_EQ((*items)[2], NewsItem{});
}

TEST(NewsReader, OneBadItemRejectsTheDocument) {
  // An empty object is a valid item, but a repeated key is an error, unlike in the live reader.
  // The array of 18 is refused for its length, one more than the 17 fields, although its integers
  // are also of the wrong type.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "0 items"},
      {R"([{}])", "1 items"},
      {R"([{"id":"a"},{"title":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"body":"one paragraph"}])", "invalid type: a string, expected a sequence"},
      {R"([{"body":["a",1]}])", "invalid type: integer `1`, expected a string"},
      {R"([{"title":"a","title":"b"}])", "duplicate field `title`"},
      {R"(["item"])", "invalid type: a string, expected struct NewsItem"},
      {R"([[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18]])",
       "invalid length 18, expected struct NewsItem with 17 elements"},
      {R"({"items":[]})", "invalid type: a map, expected a sequence"},
  };
  for (const auto& [text, outcome] : cases) EXPECT_EQ(news_outcome(text), outcome) << text;
  // Text after the array and empty text must both fail, with the wording left open.
  EXPECT_FALSE(parse_news("[] x"));
  EXPECT_FALSE(parse_news(""));
}

TEST(LiveReader, OnlyANonObjectDocumentGivesNothing) {
  // The list includes two objects in a row and an object left unclosed: neither is one complete
  // document.
  for (const char* text : {"[]", "null", "", "{} {}", "{", "\"live\""}) EXPECT_FALSE(LiveInfo::parse(text)) << text;
  EXPECT_EQ(LiveInfo::parse("{}"), LiveInfo{});
  // Unknown keys and surrounding white space are accepted, and leave the defaults in place.
  EXPECT_EQ(LiveInfo::parse(" {\"other\": 1}\n"), LiveInfo{});
}

TEST(LiveReader, MaintenanceIsAbsentWhenEmptyOrMalformed) {
  // One filled time is enough for a maintenance to exist, while two empty or null ones mean none.
  // The array form needs to fit the two fields, so three entries give nothing. A repeated key is
  // allowed and the last one counts, hence "b".
  const std::pair<const char*, std::optional<Maintenance>> cases[] = {
      {R"({"maintenance":{}})", std::nullopt},
      {R"({"maintenance":{"startsIso":"","untilIso":""}})", std::nullopt},
      {R"({"maintenance":{"startsIso":null,"untilIso":null}})", std::nullopt},
      {R"({"maintenance":{"untilIso":"2025-06-01T12:00:00Z"}})", Maintenance{"", "2025-06-01T12:00:00Z"}},
      {R"({"maintenance":["a","b"]})", Maintenance{"a", "b"}},
      {R"({"maintenance":["a","b","c"]})", std::nullopt},
      {R"({"maintenance":{"startsIso":5}})", std::nullopt},
      {R"({"maintenance":{"startsIso":"a","startsIso":"b"}})", Maintenance{"b", ""}},
      {R"({"maintenance":"soon"})", std::nullopt},
      {R"({"maintenance":null})", std::nullopt},
  };
  for (const auto& [text, maintenance] : cases) {
    auto live = LiveInfo::parse(text);
    // A malformed maintenance must not fail the document, so a result is required even in the rows
    // that expect none.
    ASSERT_TRUE(live) << text;
    EXPECT_EQ(live->maintenance, maintenance) << text;
  }
  // A bad maintenance spoils nothing else.
  auto live = LiveInfo::parse(R"({"maintenance":"soon","seasons":[{"id":"s1"}],"events":[{"id":"e1"}]})");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->seasons.size(), 1u);
  EXPECT_EQ(live->events.size(), 1u);
}

TEST(LiveReader, ABadLookIsLeftOutAlone) {
  // A number has to be an unsigned 32-bit integer written as one. 4294967296 is 2^32, one above
  // the largest, and 1e1 is refused for its form although it equals ten.
  for (const char* bad : {R"(-1)", "1.5", R"("3")", "4294967296", "1e1"}) {
    // Doubled braces stand for single ones in the format string, and the lone {} takes the bad
    // value, as in {"id":"b","number":-1}.
    const std::string text = fmt::format(R"({{"seasons":[{{"id":"a"}},{{"id":"b","number":{}}},{{"id":"c"}}]}})", bad);
    auto live = LiveInfo::parse(text);
    ASSERT_TRUE(live) << text;
    ASSERT_EQ(live->seasons.size(), 2u) << text;
    EXPECT_EQ(live->seasons[0].id, "a");
    EXPECT_EQ(live->seasons[1].id, "c");
  }
  // A null field falls back to its default and the look stays, but a value of the wrong type drops
  // that look. Items that are no look at all are dropped one by one, so the mixed list keeps just
  // "ok". The array of 13 has one entry more than a look has fields.
  const std::pair<const char*, std::size_t> counts[] = {
      {R"({"events":[{"snow":null}]})", 1},
      {R"({"events":[{"snow":"yes"}]})", 0},
      {R"({"events":["e1", 5, null, {"id":"ok"}]})", 1},
      {R"({"events":[[1,2,3,4,5,6,7,8,9,10,11,12,13]]})", 0},
      {R"({"events":{"id":"e1"}})", 0},
      {R"({"events":[{"bot":["x"]}]})", 0},
  };
  for (const auto& [text, count] : counts) EXPECT_EQ(LiveInfo::parse(text)->events.size(), count) << text;
}

TEST(LiveReader, ReadsEveryFieldAndTheLastOfRepeatedKeys) {
  // The second "seasons" replaces the first outright and is not appended to it, so only s4
  // remains. The event is given by position, with a value for each of the twelve fields.
  auto live = LiveInfo::parse(R"({
    "seasons":[{"id":"s3","number":3,"name":"Зима","nameEn":"Winter","text":"т","textEn":"t",
                "startsIso":"2025-12-01T00:00:00Z","endsIso":"","theme":"ice","theme":"frost","bot":"rx",
                "snow":true,"newsId":"n1"}],
    "events":[["e1",0,"Имя","Name","","","a","b","dusk","bolt",false,"n2"]],
    "seasons":[{"id":"s4"}]
  })");
  ASSERT_TRUE(live);
  ASSERT_EQ(live->seasons.size(), 1u);
  EXPECT_EQ(live->seasons[0].id, "s4");
  ASSERT_EQ(live->events.size(), 1u);
  EXPECT_EQ(live->events[0], (LiveLook{"e1", 0, "Имя", "Name", "", "", "a", "b", "dusk", "bolt", false, "n2"}));

  // The season with two themes was overwritten in the document above, so the repeated key is
  // checked here on one that survives. 4294967295 is 2^32 - 1, the largest number accepted.
  auto themed = LiveInfo::parse(R"({"seasons":[{"id":"s","number":4294967295,"theme":"ice","theme":"frost"}]})");
  ASSERT_TRUE(themed);
  EXPECT_EQ(themed->seasons[0].theme, "frost");
  EXPECT_EQ(themed->seasons[0].number, 4294967295u);
}

TEST(FrontEndForms, SortedMembersAndDefaults) {
  // Members come out in alphabetical order. An empty url is left out, whereas an empty item list
  // is still written as [].
  EXPECT_EQ(json::to_text(notes_json(Notes{"1.2", {"new: a", "fix: b"}, ""})),
            R"({"items":["new: a","fix: b"],"version":"1.2"})");
  EXPECT_EQ(json::to_text(notes_json(Notes{"1.2", {}, "https://n"})),
            R"({"items":[],"url":"https://n","version":"1.2"})");
  LiveInfo live;
  // A default look shows that each field is written even when empty, in contrast to the url of the
  // notes.
  live.seasons.push_back(LiveLook{});
  EXPECT_EQ(json::to_text(live_info_json(live)),
            R"({"events":[],"maintenance":null,"seasons":[{"bot":"","endsIso":"","id":"","name":"","nameEn":"",)"
            R"("newsId":"","number":0,"snow":false,"startsIso":"","text":"","textEn":"","theme":""}]})");
  // Once a maintenance exists, both its times are written, the empty one as "". Without one, the
  // member is null, as above.
  live.maintenance = Maintenance{"", "2025-01-01T00:00:00Z"};
  EXPECT_EQ(json::to_text(live_info_json(live)["maintenance"]),
            R"({"startsIso":"","untilIso":"2025-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace cv
