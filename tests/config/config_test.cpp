/*
 * Tests how agent settings turn into text and back, and how they are kept on disk. The
 * ConfigFormat tests work on strings alone: single values first, then whole files through Encode
 * and Decode. The HomeDir tests give each case a fresh directory under /tmp and point
 * NOLVO_IOS_HOME at it, so Load, Save, Clear and Path act there and not on a real home. They check
 * file modes, replacement of the file, error texts and the environment key's precedence over the
 * stored one.
 */
#include "config/config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "env_guard.h"

using nolvo::config::Config;
using nolvo::config::Decode;
using nolvo::config::DecodeValue;
using nolvo::config::Encode;
using nolvo::config::EncodeValue;

namespace {

class HomeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nolvo-config-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Neither "home" nor "sub" exists yet, so a first Save has to create both levels; a test later
    // checks the mode of each.
    home_ = root_ + "/home/sub";
    env_.Set("NOLVO_IOS_HOME", home_);
    env_.Set("NOLVO_ORG_KEY", std::nullopt);
  }
  void TearDown() override {
    // A test that stops early may leave the directory at 0500, and a user other than root could
    // not delete the entries inside it.
    chmod(home_.c_str(), 0700);
    std::system(("rm -rf " + root_).c_str());
  }
  // A file that cannot be opened reads as an empty string, not as a failure.
  std::string Read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Creates home_ itself, not the parent of p, and replaces what the file held.
  void Write(const std::string& p, const std::string& text) {
    nolvo::config::MkdirAll(home_);
    std::ofstream(p) << text;
  }
  nolvo::testing::EnvGuard env_;
  std::string root_, home_;
};

// The zeroed struct makes a path that cannot be examined report 0, which fails a comparison with
// 0600 or 0700. The mask drops the file type bits.
mode_t Mode(const std::string& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

// Quotes appear for an empty value, a space at either end, a double quote, a line break, a control
// byte or invalid UTF-8. A tab, a colon, " #" or a backslash alone stays plain; once quoted, a
// backslash is doubled.
TEST(ConfigFormat, ValueEncodingTable) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"", "\"\""},
      {"nlv_abc", "nlv_abc"},
      {"wss://h:8443/a:b", "wss://h:8443/a:b"},
      {"C:\\path #x", "C:\\path #x"},
      {"a\tb", "a\tb"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"nlv_key ", "\"nlv_key \""},
      {" lead", "\" lead\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"two\nlines", "\"two\\nlines\""},
      {"back\\slash\n", "\"back\\\\slash\\n\""},
      {std::string("ctl\x01\x7f\r", 6), "\"ctl\\x01\\x7f\\r\""},
      {"bad\xff\"", "\"bad\\xff\\\"\""},
      {"\"", "\"\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeValue(c.value), c.written) << c.value;
    EXPECT_EQ(DecodeValue(c.written), c.value) << c.written;
  }
}

TEST(ConfigFormat, DecodeRules) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"\"\\x41\\u00e9\\U0001F600\\101\"", "A\xC3\xA9\xF0\x9F\x98\x80" "A"},
      {"\"\\a\\b\\f\\v\\t\"", "\a\b\f\v\t"},
      {"\"bad \\q escape\"", "\"bad \\q escape\""},
      {"\"inner\"quote\"", "\"inner\"quote\""},
      {"\"\\400\"", "\"\\400\""},
      {"\"\\uD800\"", "\"\\uD800\""},
      {"\"\\x4\"", "\"\\x4\""},
      {"\"\\'\"", "\"\\'\""},
      {"\"", "\""},
      {"\"trailing\\\"", "\"trailing\\\""},
      {"plain\\n", "plain\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeValue(c.raw), c.want) << c.raw;
}

