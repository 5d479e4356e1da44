#include "system/os_process.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace nolvo::system::detail {

using base::Error;
using base::Fail;

namespace {

// Copies every output pipe into its sink until all reach end of file or wake_fd becomes readable.
// A failing sink does not stop the copying (the child must never block on a full pipe); its first error
// is kept for Wait.
void CopyOutputs(std::vector<OutputStream> outs, int wake_fd, std::optional<Error>* first_err) {
  char buf[65536];
  for (;;) {
    std::vector<pollfd> pfds;
    for (const auto& o : outs) {
      if (o.fd >= 0) pfds.push_back(pollfd{o.fd, POLLIN, 0});
    }
    if (pfds.empty()) break;
    pfds.push_back(pollfd{wake_fd, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      if (!*first_err) *first_err = Error::FromErrno(errno, "poll");
      break;
    }
    if (pfds.back().revents != 0) break;
    for (auto& o : outs) {
      if (o.fd < 0) continue;
      auto it = std::find_if(pfds.begin(), pfds.end(), [&](const pollfd& p) { return p.fd == o.fd; });
      if (it == pfds.end() || it->revents == 0) continue;
      ssize_t n = ::read(o.fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(o.fd);
        o.fd = -1;
        continue;
      }
      base::Status st;
      try {
        st = o.sink->Write(std::string_view(buf, static_cast<std::size_t>(n)));
      } catch (const std::exception& e) {
        st = Fail(Error(std::string("write: ") + e.what()));
      }
      if (!st && !*first_err) *first_err = st.error();
    }
  }
  for (auto& o : outs) {
    if (o.fd >= 0) ::close(o.fd);
  }
}

}  // namespace

OsProcess::OsProcess(pid_t pid, std::vector<OutputStream> outputs, Pipe wake)
    : child_(std::make_unique<Child>(pid)), wake_(wake) {
  if (!outputs.empty()) {
    copier_ = std::thread(CopyOutputs, std::move(outputs), wake_.r, &copy_err_);
  } else {
    wake_.Close();
  }
}

OsProcess::~OsProcess() {
  if (copier_.joinable()) {
    // Dropped without Wait: stop copying so the thread can be joined; the child itself is left running.
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.w, &b, 1);
    copier_.join();
  }
  wake_.Close();
  if (child_) child_->TryReap();
}

base::Status OsProcess::Kill() {
  if (!child_) return {};
  base::Status result;
  bool live = child_->WithLive([&](pid_t pid) { result = TerminateGroup(pid, HostSignalOps()); });
  if (!live) return Fail(Error("os: process already finished"));
  return result;
}

base::Status OsProcess::Wait() {
  if (waited_.exchange(true)) return Fail(Error("exec: Wait was already called"));
  if (!child_) return Fail(Error("exec: not started"));
  auto status = child_->WaitExit();
  if (copier_.joinable()) copier_.join();
  wake_.Close();
  if (!status) return Fail(status.error());
  if (auto f = ExitFailure(*status)) return Fail(*f);
  if (copy_err_) return Fail(*copy_err_);
  return {};
}

}  // namespace nolvo::system::detail
