/*
 * Holds the text helpers and the error wrappers to their exact output, byte for byte. Tables of
 * input and expected text drive the duration and quoting tests, while the error test stacks
 * wrappers and checks that message, kind and errno survive them.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

using namespace std::chrono;
using nolvo::base::FormatDuration;
using nolvo::base::Quote;

// From one second up, the units add up (90s is 1m30s); below it a single unit takes a fraction, so
// 1s / 30 = 33333333ns prints as 33.333333ms.
TEST(FormatDuration, CompactUnits) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {duration_cast<nanoseconds>(seconds(1)) / 30, "33.333333ms"},
      {250ms, "250ms"},
      {1s, "1s"},
      {5s, "5s"},
      {32s, "32s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {hours(2) + minutes(3) + 4500ms, "2h3m4.5s"},
      {-5s, "-5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Printable UTF-8 passes through unchanged. Invisible characters become escapes by code point,
// with eight digits above FFFF, and a byte that is not valid UTF-8 is escaped by its own value.
TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"h\xC3\xA9llo \xE2\x9C\x93", "\"h\xC3\xA9llo \xE2\x9C\x93\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"\xE2\x80\x8B", "\"\\u200b\""},
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},
      {"  ", "\"  \""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, TruncateTrimHex) {
  // The limit counts the text kept and not the dots, so the result may be longer than the limit.
  EXPECT_EQ(nolvo::base::Truncate("abcdef", 3), "abc...");
  EXPECT_EQ(nolvo::base::Truncate("abc", 3), "abc");
  EXPECT_EQ(nolvo::base::TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(nolvo::base::TrimSpace("\xE3\x80\x80wide\xC2\xA0"), "wide");
  EXPECT_EQ(nolvo::base::TrimSpace("   "), "");
  // The explicit length is needed because the text starts with a NUL byte.
  EXPECT_EQ(nolvo::base::HexSpaced(std::string("\x00\xab\x10", 3)), "00 ab 10");
}

TEST(Error, WrapKeepsKindAndErrno) {
  using namespace nolvo::base;
  static const ErrorKind kRejected{"rejected"};
  Error base(kRejected);
  // The first argument supplies the kind and the format supplies the whole message, which is why
  // base is passed twice.
  Error wrapped = Wrapf(base, "{} (HTTP {})", base, 401);
  EXPECT_EQ(wrapped.message(), "rejected (HTTP 401)");
  EXPECT_TRUE(Is(wrapped, kRejected));
  Error outer = Wrap(wrapped, "login");
  EXPECT_EQ(outer.message(), "login: rejected (HTTP 401)");
  EXPECT_TRUE(Is(outer, kRejected));
  EXPECT_FALSE(Is(outer, kEndOfStream));
  Error os = Wrap(Error::FromErrno(ENOENT, "open /x"), "config: read /x");
  EXPECT_EQ(os.message(), "config: read /x: open /x: no such file or directory");
  EXPECT_TRUE(Is(os, kNotExist));
  EXPECT_TRUE(IsErrno(os, ENOENT));
  EXPECT_EQ(fmt::format("{}", os), os.message());
}
