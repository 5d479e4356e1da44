/*
 * Passes SIGINT and SIGTERM from a handler through a non-blocking pipe to a polling thread, which
 * cancels the context. The pipe is opened once and shared by successive watchers. The constructor
 * therefore drains bytes left from an earlier one before it installs the handler and starts the
 * thread.
 */
#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace nolvo::base {

namespace {

// The process's one signal pipe. Never closed: a handler on another thread may still be writing to it.
int g_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;

void openPipe() {
  if (::pipe(g_pipe) != 0) return;
  for (int fd : g_pipe) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

void onSignal(int sig) {
  // write may change errno, which the interrupted code could be about to read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

SignalWatcher::SignalWatcher(ContextPtr ctx) : ctx_(std::move(ctx)) {
  std::call_once(g_pipe_once, openPipe);
  unsigned char stale[64];
  while (g_pipe[0] >= 0 && ::read(g_pipe[0], stale, sizeof stale) > 0) {
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  thread_ = std::thread([this] {
    while (!done_.load()) {
      pollfd p{g_pipe[0], POLLIN, 0};
      // The 100 ms limit bounds how long the destructor's join waits for done_ to be noticed.
      if (::poll(&p, 1, 100) <= 0) continue;
      unsigned char buf[64];
      ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == SIGINT || buf[i] == SIGTERM) ctx_->Cancel();
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  done_ = true;
  thread_.join();
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
}

}  // namespace nolvo::base
