// The media stack's process-wide pieces: GStreamer initialised once, one GLib main loop thread shared by every
// viewer session, and the mark of our own callbacks on GStreamer's threads.
#pragma once

#include <functional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace nolvo::bridge {

// webrtcbin resolves its promises and emits its signals on threads of its own; this loop serves the pipelines' bus
// watches and runs what must not run on those threads (closing a pipeline from its own callback would join the
// thread it runs on). It iterates GLib's global default context: the ICE agent resolves a browser's ".local"
// candidates with GTasks that complete there, and each unfinished one keeps its ICE agent (thread, sockets) alive
// after the session is gone.
class MediaRuntime {
 public:
  // The first call initialises GStreamer and starts the loop.
  static MediaRuntime& Get();
  GMainContext* context() { return ctx_; }
  // Runs fn on the loop's thread.
  void Post(std::function<void()> fn);

 private:
  MediaRuntime();
  ~MediaRuntime();
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// Depth of our own callbacks on GStreamer's threads: a session released there must not close its pipeline
// in place.
struct InGstCallback {
  InGstCallback();
  ~InGstCallback();
  InGstCallback(const InGstCallback&) = delete;
  InGstCallback& operator=(const InGstCallback&) = delete;
};
bool inGstCallback();

// Loads the media stack ahead of the first viewer: GStreamer and its plugin registry, the libraries of the WebRTC
// elements and the process-wide DTLS certificate (an RSA key), which the first session would otherwise wait for.
void PrepareMediaStack();

}  // namespace nolvo::bridge
