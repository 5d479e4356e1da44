// The agent's own log files: agent.log taken over from whoever opened it, and rotated.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "cli/logs.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;

struct TempHome {
  fs::path path;
  TempHome() {
    char tmpl[] = "/tmp/nolvo-logs-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempHome() { fs::remove_all(path); }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs body in a child process whose standard output and error are target (as a detached copy's or launchd's
// are) and returns its exit status.
template <class F>
int InChild(const fs::path& home, const fs::path& target, F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("NOLVO_IOS_HOME", home.c_str(), 1);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) ::_exit(90);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The agent's lines and what reaches its standard error (the capture helper's output, in pieces that cut lines
// anywhere) both land in agent.log; past the limit there are exactly keep + 1 files, and every line kept is whole
// and in order.
TEST(AgentLog, TakenOverFromStandardErrorAndRotated) {
  TempHome home;
  const int kLines = 800;
  const int status = InChild(home.path, home.path / "agent.log", [&] {
    auto holder = nolvo::cli::TakeOverAgentLog(nolvo::system::RotationLimits{8192, 2});
    if (!holder || !*holder) return 91;
    // Turn about: an agent line, then a helper line in two pieces.
    for (int i = 0; i < kLines; ++i) {
      nolvo::base::Logf("main", "line {}", i);
      const std::string out = "2027-01-01T00:00:00Z [sim-video] frame " + std::to_string(i) + "\n";
      if (::write(STDERR_FILENO, out.data(), 17) < 0 || ::write(STDERR_FILENO, out.data() + 17, out.size() - 17) < 0)
        return 92;
    }
    // The copier may lag the agent's own lines by the whole pipe: once it has drained, the agent's lines come last.
    holder->reset();
    for (int i = kLines; i < kLines + 50; ++i) nolvo::base::Logf("main", "line {}", i);
    nolvo::base::Logf("main", "after the holder");
    return 0;
  });
  ASSERT_EQ(status, 0);

  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(home.path)) (void)e, ++files;
  EXPECT_EQ(files, 3u);
  const std::regex agent_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[main\] line (\d+))");
  const std::regex helper_line(R"(2027-01-01T00:00:00Z \[sim-video\] frame (\d+))");
  std::map<std::string, int> next;
  std::string last;
  for (const char* name : {"agent.log.2", "agent.log.1", "agent.log"}) {
    const std::string text = Slurp(home.path / name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    EXPECT_LE(text.size(), 8192u + 200) << name;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      std::string who;
      if (std::regex_match(line, m, agent_line)) {
        who = "agent";
      } else if (std::regex_match(line, m, helper_line)) {
        who = "helper";
      } else {
        last = line;
        continue;
      }
      const int seq = std::stoi(m[1]);
      if (next.count(who)) {
        EXPECT_EQ(seq, next[who]) << who << " in " << name;
      }
      next[who] = seq + 1;
    }
  }
  EXPECT_EQ(next["agent"], kLines + 50);
  EXPECT_EQ(next["helper"], kLines);
  EXPECT_TRUE(last.ends_with("[main] after the holder")) << last;
}

// Standard error that is not the home's agent.log (a terminal, a pipe, another file) is left as it is.
TEST(AgentLog, LeavesOtherStandardErrorAlone) {
  TempHome home;
  const int status = InChild(home.path, home.path / "other.log", [] {
    auto holder = nolvo::cli::TakeOverAgentLog(nolvo::system::RotationLimits{8192, 2});
    return holder && !*holder ? 0 : 91;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(home.path / "agent.log"));
}

TEST(AgentLog, LimitsFromConfigAndFlags) {
  nolvo::config::Config cfg;
  cfg.LogMaxSize = "1MiB";
  cfg.LogKeep = "5";
  struct Case {
    const char* flag_size;
    const char* flag_keep;
    std::int64_t max;
    int keep;
  } cases[] = {{"", "", 1 << 20, 5}, {"64KiB", "0", 64 << 10, 0}, {"tiny", "-2", 10 << 20, 3}};
  for (const auto& c : cases) {
    auto l = nolvo::cli::LogLimits(cfg, c.flag_size, c.flag_keep);
    EXPECT_EQ(l.max_bytes, c.max) << c.flag_size;
    EXPECT_EQ(l.keep, c.keep) << c.flag_keep;
  }
  nolvo::config::Config none;
  auto d = nolvo::cli::LogLimits(none, "", "");
  EXPECT_EQ(d.max_bytes, 10 << 20);
  EXPECT_EQ(d.keep, 3);
}

}  // namespace
