/*
 * Starts the helper: it reads the options, loads the simulator frameworks, finds the booted device
 * and its display, then starts the server and announces its port. RunHelper fixes the order: the
 * stop signals are blocked before it starts a thread, the frameworks are loaded before their class
 * is looked up, and the port is printed once the socket listens. A failure on the way returns 1 or
 * 2. Once the server is up the process ends through finish, called by the stop handler or by the
 * thread that watches the parent.
 */
#include "helper_main.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/ranges.h>

#include "args.h"
#include "log.h"
#include "server.h"

namespace nolvo::simhelper {
namespace {

// Adds a slash only where one is lacking: "/a" and "/a/" joined with "b" both give "/a/b", while
// an empty dir gives "/b".
std::string joinPath(const std::string& dir, std::string_view rest) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

// Ends the process with its log flushed. Threads are still running, so nothing is torn down.
[[noreturn]] void finish(int status) {
  // _Exit does not flush the C streams, so whatever they still buffer would be lost without these
  // two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// A mode with a size rule is named by it, any other by its exact size: rule 2 at scale 3 gives
// "rule2@3x", and 786 by 1704 at scale 2 gives "786x1704@2x".
std::string modeText(const ScreenMode& m) {
  if (m.size_rule != 0) return fmt::format("rule{}@{:.0f}x", m.size_rule, m.ui_scale);
  return fmt::format("{:.0f}x{:.0f}@{:.0f}x", m.exact_w, m.exact_h, m.ui_scale);
}

}  // namespace

sigset_t BlockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return stops;
}

void Platform::ServeUntilStopped(const sigset_t& stops, const std::function<void(int)>& on_stop) {
  for (;;) {
    int sig = 0;
    // sigwait needs the signals to be blocked already, as BlockStopSignals leaves them; unblocked,
    // their default action would end the process without on_stop.
    if (sigwait(&stops, &sig) == 0 && sigismember(&stops, sig) == 1) on_stop(sig);
  }
}

std::string DeveloperDir() {
  if (const char* d = std::getenv("DEVELOPER_DIR"); d && *d) return d;
  // A missing or failing tool prints nothing to standard output, so the text comes out empty and
  // the default path below is used.
  if (FILE* p = ::popen("/usr/bin/xcode-select -p 2>/dev/null", "r")) {
    char buf[512];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    // The printed path ends in a line feed, which would otherwise end up in the middle of the
    // paths joinPath builds.
    std::string out = TrimSpace(std::string_view(buf, n));
    if (!out.empty()) return out;
  }
  return "/Applications/Xcode.app/Contents/Developer";
}

// A conforming descriptor with a mounted surface is taken at once, and the first conforming one is
// kept as a fallback. If port A has no surface yet and port B has one, the result is B; if neither
// has one, it is A, whose surface the server asks for again at each capture.
DisplayDescriptorPtr ChooseDisplay(SimDevice& device) {
  DisplayDescriptorPtr chosen;
  for (const auto& port : device.IOPorts()) {
    if (!port || !port->RespondsToDescriptor()) continue;
    DisplayDescriptorPtr d = port->Descriptor();
    if (!d || !d->RespondsToFramebufferSurface() || !d->RespondsToSurfacesChangeCallback()) continue;
    if (!chosen) chosen = d;
    if (SurfacePtr s = d->FramebufferSurface()) {
      slog("display selected: surface {}x{} mounted", s->Width(), s->Height());
      return chosen;
    }
  }
  if (chosen) slog("display selected: conforming descriptor, surface not yet mounted");
  return chosen;
}

void ScaleProbe(DisplayDescriptor& display, int maxW, int maxH) {
  ScreenProperties props;
  if (display.RespondsToScreenProperties()) {
    ProbeFailure failure;
    auto p = display.ReadScreenProperties(&failure);
    if (!p) {
      slog("scale probe: skipped ({})", failure.reason);
      return;
    }
    props = std::move(*p);
  }
  // A size the display does not give counts as 0 and ends the probe below, as does a display
  // without screen properties, since props then keeps its defaults.
  const double pw = props.has_pixel_size ? props.pixel_w : 0, ph = props.has_pixel_size ? props.pixel_h : 0;
  if (pw < 1 || ph < 1) {
    slog("scale probe: SimScreen surface unavailable on this CoreSimulator — relying on vended surface dims only");
    return;
  }
  std::vector<std::string> described;
  for (const auto& m : props.modes) {
    if (m.answers) described.push_back(modeText(m));
  }
  const std::string modes = described.empty() ? std::string("?") : fmt::format("{}", fmt::join(described, ", "));
  if (maxW < 1 && maxH < 1) {
    slog("scale probe: panel {:.0f}x{:.0f}, no fit-box — encoding native (modes: {})", pw, ph, modes);
    return;
  }
  const int w = static_cast<int>(pw), h = static_cast<int>(ph);
  // The same function that sizes the encoder, so the logged size is the one the server will arrive
  // at for a surface of the panel's size.
  const auto [ow, oh] = OutputSize(maxW, maxH, w, h);
  if (ow == w && oh == h) {
    slog("scale probe: panel {:.0f}x{:.0f} already within fit-box {}x{} — CoreSimulator-side sizing in effect, host "
         "scaler will stay OFF",
         pw, ph, maxW, maxH);
    return;
  }
  slog("scale probe: panel {:.0f}x{:.0f} exceeds fit-box {}x{} and this CoreSimulator vends no scaled surface "
       "(modes: {}; no capture-format request exists; LCD mode changes rejected by SimFramebufferServer) — host GPU "
       "scaler will engage at {}x{}. For scaler-free capture provision a reduced-panel device type (e.g. iPhone 16 "
       "Capture2x, 786x1704@2x).",
       pw, ph, maxW, maxH, modes, ow, oh);
}

int RunHelper(const std::vector<std::string>& args, Platform& platform) {
  // Normally done by main before anything else; blocking again changes nothing.
  const sigset_t stops = BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!ParseArgs(args, &o)) {
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
    return 2;
  }
  auto codec = CodecCode(o.codec);
  if (!codec) {
    slog("FATAL: unknown codec {} (want h264|h265)", o.codec);
    return 2;
  }
  // Only the upper end is limited here; the OrvelServer constructor turns a rate of zero or less
  // into 60.
  if (o.fps > 120) o.fps = 120;
  const std::string devdir = DeveloperDir();
  slog("starting: udid={} codec={} fps={} bitrate={} box={}x{} devdir={}", o.udid, o.codec, o.fps, o.bitrate, o.width,
       o.height, devdir);

