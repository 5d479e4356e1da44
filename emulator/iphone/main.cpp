// nolvo-usbmuxd --socket PATH: usbmuxd for the emulated iPhones of the emulator home (NOLVO_EMULATOR_HOME).
// Clients reach it with USBMUXD_SOCKET_ADDRESS=UNIX:PATH.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "base/log.h"
#include "emulator/iphone/usbmux_server.h"
#include "emulator/state/store.h"

int main(int argc, char** argv) {
  using namespace nolvo::emulator;
  std::string socket_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: nolvo-usbmuxd --socket PATH\n");
      return 2;
    }
  }
  if (socket_path.empty()) {
    std::fprintf(stderr, "usage: nolvo-usbmuxd --socket PATH\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT end the server cleanly; they are taken by one thread, blocked everywhere else.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const std::string home = EmulatorHome();
  iphone::UsbmuxServer server(home, socket_path);
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "nolvo-usbmuxd: %s\n", st.error().message().c_str());
    return 1;
  }
  std::thread sig([set, &server] {
    int s = 0;
    sigwait(&set, &s);
    server.Stop();
  });
  nolvo::base::Logf("usbmuxd", "listening on {} (emulator home {})", socket_path, home);
  server.Serve();
  pthread_kill(sig.native_handle(), SIGTERM);
  sig.join();
  nolvo::base::Logf("usbmuxd", "stopped");
  return 0;
}
