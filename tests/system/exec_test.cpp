/*
 * Runs real shell children through OSExec and pins exit handling, captured output and exact error
 * texts. Output and Run finish a child in one call, while Start hands back a process that the
 * tests then Wait on or Kill, at times from a second thread, as sinks collect its output. Helpers
 * poll /proc, so a test can wait for a child to reach a state instead of trusting a fixed delay.
 * The last test replaces the system calls with static fakes, whose shared state has to be set
 * again before each case.
 */
#include "system/exec.h"

#include <csignal>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "system/child.h"
#include "system/os_process.h"
#include "test_util.h"

namespace nolvo::system {
namespace {

using namespace std::chrono_literals;
using base::Context;

base::ContextPtr Bg() { return Context::Background(); }

// True once pid no longer names a live process (gone, or a zombie nobody has reaped yet).
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid can be signalled. Failure with EPERM
  // still means that a process exists, so just ESRCH counts as gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // kill also succeeds on a zombie, so the state letter has to come from /proc.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The process may vanish between the two checks. That answers false here, and the next poll gets
  // ESRCH from kill.
  if (!std::getline(stat, line)) return false;
  // The command name sits in parentheses and may itself hold spaces or ')', so the search runs
  // from the right. In "123 (sleep) Z 1" the last ')' is at index 10 and the state letter two
  // further on, at 12.
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// True while pid is stopped by a signal.
bool ProcessStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto paren = line.rfind(')');
  // Uppercase 'T' is a stop by signal; a stop under a tracer shows as lowercase 't' and does not
  // count.
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T';
}

// Returns as soon as cond holds, so the limit costs time only when a test is about to fail. cond
// runs repeatedly and should have no side effects that matter.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, for a condition that became true during the final sleep.
  return cond();
}

