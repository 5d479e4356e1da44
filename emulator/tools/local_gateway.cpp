// A local stand-in for the remote gateway: devices join it on 127.0.0.1, and a browser opened at its address
// lists them and shows any of them live (touch, scroll, keys and text go back to the device).
//   nolvo-local-gateway [--port P]     (P 0 or absent: a free port; the join URL is printed first)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "local_gateway.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: nolvo-local-gateway [--port P]\n");
      return 2;
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  nolvo::testing::LocalGateway gw(port, [](const std::string& line) {
    std::printf("gateway: %s\n", line.c_str());
    std::fflush(stdout);
  });
  std::printf("gateway: listening on %s\n", gw.JoinURL().c_str());
  std::printf("gateway: open http://127.0.0.1:%d/ in a browser to view the devices\n", gw.Port());
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