TEST(ConfigFormat, FileRoundTripAndParse) {
  // The values are positional, so they depend on the order of Config's fields. The last two are
  // empty and leave no line in the text, unlike the empty wda_bundle_id, which is written as "".
  Config c{"nlv_key ", "wss://gw.example:8443/v1/join?x=1", "/a b/WDA.xctestrun", "farm-", "", "\"DE\"", "bin\\x",
           "/c/DerivedData-nolvo-device/Build/Products/WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun", "", ""};
  std::string text = Encode(c);
  EXPECT_EQ(text,
            "# nolvo-ios agent config (chmod 0600). Managed by `nolvo-ios login`.\n"
            "org_key: \"nlv_key \"\n"
            "gateway_url: wss://gw.example:8443/v1/join?x=1\n"
            "wda_xctestrun: /a b/WDA.xctestrun\n"
            "device_name_prefix: farm-\n"
            "wda_bundle_id: \"\"\n"
            "device_country: \"\\\"DE\\\"\"\n"
            "sim_video: bin\\x\n"
            "wda_device_xctestrun: /c/DerivedData-nolvo-device/Build/Products/"
            "WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun\n");
  EXPECT_EQ(Decode(text), c);
  // Keys added later are written only when set, after the others, so a file without them reads as before.
  c.WDADeviceXCTestRun.clear();
  c.LogKeep = "5";
  text = Encode(c);
  // With the device path cleared its line disappears, so log_keep directly follows sim_video.
  EXPECT_TRUE(text.ends_with("sim_video: bin\\x\nlog_keep: 5\n")) << text;
  EXPECT_EQ(Decode(text), c);

  // CRLF, comments, stray lines, duplicate keys (last wins), unknown and case-different keys, empty values.
  std::string hand =
      "# comment\r\n"
      "  org_key : nlv_first\r\n"
      "garbage line without colon\r\n"
      "org_key: nlv_second # not a comment\r\n"
      "Gateway_URL: ignored\r\n"
      "unknown: x\r\n"
      "device_country:\r\n"
      "wda_bundle_id: \"\"\r\n"
      "sim_video: \"\\z\"\r\n";
  Config d = Decode(hand);
  EXPECT_EQ(d.OrgKey, "nlv_second # not a comment");
  EXPECT_EQ(d.GatewayURL, "");
  EXPECT_EQ(d.DeviceCountry, "");
  EXPECT_EQ(d.WDABundleID, "");
  // \z is no known escape, so the value keeps its quotes.
  EXPECT_EQ(d.SimVideoBin, "\"\\z\"");
}

TEST_F(HomeDir, MissingFileGivesDefaults) {
  auto c = nolvo::config::Load();
  ASSERT_TRUE(c) << c.error().message();
  // The loaded fields stay at their defaults; the Effective methods supply the fallback values on
  // reading.
  EXPECT_EQ(*c, Config{});
  EXPECT_EQ(c->EffectiveGatewayURL(), nolvo::config::DefaultGatewayURL);
  EXPECT_EQ(std::string(nolvo::config::DefaultGatewayURL).find("wss://"), 0u);
  EXPECT_NE(std::string(nolvo::config::DefaultGatewayURL).find("/v1/providers/personal/join"), std::string::npos);
  EXPECT_EQ(c->EffectiveWDABundleID(), "com.nolvo.WebDriverAgentRunner.xctrunner");
  EXPECT_TRUE(nolvo::config::Clear());  // nothing to remove is success
}

TEST_F(HomeDir, SaveIsAtomicWithOwnerOnlyModes) {
  Config c;
  c.OrgKey = "nlv_one";
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(Mode(home_), 0700u);
  EXPECT_EQ(Mode(root_ + "/home"), 0700u);
  EXPECT_EQ(Mode(home_ + "/config.yaml"), 0600u);
  // No temporary file may remain after a successful save.
  EXPECT_EQ(access((home_ + "/config.yaml.tmp").c_str(), F_OK), -1);

  // An old temporary file with wide permissions is narrowed; hand additions are dropped by the next save.
  Write(home_ + "/config.yaml.tmp", "junk");
  chmod((home_ + "/config.yaml.tmp").c_str(), 0644);
  Write(home_ + "/config.yaml", Read(home_ + "/config.yaml") + "extra: 1\n# mine\n");
  c.OrgKey = "nlv_two";
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(Mode(home_ + "/config.yaml"), 0600u);
  std::string text = Read(home_ + "/config.yaml");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(nolvo::config::Load()->OrgKey, "nlv_two");

  ASSERT_TRUE(nolvo::config::Clear());
  EXPECT_EQ(access((home_ + "/config.yaml").c_str(), F_OK), -1);
}

