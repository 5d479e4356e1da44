// A local stand-in for the remote gateway: accepts device joins on 127.0.0.1 and prints who joined and what each
// device sends. Enough to watch an agent bring its devices online without a gateway service.
//   nolvo-local-gateway [--port P]     (P 0 or absent: a free port; the join URL is printed first)
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "test_gateway.h"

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
  nolvo::testing::TestGateway gw("/v1/providers/personal/join", port);
  std::printf("gateway: listening on %s\n", gw.URL().c_str());
  std::fflush(stdout);
  std::size_t seen = 0;
  while (!g_stop) {
    auto heads = gw.AttemptHeaders();
    for (; seen < heads.size(); ++seen) {
      auto& h = heads[seen];
      std::printf("gateway: device joined: id=%s name=\"%s\" kind=%s platform=%s\n", h["x-device-id"].c_str(),
                  h["x-device-name"].c_str(), h["x-device-kind"].c_str(), h["x-device-platform"].c_str());
    }
    if (auto f = gw.NextFrame(std::chrono::milliseconds(200))) {
      std::printf("gateway: <- %s\n", f->substr(0, 300).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
