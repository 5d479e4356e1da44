// nolvo-tunneld [--port P]: stand-in for the tunnel daemon that keeps iOS 17 developer tunnels up. It answers the
// daemon's HTTP API over the emulated iPhones: GET /tunnel/<udid> describes the tunnel of a plugged, paired
// iPhone on iOS 17 or later (404 otherwise), GET /tunnels lists them all. The tunnels themselves are only
// described: the emulated phones need none.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/json.h"
#include "base/log.h"
#include "emulator/runner/runner.h"
#include "emulator/state/store.h"

namespace nolvo::emulator {
namespace {

int majorVersion(const std::string& v) { return std::atoi(v.c_str()); }

// A stable description for each phone: the address and ports follow from its place in the state.
base::OrderedJson describe(const EmuPhone& p, int index) {
  return base::OrderedJson{{"address", fmt::format("fd7a:115c:a1e0::{:x}", index + 1)},
                           {"rsdPort", 58783},
                           {"udid", p.udid},
                           {"userspaceTun", true},
                           {"userspaceTunPort", 60106 + index}};
}

bool tunnelled(const EmuPhone& p) { return p.plugged && p.paired && majorVersion(p.product_version) >= 17; }

}  // namespace
}  // namespace nolvo::emulator

int main(int argc, char** argv) {
  using namespace nolvo::emulator;
  int port = 60105;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: nolvo-tunneld [--port P]\n");
      return 2;
    }
  }
  Store store(EmulatorHome());
  httplib::Server srv;
  nolvo::emulator::ReuseListenAddress(srv);
  srv.Get(R"(/tunnel/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    auto st = store.LoadState();
    if (st) {
      for (size_t i = 0; i < st->phones.size(); ++i) {
        const auto& p = st->phones[i];
        if (p.udid == req.matches[1].str() && tunnelled(p)) {
          res.set_content(describe(p, static_cast<int>(i)).dump(), "application/json");
          return;
        }
      }
    }
    res.status = 404;
    res.set_content(R"({"error":"no tunnel for this device"})", "application/json");
  });
  srv.Get("/tunnels", [&](const httplib::Request&, httplib::Response& res) {
    auto all = nolvo::base::OrderedJson::array();
    if (auto st = store.LoadState()) {
      for (size_t i = 0; i < st->phones.size(); ++i) {
        if (tunnelled(st->phones[i])) all.push_back(describe(st->phones[i], static_cast<int>(i)));
      }
    }
    res.set_content(all.dump(), "application/json");
  });
  if (port > 0 ? !srv.bind_to_port("127.0.0.1", port) : (port = srv.bind_to_any_port("127.0.0.1")) <= 0) {
    std::fprintf(stderr, "nolvo-tunneld: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread sig([&] {
    int s = 0;
    sigwait(&set, &s);
    srv.stop();
  });
  nolvo::base::Logf("tunneld", "listening on 127.0.0.1:{}", port);
  srv.listen_after_bind();
  pthread_kill(sig.native_handle(), SIGTERM);
  sig.join();
  return 0;
}
