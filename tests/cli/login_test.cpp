// login, logout and whoami against a local HTTP server standing in for the gateway's API.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/account.h"
#include "config/config.h"
#include "run_binary.h"

namespace {

// Serves /v1/devices from its own thread. A test sets the reply with Answer, runs the program, and
// then reads what the request carried; both sides go through the same mutex.
class Gateway {
 public:
  Gateway() {
    // Binding before the thread starts makes the port known at once. It does not change
    // afterwards, so port() can read it without the lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get("/v1/devices", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      ++requests_;
      auth_ = req.get_header_value("Authorization");
      agent_ = req.get_header_value("User-Agent");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // listen_after_bind blocks until the server is stopped, hence the thread. It starts in the
    // constructor body, when all members, the later-declared mutex among them, are ready. The loop
    // after it holds the constructor back until the server runs, so a request or a stop cannot
    // come too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Gateway() {
    // The stop has to come before the join, because the thread ends only when listening does.
    server_.stop();
    thread_.join();
  }
  // Sets the next answers and forgets what earlier requests brought.
  void Answer(int status, std::string body) {
    // One lock covers the reply and the reset, so a request sees either the old state or the new
    // one, not a mix.
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
    requests_ = 0;
    auth_.clear();
    agent_.clear();
  }
  int Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::string Auth() {
    std::lock_guard lk(mu_);
    return auth_;
  }
  std::string Agent() {
    std::lock_guard lk(mu_);
    return agent_;
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;  // guards status_, body_, requests_, auth_, agent_
  int status_ = 200;
  int requests_ = 0;
  std::string body_ = "{}";
  std::string auth_, agent_;
};

// Gives the program a fresh home per test and reads back the configuration file it writes there.
// Tests change env_ between runs to add or remove the environment key.
class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so it needs a modifiable array and
    // not a string literal.
    char tmpl[] = "/tmp/nolvo-login-XXXXXX";
    root_ = mkdtemp(tmpl);
    env_ = {{"HOME", root_}, {"NOLVO_IOS_HOME", root_ + "/home"}};
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }
  RunResult Run(const std::vector<std::string>& args) { return RunBinary(NolvoBinary(), args, env_); }
  // A missing file reads as an empty string, which is how the tests see that nothing was saved.
  std::string ConfigText() {
    std::ifstream f(root_ + "/home/config.yaml");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string root_;
  std::map<std::string, std::string> env_;
};

}  // namespace

