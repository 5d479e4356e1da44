// nolvo-wda-emulator --udid U --port P [--state-dir D]: the emulated WDA runner of one simulator.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/log.h"
#include "emulator/runner/runner.h"

constexpr const char* kUsage =
    "usage: nolvo-wda-emulator --udid U --port P [--device-port N [--video-device-port N]] [--state-dir D]\n";

int main(int argc, char** argv) {
  using namespace nolvo::emulator;
  RunnerOptions o;
  o.home = EmulatorHome();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "nolvo-wda-emulator: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--udid") {
      o.udid = next();
    } else if (a == "--port") {
      o.port = std::atoi(next().c_str());
    } else if (a == "--device-port") {
      o.device_port = std::atoi(next().c_str());
    } else if (a == "--video-device-port") {
      o.video_device_port = std::atoi(next().c_str());
    } else if (a == "--state-dir") {
      o.state_dir = next();
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (o.udid.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (o.state_dir.empty()) o.state_dir = o.home;
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT end the server cleanly; they are taken by one thread, blocked everywhere else.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Runner runner(o);
  auto port = runner.Bind();
  if (!port) {
    std::fprintf(stderr, "nolvo-wda-emulator: %s\n", port.error().message().c_str());
    return 1;
  }
  // Recorded with its simulator, so that shutting the simulator down kills it; a shut-down one runs nothing.
  // A phone's runner is reached through its device port instead, and ends with the XCTest run that started it.
  Store store(o.home);
  if (o.device_port > 0) {
    if (auto st = SetPhoneDevicePort(store, o.udid, o.device_port, *port); !st) {
      std::fprintf(stderr, "nolvo-wda-emulator: %s\n", st.error().message().c_str());
      return 1;
    }
  } else if (auto st = RegisterRunner(store, o.udid, ::getpid()); !st) {
    std::fprintf(stderr, "nolvo-wda-emulator: %s\n", st.error().message().c_str());
    return 1;
  }
  std::thread sig([set, &runner] {
    int s = 0;
    sigwait(&set, &s);
    runner.Stop();
  });
  if (o.device_port > 0) {
    nolvo::base::Logf("wda-emulator", "ServerURLHere->http://127.0.0.1:{}<-ServerURLHere (udid {}, device port {})",
                      *port, o.udid, o.device_port);
  } else {
    nolvo::base::Logf("wda-emulator", "ServerURLHere->http://127.0.0.1:{}<-ServerURLHere (udid {})", *port, o.udid);
  }
  runner.Serve();
  // Whatever ended the server, wake the signal thread (a no-op when a signal already did) and join it.
  pthread_kill(sig.native_handle(), SIGTERM);
  sig.join();
  if (o.device_port > 0) {
    (void)ClearPhoneDevicePort(store, o.udid, o.device_port, *port);
    if (int cap = runner.PhoneCaptureHostPort(); cap > 0) {
      (void)ClearPhoneDevicePort(store, o.udid, o.video_device_port, cap);
    }
  } else {
    UnregisterRunner(store, o.udid, ::getpid());
  }
  nolvo::base::Logf("wda-emulator", "stopped");
  return 0;
}