TEST(OutputTest, ReturnsStdoutOnlyAndEmptyStdin) {
  OSExec ex;
  // cat copies stdin to stdout, so the call returns promptly with nothing added only if stdin is
  // already at end of file.
  auto out = ex.Output(Bg(), "sh", {"-c", "printf out; printf err >&2; cat"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "out");
}

TEST(OutputTest, FailureTextQuotesStderrCutTo500Bytes) {
  struct Case {
    std::string script;
    std::string want;
  };
  const std::string x500(500, 'x');
  // printf '%0501d' 0 prints 501 zeros, which tr turns into x. 500 bytes are quoted whole, while
  // 501 give the first 500 plus "...". The ": " after the status stays even when stderr was empty.
  std::vector<Case> cases = {
      {"printf boom >&2; exit 3", "sh: exit status 3: boom"},
      {"exit 1", "sh: exit status 1: "},
      {"printf '%0500d' 0 | tr 0 x >&2; exit 1", "sh: exit status 1: " + x500},
      {"printf '%0501d' 0 | tr 0 x >&2; exit 1", "sh: exit status 1: " + x500 + "..."},
      {"printf '%02000d' 0 | tr 0 x >&2; exit 1", "sh: exit status 1: " + x500 + "..."},
      {"kill -TERM $$", "sh: signal: terminated: "},
  };
  OSExec ex;
  for (const auto& c : cases) {
    auto out = ex.Output(Bg(), "sh", {"-c", c.script});
    ASSERT_FALSE(out) << c.script;
    EXPECT_EQ(out.error().message(), c.want) << c.script;
    // Death by a signal counts as kExitError just like a non-zero status, so callers need one
    // check for both.
    EXPECT_TRUE(base::Is(out.error(), kExitError)) << c.script;
  }
}

TEST(OutputTest, RunKeepsStdoutCapturedBeforeTheFailure) {
  OSExec ex;
  // Run hands back both streams beside the error, whereas a failed Output has only the error to
  // give.
  RunResult r = ex.Run(Bg(), "sh", {"-c", "printf partial; printf why >&2; exit 2"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.out, "partial");
  EXPECT_EQ(r.err_text, "why");
  EXPECT_EQ(r.err->message(), "sh: exit status 2: why");
}

TEST(OutputTest, ProgramThatCannotBeStarted) {
  OSExec ex;
  // A name without a slash is searched for in $PATH, and the failed search maps to kNotExist.
  auto missing = ex.Output(Bg(), "nolvo-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "nolvo-no-such-program: exec: \"nolvo-no-such-program\": executable file not found in $PATH: ");
  EXPECT_TRUE(base::Is(missing.error(), base::kNotExist));

  // A name with a slash skips the $PATH search, so the failure comes from executing it and the
  // text says fork/exec.
  auto bad_path = ex.Output(Bg(), "/nonexistent/dir/prog", {"a"});
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(),
            "/nonexistent/dir/prog: fork/exec /nonexistent/dir/prog: no such file or directory: ");

  testing::TempDir dir;
  // Mode 0644 has no execute bit at all, so the exec is denied even when the tests run as root.
  testing::WriteAll(dir / "not-executable", "#!/bin/sh\n", 0644);
  auto denied = ex.Output(Bg(), dir / "not-executable", {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            dir / "not-executable: fork/exec " + dir / "not-executable: permission denied: ");
}

TEST(OutputTest, CancellationKillsTheChildPromptly) {
  OSExec ex;
  {
    // The deadline passes long before the 30 s sleep ends, so the call can return early only by
    // ending the child.
    auto ctx = Context::WithTimeout(Bg(), 100ms);
    auto start = std::chrono::steady_clock::now();
    auto out = ex.Output(ctx, "sleep", {"30"});
    ASSERT_FALSE(out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far below the child's own 30 s
    EXPECT_TRUE(base::Is(out.error(), base::kDeadlineExceeded));
    EXPECT_EQ(out.error().message(), "sleep: context deadline exceeded: ");
  }
  {
    auto ctx = Context::WithCancel(Bg());
    // The lambda takes its own copy of ctx. The jthread joins at the end of the block, so it
    // cannot run on into the next case.
    std::jthread canceller([ctx] {
      std::this_thread::sleep_for(50ms);
      ctx->Cancel();
    });
    // exec turns the shell into sleep under the same pid, so ending that one process also closes
    // stderr. Text written before the cancellation must still be quoted in the error.
    auto out = ex.Output(ctx, "sh", {"-c", "printf started >&2; exec sleep 30"});
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::Is(out.error(), base::kCanceled));
    EXPECT_EQ(out.error().message(), "sh: context canceled: started");
  }
  {
    auto ctx = Context::WithCancel(Bg());
    // Cancelled before the call: touch would leave a file behind, so an empty directory shows that
    // no child ran.
    ctx->Cancel();
    testing::TempDir dir;
    auto out = ex.Output(ctx, "touch", {dir / "ran"});
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::Is(out.error(), base::kCanceled));
    EXPECT_TRUE(dir.List().empty()) << "a child was started under a cancelled context";
  }
}

TEST(OutputTest, ConcurrentCallsOnOneInstance) {
  OSExec ex;
  std::vector<std::jthread> threads;
  // Sized before the threads start and never resized, so each thread writes just its own element
  // and no lock is needed.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // With sh -c, the first argument after the script becomes $0, so each child echoes its own
      // index.
      auto out = ex.Output(Bg(), "sh", {"-c", "echo $0", std::to_string(i)});
      got[i] = out ? *out : out.error().message();
    });
  }
  // Destroying a jthread joins it. Without this, the loop below would read strings that are still
  // being written.
  threads.clear();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], std::to_string(i) + "\n");
}