TEST_F(Account, LoginOutcomesAgainstTheGateway) {
  Gateway gw;
  // The join path is there to be dropped: login has to turn ws into http and ask /v1/devices on
  // the same host and port.
  std::string url = "ws://127.0.0.1:" + std::to_string(gw.port()) + "/v1/providers/personal/join";
  std::string host = "127.0.0.1:" + std::to_string(gw.port());
  // "used" wins over the list: 3 is reported although devices has two entries. Without it the
  // entries are counted, under either spelling of the name, and a body with neither, or one that
  // cannot be decoded, still verifies the key but shows no count. A 401 or 403 saves nothing,
  // while a 500 saves with a warning and exits with 0. Despite its name, err_prefix is compared as
  // the whole text.
  struct Case {
    int status;
    std::string body;
    int exit;
    std::string out;
    std::string err_prefix;
    bool saved;
  } cases[] = {
      {200, R"({"used":3,"devices":[1,2]})", 0, "Logged in — key verified (gateway " + host + ", 3 device(s) visible).\n",
       "", true},
      {200, R"({"devices":[]})", 0, "Logged in — key verified (gateway " + host + ", 0 device(s) visible).\n", "", true},
      {200, R"({"Devices":[{},{}]})", 0, "Logged in — key verified (gateway " + host + ", 2 device(s) visible).\n", "",
       true},
      {200, "{}", 0, "Logged in — key verified (gateway " + host + ").\n", "", true},
      {200, "not json", 0, "Logged in — key verified (gateway " + host + ").\n", "", true},
      // 400,000 nested arrays inside the 1 MiB cap: undecodable, not a crash.
      {200, R"({"used":1,"x":)" + std::string(400000, '[') + std::string(400000, ']') + "}", 0,
       "Logged in — key verified (gateway " + host + ").\n", "", true},
      {401, "", 1, "", "nolvo-ios: key rejected by " + host + " — check the org API key (nothing was saved)\n", false},
      {403, "", 1, "", "nolvo-ios: key rejected by " + host + " — check the org API key (nothing was saved)\n", false},
      {500, "", 0, "",
       "WARNING: could not verify the key against " + host + ": unexpected HTTP 500 from http://" + host +
           "\nKey saved UNVERIFIED — check connectivity, then `nolvo-ios doctor`.\n",
       true},
  };
  for (const auto& c : cases) {
    // Without this a configuration saved by an earlier row would make the "nothing was saved" rows
    // fail.
    std::system(("rm -rf " + root_ + "/home").c_str());
    gw.Answer(c.status, c.body);
    auto r = Run({"login", "--key", "  nlv_secretkey123 ", "--gateway", url, "--country", " NL "});
    EXPECT_EQ(r.status, c.exit) << c.status << " " << c.body;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err_prefix);
    // Exactly one request per login: the 500 is not retried.
    EXPECT_EQ(gw.Requests(), 1);
    EXPECT_EQ(gw.Auth(), "Bearer nlv_secretkey123");
    EXPECT_EQ(gw.Agent(), "nolvo-ios/v0.2.0");
    std::string text = ConfigText();
    if (c.saved) {
      // The line break in the searched text pins the end of the value, so leftover spaces from the
      // command line would fail.
      EXPECT_NE(text.find("org_key: nlv_secretkey123\n"), std::string::npos) << text;
      EXPECT_NE(text.find("gateway_url: " + url + "\n"), std::string::npos);
      EXPECT_NE(text.find("device_country: NL\n"), std::string::npos);
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

TEST_F(Account, UnverifiableGatewaysStillSave) {
  // Nothing listens on this port.
  int port;
  {
    // Binding finds a free port, and the end of the block destroys the server and releases it
    // again.
    httplib::Server s;
    port = s.bind_to_any_port("127.0.0.1");
  }
  auto down = Run({"login", "--key", "nlv_k1", "--gateway", "ws://127.0.0.1:" + std::to_string(port) + "/j"});
  EXPECT_EQ(down.status, 0);
  // Compares just the beginning, because the cause that follows the URL is worded by the system.
  EXPECT_EQ(down.err.rfind("WARNING: could not verify the key against 127.0.0.1:" + std::to_string(port) +
                               ": Get \"http://127.0.0.1:" + std::to_string(port) + "/v1/devices\": ",
                           0),
            0u)
      << down.err;
  EXPECT_NE(ConfigText().find("org_key: nlv_k1"), std::string::npos);

  // A gateway URL that cannot be used gets its own warning, but the key is still saved and the
  // status is 0.
  auto scheme = Run({"login", "--key", "nlv_k2", "--gateway", "ftp://x/y"});
  EXPECT_EQ(scheme.status, 0);
  EXPECT_EQ(scheme.err,
            "WARNING: could not verify the key — unusable gateway URL \"ftp://x/y\": unsupported gateway scheme \"ftp\"\n"
            "Key saved UNVERIFIED; fix the gateway (--gateway / config) and re-run `nolvo-ios login`.\n");
  EXPECT_NE(ConfigText().find("org_key: nlv_k2"), std::string::npos);

  // With --no-verify the made-up host is not contacted. The key appears by its first eight
  // characters, "nlv_offl".
  auto nover = Run({"login", "--key", "nlv_offline_key", "--no-verify", "--gateway", "wss://gw.example/join"});
  EXPECT_EQ(nover.status, 0);
  EXPECT_EQ(nover.out, "Logged in as nlv_offl\u2026 (gateway wss://gw.example/join) — saved without verification.\n");
}

TEST_F(Account, WhoamiAndLogout) {
  auto none = Run({"whoami"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "Not logged in — run `nolvo-ios login`.\n");

  ASSERT_EQ(Run({"login", "--key", "nlv_0123456789abcdef", "--no-verify", "--wda-xctestrun", "/x.xctestrun"}).status, 0);
  auto who = Run({"whoami"});
  EXPECT_EQ(who.out, std::string("org key: nlv_0123\u2026\n") + "gateway: " + nolvo::config::DefaultGatewayURL +
                         "\nwda xctestrun: /x.xctestrun\nwda bundle id: com.nolvo.WebDriverAgentRunner.xctrunner\n");
  EXPECT_EQ(who.out.find("nlv_0123456789abcdef"), std::string::npos);

  // The environment key takes precedence over the saved one. It has seven characters, too few to
  // be shortened, so it is printed whole.
  env_["NOLVO_ORG_KEY"] = "nlv_env";
  EXPECT_EQ(Run({"whoami"}).out.rfind("org key: nlv_env\n", 0), 0u);
  // Must go before the logout checks; whoami would otherwise keep reporting the environment key.
  env_.erase("NOLVO_ORG_KEY");

  auto out = Run({"logout"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "Logged out.\n");
  // Logging out a second time is not an error and prints the same line.
  EXPECT_EQ(Run({"logout"}).out, "Logged out.\n");
  EXPECT_EQ(Run({"whoami"}).out, "Not logged in — run `nolvo-ios login`.\n");

  // The environment key is used by login too.
  env_["NOLVO_ORG_KEY"] = " nlv_fromenv ";
  EXPECT_EQ(Run({"login", "--no-verify"}).status, 0);
  EXPECT_NE(ConfigText().find("org_key: nlv_fromenv\n"), std::string::npos);
}

TEST(AccountHelpers, GatewayAPIBaseAndHint) {
  using nolvo::cli::gatewayAPIBase;
  struct Case {
    const char* url;
    const char* base;
    const char* host;
    const char* err;
  } cases[] = {
      {"wss://gw.example:8443/v1/providers/personal/join?x=1", "https://gw.example:8443", "gw.example:8443", nullptr},
      {"ws://user:pw@10.0.0.1/join", "http://10.0.0.1", "10.0.0.1", nullptr},
      {"HTTPS://Gw.Example", "https://Gw.Example", "Gw.Example", nullptr},
      {"ws://[::1]:9/x", "http://[::1]:9", "[::1]:9", nullptr},
      {"ws://:8080/join", "http://:8080", ":8080", nullptr},
      {"ftp://x", nullptr, nullptr, "unsupported gateway scheme \"ftp\""},
      {"FTP://x", nullptr, nullptr, "unsupported gateway scheme \"ftp\""},
      {"gw.example/join", nullptr, nullptr, "unsupported gateway scheme \"\""},
      {"wss:///join", nullptr, nullptr, "gateway URL \"wss:///join\" has no host"},
  };
  for (const auto& c : cases) {
    auto r = gatewayAPIBase(c.url);
    if (c.err) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << c.url << " " << r.error().message();
      EXPECT_EQ(r->first, c.base);
      EXPECT_EQ(r->second, c.host);
    }
  }
  // Eight characters are the limit: a key of that length is shown whole, and the ninth is replaced
  // by an ellipsis.
  EXPECT_EQ(nolvo::cli::keyHint("nlv_1234"), "nlv_1234");
  EXPECT_EQ(nolvo::cli::keyHint("nlv_12345"), "nlv_1234\u2026");
}

// The key prompt on a terminal: a key typed before the prompt appears is kept (not flushed), and the prompt's line
// ends with one line break (echo is off, and the terminal adds none of its own).
TEST_F(Account, KeyPromptKeepsTypeAheadAndEndsItsLineOnce) {
  // forkpty gives the child a terminal as its stdin, stdout and stderr; the test types and reads
  // through the master side.
  int master = -1;
  const std::string bin = NolvoBinary();
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("NOLVO_IOS_HOME", (root_ + "/home").c_str(), 1);
    ::unsetenv("NOLVO_ORG_KEY");
    ::execl(bin.c_str(), "nolvo-ios", "login", "--no-verify", "--gateway", "wss://gw.example/join", nullptr);
    ::_exit(127);
  }
  // Typed ahead: in the terminal's input queue before the program has even started.
  const std::string typed = "nlv_typedahead1\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string out;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Fifteen silent seconds end the loop. The program is then still running, gets killed below,
    // and fails the WIFEXITED assertion with its output shown.
    if (::poll(&p, 1, 15000) <= 0) break;  // a program waiting for a key that was flushed away
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  // The kill comes before the wait so that the wait cannot hang. The child has not been reaped at
  // that point, so its pid cannot have passed to another process.
  int status = 0;
  ::kill(pid, SIGKILL);  // no-op when it has ended
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // The terminal turns \n into \r\n on output. A substring is enough here, as the typed key may be
  // echoed before the program switches echo off.
  EXPECT_THAT(out, ::testing::HasSubstr("Org API key (nlv_...): \r\nLogged in as nlv_type\u2026 (gateway "
                                        "wss://gw.example/join) \u2014 saved without verification.\r\n"));
  EXPECT_THAT(ConfigText(), ::testing::HasSubstr("org_key: nlv_typedahead1\n"));
}
