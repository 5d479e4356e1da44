#include "proto/json_text.h"

#include <gtest/gtest.h>

using namespace nolvo::proto;

namespace {

TEST(JsonText, UnquoteDecodesEscapesAndRepairsBadText) {
  const struct {
    std::string literal;
    std::string want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                // a surrogate pair is one code point
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},                        // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},                          // lone low surrogate
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},                // high surrogate then a plain escape
      {"\"\xC3\xA9\"", "\xC3\xA9"},                             // UTF-8 passes through
      {"\"a\xFF\xC3\"", "a\xEF\xBF\xBD\xEF\xBF\xBD"},           // each bad byte becomes U+FFFD
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ValidateJsonText(c.literal)) << c.literal;
    EXPECT_EQ(UnquoteJsonString(c.literal), c.want) << c.literal;
  }
}

TEST(JsonText, CompactKeepsStringsIntact) {
  EXPECT_EQ(CompactJsonText(" { \"a b\" : [ 1 ,\n\t2 ] , \"c\\\" d\" : \" x \" } "),
            R"({"a b":[1,2],"c\" d":" x "})");
  EXPECT_EQ(CompactJsonText(R"("\\" )"), R"("\\")");
}

TEST(JsonText, ObjectMembersKeepExactValueText) {
  auto m = ObjectMembersText(R"( {"a" : 1.50 , "b":{"c" : [ ]},"a":"x"} )");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "a");
  EXPECT_EQ((*m)[0].value, "1.50");
  EXPECT_EQ((*m)[1].value, R"({"c" : [ ]})");
  // The last exact duplicate wins; a folded match is used only without an exact one.
  EXPECT_EQ(FindMemberText(*m, "a")->value, R"("x")");
  EXPECT_EQ(FindMemberText(*m, "B")->value, R"({"c" : [ ]})");
  EXPECT_EQ(FindMemberText(*m, "z"), nullptr);
}

TEST(JsonText, ValidatesScalarsAndContainers) {
  const char* valid[] = {"0", "-0", "1.5e-3", "1E+9", "true", "false", "null", R"("")", "[]", "{}",
                         R"([[],{},[{"a":[null]}]])", " \t\r\n1 "};
  for (const char* v : valid) EXPECT_TRUE(ValidateJsonText(v)) << v;
  const char* invalid[] = {"", "+1", ".5", "1.", "0x10", "NaN", "nul", "[", "[1,]", R"({"a"})", R"({"a":})",
                           "{,}", R"("abc)", "1 2", "[1]]", "\"\t\""};
  for (const char* v : invalid) EXPECT_FALSE(ValidateJsonText(v)) << v;
}

}  // namespace