TEST(StartTest, WaitReportsExitStatus) {
  OSExec ex;
  struct Case {
    std::string script;
    std::string want;  // empty: success
  };
  for (const Case& c : std::vector<Case>{{"exit 0", ""}, {"exit 7", "exit status 7"}, {"kill -TERM $$", "signal: terminated"}}) {
    auto p = ex.Start(Bg(), ProcSpec{.Name = "sh", .Args = {"-c", c.script}});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_GT((*p)->Pid(), 0);
    auto st = (*p)->Wait();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_TRUE(base::Is(st.error(), kExitError));
    }
    // The result can be collected once. A second Wait is an error even when the first one reported
    // success.
    auto again = (*p)->Wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "exec: Wait was already called");
    // After Wait the pid may already belong to another process, so Kill refuses instead of
    // signalling it.
    auto kill = (*p)->Kill();
    ASSERT_FALSE(kill);
    EXPECT_EQ(kill.error().message(), "os: process already finished");
  }
}

TEST(StartTest, StartFailures) {
  OSExec ex;
  auto p = ex.Start(Bg(), ProcSpec{.Name = "nolvo-no-such-program"});
  ASSERT_FALSE(p);
  // Start puts "start " in front and quotes no stderr, so the text lacks the closing ": " that
  // Output gives for the same failure.
  EXPECT_EQ(p.error().message(),
            "start nolvo-no-such-program: exec: \"nolvo-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(base::Is(p.error(), base::kNotExist));
}

TEST(StartTest, ChildOutlivesTheContext) {
  OSExec ex;
  auto ctx = Context::WithCancel(Bg());
  auto out = std::make_shared<BufferWriter>();
  // The 0.3 s sleep keeps the child running when the context is cancelled below. Unlike Output,
  // Start must then leave it alone, and "alive" proves that it got to its end.
  auto p = ex.Start(ctx, ProcSpec{.Name = "sh", .Args = {"-c", "sleep 0.3; echo alive"}, .Stdout = out});
  ASSERT_TRUE(p);
  ctx->Cancel();
  EXPECT_TRUE((*p)->Wait());
  EXPECT_EQ(out->String(), "alive\n");
}

TEST(StartTest, KillReachesGrandchildrenThroughTheGroup) {
  OSExec ex;
  auto out = std::make_shared<BufferWriter>();
  // The shell puts sleep in the background, prints its pid through $! and waits, which leaves a
  // grandchild that a signal to the shell alone would miss.
  auto p = ex.Start(Bg(), ProcSpec{.Name = "sh", .Args = {"-c", "sleep 30 & echo $!; wait"}, .Stdout = out});
  ASSERT_TRUE(p) << p.error().message();
  // Waits for the newline, since a pid read before it could be cut short.
  ASSERT_TRUE(Eventually([&] { return out->String().find('\n') != std::string::npos; }));
  pid_t grandchild = std::stoi(out->String());
  EXPECT_EQ(::getpgid(grandchild), (*p)->Pid()) << "the child leads its own group";

  EXPECT_TRUE((*p)->Kill());
  // The grandchild holds the output pipe too, so Wait returning proves it has gone as well.
  auto st = (*p)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: terminated");
  // The orphan may stay a zombie until its new parent reaps it, which ProcessGone accepts as gone.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(grandchild); }));
}

TEST(StartTest, KillWorksFromAnotherThreadWhileWaitIsPending) {
  OSExec ex;
  auto p = ex.Start(Bg(), ProcSpec{.Name = "sleep", .Args = {"30"}});
  ASSERT_TRUE(p);
  // The thread holds its own copy of the process handle. The delay makes it likely that Wait is
  // already blocking, though the expected result is the same in either order.
  std::jthread killer([proc = *p] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(proc->Kill());
  });
  auto st = (*p)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: terminated");
}

TEST(StartTest, BlockedSignalsOfTheCallerDoNotReachTheChild) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A signal mask is inherited through fork and exec. If the child kept SIGTERM blocked, the
  // signal from Kill would stay pending and sleep would run its full 30 s and succeed.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  OSExec ex;
  auto p = ex.Start(Bg(), ProcSpec{.Name = "sleep", .Args = {"30"}});
  // Restored before the first assertion that can leave the test, so a failed start does not leave
  // SIGTERM blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->Kill());
  auto st = (*p)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: terminated");
}