  void* core = ::dlopen("/Library/Developer/PrivateFrameworks/CoreSimulator.framework/CoreSimulator",
                        RTLD_NOW | RTLD_GLOBAL);
  // The system-wide framework is tried first, then the copy inside the chosen developer directory.
  // The run cannot go on without either.
  if (!core) {
    core = ::dlopen(joinPath(devdir, "Library/PrivateFrameworks/CoreSimulator.framework/CoreSimulator").c_str(),
                    RTLD_NOW | RTLD_GLOBAL);
  }
  if (!core) {
    const char* e = ::dlerror();
    slog("FATAL: could not dlopen CoreSimulator.framework ({})", e ? e : "unknown error");
    return 1;
  }
  if (!::dlopen(joinPath(devdir, "Library/PrivateFrameworks/SimulatorKit.framework/SimulatorKit").c_str(),
                RTLD_NOW | RTLD_GLOBAL)) {
    const char* e = ::dlerror();
    slog("note: SimulatorKit not loaded ({}) — continuing", e ? e : "unknown error");
  }
  if (!platform.HasServiceContextClass()) {
    slog("FATAL: SimServiceContext class missing after dlopen");
    return 1;
  }
  std::string err;
  auto ctx = platform.SharedServiceContext(devdir, &err);
  if (!ctx) {
    slog("FATAL: SimServiceContext: {}", err);
    return 1;
  }
  std::vector<std::shared_ptr<SimDevice>> devices;
  if (!ctx->DefaultDeviceSetDevices(&devices, &err)) {
    slog("FATAL: defaultDeviceSet: {}", err);
    return 1;
  }
  std::shared_ptr<SimDevice> device;
  // Both sides are lower-cased, so the UDID may be given in either case.
  const std::string want = ToLower(o.udid);
  for (const auto& d : devices) {
    if (d && ToLower(d->UDIDString()) == want) {
      device = d;
      break;
    }
  }
  if (!device) {
    slog("FATAL: no simulator with UDID {}", o.udid);
    return 1;
  }
  if (std::string state = device->StateString(); state != "Booted") {
    slog("FATAL: device {} is {} (must be Booted)", o.udid, state);
    return 1;
  }
  DisplayDescriptorPtr display = ChooseDisplay(*device);
  if (!display) {
    slog("FATAL: no IOSurface-renderable display descriptor on this device");
    return 1;
  }
  ScaleProbe(*display, o.width, o.height);

  auto server = OrvelServer::initWithDisplay(platform, display, *codec, o.fps, o.bitrate, o.width, o.height);
  int port = server->listenOnPort(o.port);
  if (port < 0) return 1;
  server->start();
  // Prints the port really bound, which differs from the requested one when that was 0. Standard
  // output is block-buffered on a pipe, so a reader would not see the line without the flush.
  std::printf("PORT=%d\n", port);
  std::fflush(stdout);
  slog("listening on 127.0.0.1:{}", port);
  platform.PortAnnounced();

  if (o.parent_pid > 0) {
    // The thread is detached and takes the pid by value, so it depends on no local of this
    // function.
    std::thread([pid = o.parent_pid] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Signal 0 delivers nothing and only tests for the process. Other errors, such as EPERM,
        // mean that it still exists, so ESRCH alone counts as gone. With the two-second sleep, the
        // end of the parent is noticed up to about two seconds late.
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
          slog("parent pid {} gone; exiting", pid);
          finish(0);
        }
      }
    }).detach();
  }
  platform.ServeUntilStopped(stops, [](int sig) {
    slog("signal {}; exiting", sig);
    finish(0);
  });
  finish(0);  // not reached: the platform serves for good
}

}  // namespace nolvo::simhelper
