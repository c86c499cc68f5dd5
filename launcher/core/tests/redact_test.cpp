/*
 * Checks the two filters that keep personal paths and server addresses out of text. scrub puts ~
 * for the home directory, and mask puts short names or <ip> for addresses. Both follow the
 * environment at the time of each call, so a test sets a variable for a scope and calls the filter
 * inside it.
 */
#include "redact.hpp"

#include <gtest/gtest.h>

#include "env.hpp"
#include "testkit.hpp"

namespace cv::redact {
namespace {

using testkit::ClearedSetting;
using testkit::ScopedEnv;

TEST(Scrub, ReplacesHomeAndItsSlashedForm) {
  ScopedEnv home("HOME", "C:\\Users\\ann");
  EXPECT_EQ(scrub("at C:\\Users\\ann\\x and C:/Users/ann/y"), "at ~\\x and ~/y");
}

// The match ignores path borders, so "/home/anna" becomes "~a". A home of three characters is left
// alone and one of four is replaced. A bad byte in HOME is matched as U+FFFD, the form it has in
// text already turned into UTF-8.
TEST(Scrub, PlainSubstringAndShortHomes) {
  {
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(scrub("/home/anna/x /home/ann"), "~a/x ~");
  }
  {
    ScopedEnv home("HOME", "/ab");
    EXPECT_EQ(scrub("/ab/x"), "/ab/x");
  }
  {
    ScopedEnv home("HOME", "/tmp");
    EXPECT_EQ(scrub("/tmp/x"), "~/x");
  }
  {
    ScopedEnv home("HOME", "/home/\xff");
    EXPECT_EQ(scrub("/home/\xEF\xBF\xBD/x"), "~/x");
  }
}

TEST(Mask, Table) {
  ClearedSetting urls("LOG_URLS");
  const std::string mirror(kMirrorHost), origin(kOriginHost);
  const std::pair<std::string, std::string> cases[] = {
      {"GET https://" + mirror + ":8093/moltrix/channels.json", "GET mirror/moltrix/channels.json"},
      {"POST https://" + origin + ":8092/auth/login", "POST api/auth/login"},
      {"https://" + mirror + ":8092/report", "relay-api/report"},
      {"https://" + origin + ":8093/x", "origin/x"},
      {"relay " + mirror, "relay relay"},
      {"host 10.0.0.5:8093 failed", "host <ip>:8093 failed"},
      {"local 127.0.0.1:8093 ok", "local 127.0.0.1:8093 ok"},
      {"run 1.2.3.4.5 stays", "run 1.2.3.4.5 stays"},
      {"run 1234.1.1.1 stays", "run 1234.1.1.1 stays"},
      {"version 1.3.2", "version 1.3.2"},
      {"x10.0.0.5", "x<ip>"},
      {"a.10.0.0.5", "a.10.0.0.5"},
      {"at 10.0.0.5. Then", "at <ip>. Then"},
      {"end 8.8.8.8", "end <ip>"},
      {"1.2.3.4", "<ip>"},
      {"1.2.3.", "1.2.3."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask(in), out) << in;
}

TEST(Mask, OnlyExactlyOneTurnsMaskingOff) {
  const std::string text = "https://" + std::string(kMirrorHost) + ":8093 10.1.1.1";
  // Values that merely look like yes keep the masking on, so a mistyped setting does not reveal
  // addresses.
  for (const char* value : {"true", "01", " 1"}) {
    ScopedEnv set("MOLTRIX_LOG_URLS", value);
    EXPECT_EQ(mask(text), "mirror <ip>") << value;
  }
  ScopedEnv on("MOLTRIX_LOG_URLS", "1");
  EXPECT_EQ(mask(text), text);
}

}  // namespace
}  // namespace cv::redact
