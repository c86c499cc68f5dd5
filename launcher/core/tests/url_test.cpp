#include "url.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace cv {
namespace {

struct Parts {
  std::string scheme, host;
  std::optional<std::uint16_t> port;
  bool credentials = false;
};

TEST(Url, PartsOfAnAbsoluteUrl) {
  const std::pair<std::string, Parts> cases[] = {
      {"https://moltrix.example/legal", {"https", "moltrix.example", 443}},
      {"HTTPS://MOLTRIX.example:443/a", {"https", "MOLTRIX.example", 443}},
      {"http://localhost:8080/", {"http", "localhost", 8080}},
      {"https://h:080/", {"https", "h", 80}},
      {"https://h:/x", {"https", "h", 443}},
      {"https://[::1]:9", {"https", "[::1]", 9}},
      {"ws://h", {"ws", "h", 80}},
      {"wss://h", {"wss", "h", 443}},
      {"ftp://h", {"ftp", "h", 21}},
      {"gopher://h", {"gopher", "h", std::nullopt}},
      {"gopher://h:70", {"gopher", "h", 70}},
      {"file:///etc/passwd", {"file", "", std::nullopt}},
      // Numbers that name the loopback address in other spellings.
      {"https://127.1/", {"https", "127.0.0.1", 443}},
      {"https://0x7f.1/", {"https", "127.0.0.1", 443}},
      // Percent-encoded hosts are decoded; international names are not converted.
      {"https://moltrix%2eexample/", {"https", "moltrix.example", 443}},
      {"https://xn--e1afmkfd.example/", {"https", "xn--e1afmkfd.example", 443}},
      {"https://новости.example/", {"https", "новости.example", 443}},
      {"https://moltrix.example./", {"https", "moltrix.example.", 443}},
      // What stands before "@" is user information, not the host.
      {"https://moltrix.example@evil.example/", {"https", "evil.example", 443, true}},
      {"https://moltrix.example:443@evil.example/", {"https", "evil.example", 443, true}},
      {"https://moltrix.example%2F@evil.example/", {"https", "evil.example", 443, true}},
      {"https://evil.example\\@moltrix.example/", {"https", "moltrix.example", 443, true}},
      {"https://:@h/", {"https", "h", 443, true}},
      {"https://@h/", {"https", "h", 443, false}},
      {"https://evil.example#@moltrix.example", {"https", "evil.example", 443}},
      {"https://evil.example?@moltrix.example/", {"https", "evil.example", 443}},
  };
  for (const auto& [text, expected] : cases) {
    const auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->scheme(), expected.scheme) << text;
    EXPECT_EQ(url->host(), expected.host) << text;
    EXPECT_EQ(url->port(), expected.port) << text;
    EXPECT_EQ(url->has_credentials(), expected.credentials) << text;
    EXPECT_EQ(url->origin(), (Origin{expected.scheme, expected.host, expected.port})) << text;
  }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
  const std::string cases[] = {"",
                               "not a url",
                               "news/today",
                               "/news",
                               "//evil.example/x",
                               " https://h/",
                               "https://h /",
                               "https://a.b\\x",
                               "https://h:65536/",
                               "javascript:alert(1)",
                               std::string("\0https://h/", 11)};
  for (const auto& text : cases) EXPECT_FALSE(Url::parse(text)) << text;
}

TEST(Url, NormalFormIsWhatGetsOpened) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h", "https://h/"},
      {"HTTPS://H:443/a", "https://H:443/a"},
      {"https://h/a/../../b", "https://h/b"},
      {"https://h/a/%2e%2e/b", "https://h/a/%2e%2e/b"},
      {"https://moltrix%2eexample/x", "https://moltrix.example/x"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://evil.example#@moltrix.example", "https://evil.example/#@moltrix.example"},
      {std::string("https://h/a\0b", 13), "https://h/a"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Url::parse(text).value().text(), expected) << text;
}

TEST(Url, ResolvesReferencesAgainstTheBase) {
  const auto base = Url::parse("https://h:8080/dir/x?q#f").value();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/news?from=launcher", "https://h:8080/news?from=launcher"},
      {"/../../etc", "https://h:8080/etc"},
      {"/a/./b/../c", "https://h:8080/a/c"},
      {"/a%2f..%2fb", "https://h:8080/a%2f..%2fb"},
      {"/@evil.example", "https://h:8080/@evil.example"},
      {"//evil.example/x", "https://evil.example/x"},
      {"https://other/x", "https://other/x"},
      {"https://h /", std::nullopt},
  };
  for (const auto& [reference, expected] : cases) {
    const auto resolved = base.resolve(reference);
    EXPECT_EQ(resolved ? resolved->text() : std::nullopt, expected) << reference;
  }
  EXPECT_EQ(base.text(), "https://h:8080/dir/x?q#f");
}