// A child that is stopped is neither taken for exited nor left hanging: once continued, its real exit is what
// Wait reports; and Kill ends a child that is stopped at the time.
TEST(StartTest, StoppedChildIsWaitedForUntilItReallyExits) {
  OSExec ex;
  // The shell stops itself, so "exit 7" is reached only after a SIGCONT.
  auto p = ex.Start(Bg(), ProcSpec{.Name = "sh", .Args = {"-c", "kill -STOP $$; exit 7"}});
  ASSERT_TRUE(p) << p.error().message();
  pid_t pid = (*p)->Pid();
  // The stop must have happened before SIGCONT is sent. A SIGCONT that came first would have no
  // effect, and the child would then stay stopped.
  ASSERT_TRUE(Eventually([&] { return ProcessStopped(pid); }));
  std::thread cont([pid] {
    std::this_thread::sleep_for(100ms);
    ::kill(pid, SIGCONT);
  });
  auto st = (*p)->Wait();
  cont.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 7");

  auto q = ex.Start(Bg(), ProcSpec{.Name = "sh", .Args = {"-c", "kill -STOP $$; sleep 30"}});
  ASSERT_TRUE(q);
  ASSERT_TRUE(Eventually([&] { return ProcessStopped((*q)->Pid()); }));
  // A stopped process does not act on SIGTERM until it is continued, so Kill needs a SIGCONT as
  // well for this Wait to return.
  std::thread killer([proc = *q] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(proc->Kill());
  });
  auto kst = (*q)->Wait();
  killer.join();
  ASSERT_FALSE(kst);
  EXPECT_EQ(kst.error().message(), "signal: terminated");
}

TEST(StartTest, EnvironmentLaterEntriesReplaceInherited) {
  testing::ScopedEnv inherited("NOLVO_SYSTEM_TEST_VAR", "inherited");
  testing::ScopedEnv untouched("NOLVO_SYSTEM_TEST_KEEP", "kept");
  OSExec ex;
  auto out = std::make_shared<BufferWriter>();
  // One variable has an inherited value and two new ones, so the last new entry must win. Another
  // is inherited untouched, and a third exists only in Env.
  auto p = ex.Start(Bg(), ProcSpec{.Name = "sh",
                                   .Args = {"-c", "echo \"$NOLVO_SYSTEM_TEST_VAR|$NOLVO_SYSTEM_TEST_KEEP|$NOLVO_EXTRA\"; "
                                                  "env | grep -c '^NOLVO_SYSTEM_TEST_VAR='"},
                                   .Env = {"NOLVO_SYSTEM_TEST_VAR=first", "NOLVO_EXTRA=x", "NOLVO_SYSTEM_TEST_VAR=override"},
                                   .Stdout = out});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  // The count of 1 shows that the replaced entries are really absent from the environment and not
  // just hidden behind the one the shell picked.
  EXPECT_EQ(out->String(), "override|kept|x\n1\n");
}

TEST(StartTest, MergeEnvKeepsInheritedOrderAndLastOverride) {
  using detail::MergeEnv;
  // The inherited B=2 is dropped, A and C keep their order, and the new entries follow. Of B=x and
  // B=y the last survives in its own place, so B ends up after D.
  EXPECT_EQ(MergeEnv({"A=1", "B=2", "C=3"}, {"B=x", "D=4", "B=y"}), (std::vector<std::string>{"A=1", "C=3", "D=4", "B=y"}));
  EXPECT_EQ(MergeEnv({"A=1"}, {}), (std::vector<std::string>{"A=1"}));
  // Names are compared whole, up to the '=', so overriding A leaves AB alone.
  EXPECT_EQ(MergeEnv({"A=1", "AB=2"}, {"A=9"}), (std::vector<std::string>{"AB=2", "A=9"}));
}

