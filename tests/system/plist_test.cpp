/*
 * Checks that OpenStep, XML and binary property lists turn into Json values, and pins the error
 * texts for broken input. OpenStep text goes straight to ParseOpenStepPlist, while the XML and
 * binary documents go through ParsePlist and libplist. Format detection, which looks at how a
 * document begins, is tested by itself. Each table row is parsed afresh and no state passes
 * between cases.
 */
#include "system/plist.h"

#include <plist/plist.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "system/openstep_plist.h"
#include "test_util.h"

namespace nolvo::system {
namespace {

using base::Json;

TEST(OpenStepPlistTest, Values) {
  struct Case {
    const char* text;
    Json want;
  };
  const std::vector<Case> cases = {
      {"{ a = b; }", Json{{"a", "b"}}},
      {"{ a = b }", Json{{"a", "b"}}},  // the last ';' may be left out
      {"{}", Json::object()},
      {"( )", Json::array()},
      {"( a, b, )", Json::array({"a", "b"})},
      {"( ( ), { } )", Json::array({Json::array(), Json::object()})},
      {"file:///a/b.app/", Json("file:///a/b.app/")},
      {"com.example-1_$x", Json("com.example-1_$x")},
      {R"("a \"q\" \\ \n\t end")", Json("a \"q\" \\ \n\t end")},
      {R"('single "quoted"')", Json("single \"quoted\"")},
      {R"("\101\12")", Json("A\n")},
      {R"("caf\U00e9")", Json("caf\xC3\xA9")},
      {R"("\UD83D\UDE00")", Json("\xF0\x9F\x98\x80")},
      {"\"raw \xC3\xA9 utf8\"", Json("raw \xC3\xA9 utf8")},
      {"// comment\n{ /* inline */ k = v; // tail\n }", Json{{"k", "v"}}},
      {"{ k = v; k = w; }", Json{{"k", "w"}}},
      {"{ shorthand; }", Json{{"shorthand", "shorthand"}}},
      {"{ \"quoted key\" = ( 1, \"2\" ); }", Json{{"quoted key", Json::array({"1", "2"})}}},
      {"<0fbd 7A>", Json::binary({0x0f, 0xbd, 0x7a})},
      {"<>", Json::binary({})},
  };
  for (const auto& c : cases) {
    auto got = ParseOpenStepPlist(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(OpenStepPlistTest, Errors) {
  struct Case {
    std::string text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "openstep plist: empty property list at line 1"},
      {"  // only a comment\n", "openstep plist: empty property list at line 2"},
      {"{ a = \"open", "openstep plist: unterminated string starting at line 1"},
      {"{ a = b c = d; }", "openstep plist: expected ';' or '}', found character \"c\" at line 1"},
      {"{ a b }", "openstep plist: expected '=' after key \"a\", found character \"b\" at line 1"},
      {"{ a = b;\n", "openstep plist: unterminated dictionary starting at line 1"},
      {"( a b )", "openstep plist: expected ',' or ')', found character \"b\" at line 1"},
      {"(\n a,\n", "openstep plist: unterminated array starting at line 1"},
      {"{ a = b; } x", "openstep plist: unexpected character \"x\" after the top-level value at line 1"},
      {"<0fb>", "openstep plist: odd number of hex digits in data at line 1"},
      {"<0g>", "openstep plist: unexpected character \"g\" in data at line 1"},
      {"/* never closed", "openstep plist: unterminated comment starting at line 1"},
      {"{ a = ; }", "openstep plist: unexpected character \";\" at line 1"},
      {"\n\n{ = b; }", "openstep plist: unexpected character \"=\" at line 3"},
      {std::string(300, '('), "openstep plist: nesting too deep at line 1"},
  };
  for (const auto& c : cases) {
    auto got = ParseOpenStepPlist(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

TEST(PlistTest, FormatDetection) {
  EXPECT_EQ(DetectPlistFormat("bplist00\x01"), PlistFormat::Binary);
  EXPECT_EQ(DetectPlistFormat("<?xml version=\"1.0\"?>"), PlistFormat::XML);
  // Leading white space is skipped before the decision, and so is the UTF-8 byte order mark in the
  // next case.
  EXPECT_EQ(DetectPlistFormat("\n  <plist version=\"1.0\">"), PlistFormat::XML);
  EXPECT_EQ(DetectPlistFormat("\xEF\xBB\xBF<!DOCTYPE plist>"), PlistFormat::XML);
  EXPECT_EQ(DetectPlistFormat("{ a = b; }"), PlistFormat::OpenStep);
  // OpenStep data also begins with '<', so that character alone does not make a document XML.
  EXPECT_EQ(DetectPlistFormat("<0fbd>"), PlistFormat::OpenStep);
  EXPECT_EQ(DetectPlistFormat(""), PlistFormat::OpenStep);
}

TEST(PlistTest, XmlAndBinaryThroughLibplist) {
  auto xml = ParsePlist(testing::Fixture("listapps.xml"));
  ASSERT_TRUE(xml) << xml.error().message();
  EXPECT_EQ((*xml)["com.example.xml"]["CFBundleName"], "XML App");
  // XML types survive as a number and a boolean, unlike OpenStep values, which arrive as strings.
  EXPECT_EQ((*xml)["com.example.xml"]["CFBundleVersion"], 42);
  EXPECT_EQ((*xml)["com.example.xml"]["Enabled"], true);

  // The same document in binary form.
  plist_t doc = nullptr;
  std::string text = testing::Fixture("listapps.xml");
  plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &doc);
  ASSERT_NE(doc, nullptr);
  plist_t data = plist_new_data("\x01\x02", 2);
  // The dictionary takes ownership of the data node, so freeing doc below frees it too.
  plist_dict_set_item(plist_dict_get_item(doc, "com.example.xml"), "Blob", data);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(doc, &bin, &len);
  plist_free(doc);
  ASSERT_NE(bin, nullptr);
  // Copied with its length, because the binary form contains NUL bytes. The buffer is separate
  // from doc, which is why doc could be freed earlier.
  std::string bytes(bin, len);
  std::free(bin);
  auto got = ParsePlist(bytes);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["com.example.xml"]["CFBundleIdentifier"], "com.example.xml");
  EXPECT_EQ((*got)["com.example.xml"]["Blob"], Json::binary({1, 2}));
  EXPECT_EQ((*got)["com.apple.mobilesafari"]["ApplicationType"], "System");

  auto bad_xml = ParsePlist("<?xml version=\"1.0\"?><plist><dict><key>a</key>");
  ASSERT_FALSE(bad_xml);
  EXPECT_EQ(bad_xml.error().message(), "plist: invalid XML property list");
  // The header is enough to pick the binary parser, which then finds no valid content behind it.
  auto bad_bin = ParsePlist("bplist00garbage");
  ASSERT_FALSE(bad_bin);
  EXPECT_EQ(bad_bin.error().message(), "plist: invalid binary property list");
}

// libplist keeps a raw NUL inside an XML string and asserts when the string is fetched as a C string, which
// aborted the whole process; the value now ends at the NUL (libplist keeps nothing reliable after it).
TEST(PlistTest, XmlStringWithNulByte) {
  // The length of 90 is passed because the text holds NUL bytes; without it the string would end
  // at the first one.
  const std::string doc("<plist><dict><key>k</key><string>a\0b</string><key>e</key><string>\0</string></dict></plist>",
                        90);
  auto got = ParsePlist(doc);
  ASSERT_TRUE(got) << got.error().message();
  // "a", NUL, "b" comes out as "a", and a string of just a NUL comes out empty, with its key kept.
  EXPECT_EQ(*got, (Json{{"k", "a"}, {"e", ""}}));
}

}  // namespace
}  // namespace nolvo::system