TEST(Origin, SameSchemeHostAndPort) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"https://moltrix.example/a", "https://MOLTRIX.example:443/b?c", true},
      {"http://localhost", "http://localhost:80/", true},
      {"https://moltrix.example", "http://moltrix.example", false},
      {"https://moltrix.example", "https://moltrix.example:8443", false},
      {"https://moltrix.example", "https://moltrix.example.", false},
      {"https://moltrix.example", "https://moltrix.example.evil.example", false},
      {"https://moltrix.example", "wss://moltrix.example", false},
      {"gopher://h", "gopher://h:70", false},
  };
  for (const auto& [a, b, same] : cases)
    EXPECT_EQ(Url::parse(a).value().origin() == Url::parse(b).value().origin(), same) << a << " " << b;
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a~b_c-d.e", "a~b_c-d.e"},
      {"AZaz09", "AZaz09"},
      {"a b/c?d#e", "a%20b%2Fc%3Fd%23e"},
      {"%41", "%2541"},
      {"..", ".."},
      {"ü", "%C3%BC"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(percent_encode(bytes), expected) << bytes;
}

TEST(PercentDecode, DecodesWellFormedEscapesAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a%20b%2Fc", "a b/c"},
      {"%c3%BC", "ü"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%zz%41", "%zzA"},
      {"%2541", "%41"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(percent_decode(text), expected) << text;
  EXPECT_EQ(percent_decode(percent_encode("a b/ü%")), "a b/ü%");
}

TEST(JoinSegments, EachSegmentStaysOneSegmentBeneathTheBase) {
  using Segments = std::vector<std::string_view>;
  const std::tuple<std::string, Segments, std::string> cases[] = {
      {"https://h:8093", {"chunks", "0a", "0a1b.zst"}, "https://h:8093/chunks/0a/0a1b.zst"},
      {"https://h:8093/m///", {"news.json"}, "https://h:8093/m/news.json"},
      {"https://h", {"a/b", "c"}, "https://h/a%2Fb/c"},
      {"https://h", {"..", "x"}, "https://h/%2E%2E/x"},
      {"https://h", {".", "x"}, "https://h/%2E/x"},
      {"https://h", {"...", "a..b", ".x"}, "https://h/.../a..b/.x"},
      {"https://h", {"../..", "x"}, "https://h/..%2F../x"},
      {"https://h", {"100%", "%2e"}, "https://h/100%25/%252e"},
      {"https://h", {"a b?c#d"}, "https://h/a%20b%3Fc%23d"},
      {"https://h", {}, "https://h"},
  };
  for (const auto& [base, segments, expected] : cases) EXPECT_EQ(join_segments(base, segments), expected) << expected;
}

TEST(JoinRelToBaseDir, EncodesEachSegmentBeneathTheBase) {
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"https://h:8093", "news/a.png", "https://h:8093/news/a.png"},
      {"https://h:8093//", "news/a.png", "https://h:8093/news/a.png"},
      {"https://h", "a b/c?d#e.png", "https://h/a%20b/c%3Fd%23e.png"},
      {"https://h", "%41.png", "https://h/%2541.png"},
      {"https://h", "%2e%2e/x.png", "https://h/%252e%252e/x.png"},
      {"https://h", "новость.webp", "https://h/%D0%BD%D0%BE%D0%B2%D0%BE%D1%81%D1%82%D1%8C.webp"},
      {"https://h", "a~b_c-d.e", "https://h/a~b_c-d.e"},
      {"anything", "x", "anything/x"},
      {"https://h", "", std::nullopt},
      {"https://h", "/abs.png", std::nullopt},
      {"https://h", "https://other/x.png", std::nullopt},
      {"https://h", "news/../x.png", std::nullopt},
      {"https://h", "..", std::nullopt},
      {"https://h", "news//x.png", std::nullopt},
      {"https://h", "news\\x.png", std::nullopt},
      {"https://h", "news/x.png\n", std::nullopt},
  };
  for (const auto& [base, rel, expected] : cases) EXPECT_EQ(join_rel_to_base_dir(base, rel), expected) << rel;
}

}  // namespace
}  // namespace cv