TEST(StartTest, SeparateAndAbsentSinks) {
  OSExec ex;
  auto out = std::make_shared<BufferWriter>();
  auto err = std::make_shared<BufferWriter>();
  auto p = ex.Start(Bg(), ProcSpec{.Name = "sh", .Args = {"-c", "echo o; echo e >&2"}, .Stdout = out, .Stderr = err});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  EXPECT_EQ(out->String(), "o\n");
  EXPECT_EQ(err->String(), "e\n");

  // With no sinks the child must still be able to write. The shell's status is that of its last
  // echo, so an unusable stderr would show up as a failed Wait.
  auto quiet = ex.Start(Bg(), ProcSpec{.Name = "sh", .Args = {"-c", "echo o; echo e >&2"}});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE((*quiet)->Wait());
}

TEST(StartTest, OneSinkSharedByManyChildren) {
  OSExec ex;
  auto shared = std::make_shared<BufferWriter>();
  constexpr int kChildren = 4, kLines = 300;
  std::vector<ProcessPtr> procs;
  for (int c = 0; c < kChildren; ++c) {
    std::string script = "i=0; while [ $i -lt " + std::to_string(kLines) +
                         " ]; do echo \"child" + std::to_string(c) + " out $i\"; echo \"child" + std::to_string(c) +
                         " err $i\" >&2; i=$((i+1)); done";
    // One sink serves both streams of four children, so eight streams write into it at once.
    auto p = ex.Start(Bg(), ProcSpec{.Name = "sh", .Args = {"-c", script}, .Stdout = shared, .Stderr = shared});
    ASSERT_TRUE(p);
    procs.push_back(*p);
  }
  // The buffer is read only after every Wait, when all output has arrived.
  for (auto& p : procs) EXPECT_TRUE(p->Wait());
  std::map<std::string, int> next;  // per child and stream, the next expected line number
  std::istringstream in(shared->String());
  int total = 0;
  // "child2 err 17" splits into the key "child2 err" and the number 17. Streams may interleave,
  // but each must count up from 0 without a gap, and a torn line would spoil its key or its
  // number. Missing keys start at 0 in the map.
  for (std::string line; std::getline(in, line); ++total) {
    auto last_space = line.rfind(' ');
    ASSERT_NE(last_space, std::string::npos) << line;
    std::string key = line.substr(0, last_space);
    EXPECT_EQ(std::stoi(line.substr(last_space + 1)), next[key]++) << line;
  }
  // 4 children times 300 lines times 2 streams gives 2400 lines.
  EXPECT_EQ(total, kChildren * kLines * 2);
}

class FailingWriter : public Writer {
 public:
  // Refuses every write, whatever its size, so the first output of a child already fails.
  base::Status Write(std::string_view) override { return base::Fail(base::Error("disk full")); }
};

TEST(StartTest, SinkFailureSurfacesFromWaitAfterACleanExit) {
  OSExec ex;
  auto p = ex.Start(Bg(), ProcSpec{.Name = "sh", .Args = {"-c", "echo one; echo two"},
                                   .Stdout = std::make_shared<FailingWriter>()});
  ASSERT_TRUE(p);
  // The script has no failing command, so the error comes from the sink. Its text arrives as it
  // is, with no exit status in front.
  auto st = (*p)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
}

