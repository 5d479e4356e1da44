// A stand-in for the nolvo-sim-video helper whose behaviour the controller tests choose. It works in the directory
// named by NOLVO_FAKE_SIM_VIDEO_DIR:
//   stdout  what to print on standard output at start ("PORT={port}\n" when absent): "{port}" becomes the port it
//           serves, "{flush}" flushes and pauses (so the text arrives in several writes), "{junk}" is 200,000 bytes
//           without a line end
//   flags   words: ignore-term (SIGTERM is ignored), reset-after-command (each connection is reset right after its
//           first command line), close-listener-after-accept (no connection after the first one is accepted),
//           refuse-first (the first connection is closed 50 ms after it was accepted, without a byte read or
//           written, as the real helper refuses a connection; the delay lets a command reach it first)
// and records there: its pid appended to "pids", its arguments one a line in "<pid>.argv", and what happens in
// "<pid>.events": "listen <port>", "accept <n>", "line <text>" for every command line, "reset <n>",
// "refused <n>", "listener closed". Every connection gets a few framed packets first. It ends when its parent does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_dir;
std::mutex g_out_mu;  // guards standard output

std::string readFile(const std::string& path, bool* exists) {
  std::ifstream f(path, std::ios::binary);
  *exists = static_cast<bool>(f);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void appendLine(const std::string& name, const std::string& line) {
  int fd = ::open((g_dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, l.data(), l.size());
  ::close(fd);
}

void event(const std::string& line) { appendLine(std::to_string(::getpid()) + ".events", line); }

void printOut(const std::string& text) {
  std::lock_guard lk(g_out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// 8 bytes of flags|pts and 4 bytes of length, big-endian, then the payload.
std::string packet(std::uint64_t flags_pts, const std::string& payload) {
  std::string p;
  for (int i = 7; i >= 0; --i) p.push_back(static_cast<char>((flags_pts >> (8 * i)) & 0xff));
  auto len = static_cast<std::uint32_t>(payload.size());
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  return p + payload;
}

void serve(int fd, int n, bool reset_after_command) {
  const std::uint64_t kConfig = 1ULL << 63, kKey = 1ULL << 62;
  sendAll(fd, packet(kConfig, std::string("\x00\x00\x00\x01\x67\x42", 6)) +
                  packet(kKey | 0, std::string("\x00\x00\x00\x01\x65\x88", 6)) +
                  packet(33333, std::string("\x00\x00\x00\x01\x41\x9a", 6)));
  printOut("fake-sim-video: connection " + std::to_string(n) + "\n");
  std::string buf;
  char b[4096];
  for (;;) {
    ssize_t got = ::read(fd, b, sizeof b);
    if (got <= 0) break;
    buf.append(b, static_cast<std::size_t>(got));
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      event("line " + buf.substr(0, nl));
      buf.erase(0, nl + 1);
      if (reset_after_command) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        event("reset " + std::to_string(n));
        return;
      }
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("NOLVO_FAKE_SIM_VIDEO_DIR");
  if (dir == nullptr) {
    std::fprintf(stderr, "fake-sim-video: NOLVO_FAKE_SIM_VIDEO_DIR not set\n");
    return 2;
  }
  g_dir = dir;
  const std::string pid = std::to_string(::getpid());
  int port = 0;
  long parent = 0;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += std::string(argv[i]) + "\n";
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
    if (a == "--parent-pid" && i + 1 < argc) parent = std::atol(argv[i + 1]);
  }
  {
    std::ofstream(g_dir + "/" + pid + ".argv") << args;
  }

  bool have = false;
  std::string flags = readFile(g_dir + "/flags", &have);
  auto flag = [&](const std::string& w) { return flags.find(w) != std::string::npos; };
  std::string out = readFile(g_dir + "/stdout", &have);
  if (!have) out = "PORT={port}\n";
  if (flag("ignore-term")) ::signal(SIGTERM, SIG_IGN);

  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t alen = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    std::perror("fake-sim-video: listen");
    return 1;
  }
  port = ntohs(a.sin_port);
  event("listen " + std::to_string(port));
  appendLine("pids", pid);

  // Like the real helper: never outlive the agent.
  if (parent > 0) {
    std::thread([parent] {
      while (::getppid() == static_cast<pid_t>(parent)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::_Exit(0);
    }).detach();
  }

  std::fprintf(stderr, "fake-sim-video: serving on 127.0.0.1:%d\n", port);
  std::fflush(stderr);
  std::string text;
  for (std::size_t i = 0; i < out.size();) {
    if (out.compare(i, 6, "{port}") == 0) {
      text += std::to_string(port);
      i += 6;
    } else if (out.compare(i, 7, "{flush}") == 0) {
      printOut(text);
      text.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      i += 7;
    } else if (out.compare(i, 6, "{junk}") == 0) {
      text += std::string(200000, 'x');
      i += 6;
    } else {
      text.push_back(out[i++]);
    }
  }
  printOut(text);

  const bool reset = flag("reset-after-command");
  const bool one_accept = flag("close-listener-after-accept");
  const bool refuse_first = flag("refuse-first");
  for (int n = 1;; ++n) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    event("accept " + std::to_string(n));
    if (n == 1 && refuse_first) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::close(fd);
      event("refused 1");
      continue;
    }
    std::thread(serve, fd, n, reset).detach();
    if (one_accept) {
      ::close(ls);
      event("listener closed");
      for (;;) ::pause();
    }
  }
}