TEST_F(HomeDir, FailedSaveLeavesOldFile) {
  // Root would pass the 0500 check below, so each branch makes the write fail in its own way.
  if (geteuid() == 0) {
    // Root ignores directory permissions; block the temporary name with a directory instead.
    Config c;
    c.OrgKey = "nlv_old";
    ASSERT_TRUE(c.Save());
    mkdir((home_ + "/config.yaml.tmp").c_str(), 0700);
    c.OrgKey = "nlv_new";
    auto st = c.Save();
    ASSERT_FALSE(st);
    // rfind with position 0 matches only at the start, leaving the system's reason after the colon
    // open.
    EXPECT_EQ(st.error().message().rfind("config: write " + home_ + "/config.yaml.tmp: ", 0), 0u)
        << st.error().message();
    EXPECT_EQ(nolvo::config::Load()->OrgKey, "nlv_old");
    rmdir((home_ + "/config.yaml.tmp").c_str());
    return;
  }
  Config c;
  c.OrgKey = "nlv_old";
  ASSERT_TRUE(c.Save());
  // 0500 still allows reading and entering the directory but not creating files in it.
  chmod(home_.c_str(), 0500);
  c.OrgKey = "nlv_new";
  auto st = c.Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("config: write ", 0), 0u);
  chmod(home_.c_str(), 0700);
  EXPECT_EQ(nolvo::config::Load()->OrgKey, "nlv_old");
}

TEST_F(HomeDir, UnreadableAndRelativeHome) {
  // A directory where the file should be is a read error, not a missing file.
  nolvo::config::MkdirAll(home_ + "/config.yaml");
  auto c = nolvo::config::Load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind("config: read " + home_ + "/config.yaml: ", 0), 0u) << c.error().message();
  std::system(("rm -rf " + home_ + "/config.yaml").c_str());

  // The working directory belongs to the whole process. The checks made after moving are EXPECTs,
  // which do not leave the test, so the return below is reached before TearDown deletes root_.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  env_.Set("NOLVO_IOS_HOME", "rel/home");
  EXPECT_EQ(*nolvo::config::Path(), "rel/home/config.yaml");
  Config k;
  k.OrgKey = "nlv_rel";
  EXPECT_TRUE(k.Save());
  EXPECT_EQ(access((root_ + "/rel/home/config.yaml").c_str(), F_OK), 0);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(HomeDir, EffectiveOrgKeyFromEnvironment) {
  Config c;
  c.OrgKey = "nlv_stored";
  // A blank variable counts as unset, so the stored key is used; otherwise the variable wins, with
  // its surrounding whitespace trimmed.
  env_.Set("NOLVO_ORG_KEY", "   ");
  EXPECT_EQ(c.EffectiveOrgKey(), "nlv_stored");
  env_.Set("NOLVO_ORG_KEY", " nlv_env\t");
  EXPECT_EQ(c.EffectiveOrgKey(), "nlv_env");
  env_.Set("NOLVO_ORG_KEY", std::nullopt);
  // The prefix is case-sensitive and needs at least one character after it.
  EXPECT_FALSE(nolvo::config::ValidKeyShape("nlv_"));
  EXPECT_FALSE(nolvo::config::ValidKeyShape("NLV_abc"));
  EXPECT_TRUE(nolvo::config::ValidKeyShape("nlv_a"));
}