TEST(StartTest, FileWriterAppendsFromSeveralChildren) {
  testing::TempDir dir;
  auto log = FileWriter::Append(dir / "child.log");
  ASSERT_TRUE(log);
  OSExec ex;
  std::vector<ProcessPtr> procs;
  for (int i = 0; i < 3; ++i) {
    // All children write the same line because the order in which they finish is not fixed.
    auto p = ex.Start(Bg(), ProcSpec{.Name = "echo", .Args = {"line"}, .Stdout = *log, .Stderr = *log});
    ASSERT_TRUE(p);
    procs.push_back(*p);
  }
  for (auto& p : procs) EXPECT_TRUE(p->Wait());
  EXPECT_EQ(testing::ReadAll(dir / "child.log"), "line\nline\nline\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "child.log").c_str(), &st), 0);
  // The mask removes the file type bits. The log is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StartTest, DroppingAProcessWithoutWaitDoesNotHang) {
  OSExec ex;
  auto p = ex.Start(Bg(), ProcSpec{.Name = "sleep", .Args = {"30"}, .Stdout = std::make_shared<BufferWriter>()});
  ASSERT_TRUE(p);
  // Saved first, because the handle that knows the pid is dropped on the next line.
  pid_t pid = (*p)->Pid();
  // This resets the process pointer inside the result. Giving it up must neither wait for the 30 s
  // sleep nor reap the child.
  p->reset();
  ::kill(pid, SIGKILL);
  int status = 0;
  // waitpid returns the pid only if nobody has reaped the child yet, so the test collects it here
  // and leaves no zombie.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(ProcessTest, NeverStartedProcess) {
  detail::OsProcess p;
  EXPECT_EQ(p.Pid(), 0);
  // Killing nothing counts as success. The pid of 0 must not reach the real kill, where it would
  // address the caller's own process group.
  EXPECT_TRUE(p.Kill());
}

// Fake signal calls for the group lookup.
struct FakeSignals {
  // SignalOps takes plain function pointers, which cannot carry state, so the fakes keep theirs in
  // statics. A negative group makes the lookup fail with group_errno.
  static inline pid_t group = -1;
  static inline int group_errno = ESRCH;
  static inline pid_t own_group = 1;
  static inline int kill_result = 0;
  static inline int kill_errno = 0;
  static inline std::vector<std::pair<pid_t, int>> kills;

  static pid_t GetPgid(pid_t) {
    if (group < 0) errno = group_errno;
    return group;
  }
  static pid_t GetPgrp() { return own_group; }
  static int Kill(pid_t pid, int sig) {
    // Records the call even when it is set to fail, so the attempts can be compared in order.
    kills.emplace_back(pid, sig);
    // errno is touched only on failure, as with the real call.
    if (kill_result != 0) errno = kill_errno;
    return kill_result;
  }
  static detail::SignalOps Ops() { return detail::SignalOps{&GetPgid, &Kill, &GetPgrp}; }
};

TEST(ProcessTest, TerminateGroupFallsBackToThePidAndNeverEscalates) {
  struct Case {
    const char* name;
    pid_t group;
    int kill_result;
    int kill_errno;
    std::vector<std::pair<pid_t, int>> want_kills;
    std::string want_err;  // empty: success
  };
  // The target is pid 42 and a negative pid addresses a group. In group 42 both SIGTERM and
  // SIGCONT go to -42, the latter waking stopped members, and failures there are ignored. When the
  // lookup fails, or the group is the caller's own (1), only pid 42 gets SIGTERM, as a group
  // signal would hit the caller too; a failure of that one is reported.
  const std::vector<Case> cases = {
      {"group gone, pid signal works", -1, 0, 0, {{42, SIGTERM}}, ""},
      {"group gone, pid signal fails", -1, -1, ESRCH, {{42, SIGTERM}}, "no such process"},
      {"group found", 42, 0, 0, {{-42, SIGTERM}, {-42, SIGCONT}}, ""},
      {"group found, signal fails anyway", 42, -1, EPERM, {{-42, SIGTERM}, {-42, SIGCONT}}, ""},
      {"group is our own", 1, 0, 0, {{42, SIGTERM}}, ""},
  };
  for (const auto& c : cases) {
    FakeSignals::group = c.group;
    FakeSignals::kill_result = c.kill_result;
    FakeSignals::kill_errno = c.kill_errno;
    // The record is static and would otherwise still hold the calls of the previous case.
    FakeSignals::kills.clear();
    auto st = detail::TerminateGroup(42, FakeSignals::Ops());
    EXPECT_EQ(FakeSignals::kills, c.want_kills) << c.name;
    if (c.want_err.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want_err) << c.name;
    }
  }
}

}  // namespace
}  // namespace nolvo::system
