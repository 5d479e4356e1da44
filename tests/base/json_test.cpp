/*
 * Pins down where JsonFields is lenient and where it is strict. The calls chain on one reader,
 * each given a variable that the caller has preset, and Finish tells at the end whether a value
 * had the wrong type. Keys match without regard to case, though an exact match wins.
 */
#include "base/json.h"

#include <gtest/gtest.h>

using nolvo::base::Json;
using nolvo::base::JsonFields;
using nolvo::base::ParseJson;

TEST(JsonFields, LenientDecode) {
  auto j = ParseJson(R"({"SessionId":"s1","width":720,"Fps":30,"flag":true,"extra":1,"raw":{"a":[1]},"nul":null,
                       "name":null})");
  ASSERT_TRUE(j);
  std::string session, name = "keep", missing = "keep";
  std::int64_t width = 0, fps = 0, absent = 7;
  bool flag = false;
  std::optional<Json> raw, nul, none;
  std::optional<std::string> optName;
  auto st = JsonFields(*j)
                .Str("sessionId", session)
                .Int("WIDTH", width)
                .Int("fps", fps)
                .Int("absent", absent)
                .Bool("flag", flag)
                .Raw("raw", raw)
                .Raw("nul", nul)
                .Raw("none", none)
                .Str("name", name)
                .Str("missing", missing)
                .OptStr("name", optName)
                .Finish();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(session, "s1");
  EXPECT_EQ(width, 720);
  EXPECT_EQ(fps, 30);
  EXPECT_EQ(absent, 7);
  EXPECT_TRUE(flag);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->dump(), R"({"a":[1]})");
  // Raw tells null from absent: a null member gives a filled optional holding a JSON null, an
  // absent key leaves the optional empty.
  ASSERT_TRUE(nul);
  EXPECT_TRUE(nul->is_null());
  EXPECT_FALSE(none);
  EXPECT_EQ(name, "keep");  // null leaves the value alone
  EXPECT_EQ(missing, "keep");
  EXPECT_FALSE(optName);
}

TEST(JsonFields, ExactKeyWinsOverFoldedAndMismatchIsAnError) {
  auto j = ParseJson(R"({"ID":"upper","id":"exact"})");
  std::string id;
  ASSERT_TRUE(JsonFields(*j).Str("id", id).Finish());
  EXPECT_EQ(id, "exact");

  struct Case {
    const char* text;
  } bad[] = {{R"({"n":"x"})"}, {R"({"n":1.5})"}, {R"({"n":3.0})"}, {R"({"n":1e3})"}, {R"({"n":true})"},
             {R"([1])"}, {R"("s")"}};
  // 3.0 and 1e3 are whole in value but written as floats, so Int refuses them as it does 1.5. The
  // last two texts are not objects at all, which Finish reports as well.
  for (const auto& c : bad) {
    std::int64_t n = 0;
    auto v = ParseJson(c.text);
    ASSERT_TRUE(v);
    EXPECT_FALSE(JsonFields(*v).Int("n", n).Finish()) << c.text;
  }
  // A null document passes as an object without fields, unlike the array and the string above.
  EXPECT_TRUE(JsonFields(Json()).Finish());
  EXPECT_FALSE(ParseJson("{").has_value());
}
