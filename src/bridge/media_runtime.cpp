#include "bridge/media_runtime.h"

#include <gst/gst.h>

#include <future>

#include "base/log.h"
#include "bridge/media_check.h"
#include "bridge/srtp_openssl.h"

namespace nolvo::bridge {

namespace {

// Runs fn(data) once on the loop's thread. Not g_main_context_invoke: that runs fn on the calling thread when it
// can take the context, as the default context's owner-to-be can before the loop has started.
void attachOnce(GMainContext* ctx, GSourceFunc fn, gpointer data) {
  GSource* s = g_idle_source_new();
  g_source_set_priority(s, G_PRIORITY_HIGH);
  g_source_set_callback(s, fn, data, nullptr);
  g_source_attach(s, ctx);
  g_source_unref(s);
}

thread_local int tl_in_gst_callback = 0;

}  // namespace

MediaRuntime& MediaRuntime::Get() {
  static MediaRuntime r;
  return r;
}

void MediaRuntime::Post(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      ctx_, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

MediaRuntime::MediaRuntime() {
  // Before GStreamer, whose SRTP elements share the library's cipher table.
  if (const std::string& err = InitSRTP(); !err.empty()) base::Logf("bridge", "{}", err);
  gst_init(nullptr, nullptr);
  ctx_ = g_main_context_ref(g_main_context_default());
  loop_ = g_main_loop_new(ctx_, FALSE);
  // Returns only once the loop runs: a quit that reached the loop before g_main_loop_run would be cleared by
  // it, and the exit would then wait for the loop thread for ever.
  std::promise<void> running;
  auto started = running.get_future();
  thread_ = std::thread([this, &running] {
    g_main_context_push_thread_default(ctx_);
    attachOnce(
        ctx_,
        [](gpointer p) -> gboolean {
          static_cast<std::promise<void>*>(p)->set_value();
          return G_SOURCE_REMOVE;
        },
        &running);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  started.wait();
}

MediaRuntime::~MediaRuntime() {
  // Quit from inside the loop, on its own context.
  attachOnce(
      ctx_,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop_);
  if (thread_.joinable()) thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

InGstCallback::InGstCallback() { ++tl_in_gst_callback; }
InGstCallback::~InGstCallback() { --tl_in_gst_callback; }
bool inGstCallback() { return tl_in_gst_callback > 0; }

void PrepareMediaStack() {
  MediaRuntime::Get();
  for (const char* name : {"webrtcbin", "dtlsdec", "dtlsenc", "srtpenc", "srtpdec", "sctpenc", "sctpdec", "nicesrc",
                           "nicesink", "rtpbin", "rtprtxsend", "appsrc", "rtph264pay", "rtph265pay"}) {
    if (GstElement* e = gst_element_factory_make(name, nullptr)) {
      gst_object_ref_sink(e);
      gst_object_unref(e);
    }
  }
  if (auto missing = MissingMediaElements(); !missing.empty()) {
    base::Logf("bridge", "WebRTC unavailable, missing GStreamer elements: {} \u2014 no viewer can connect",
               DescribeMissing(missing));
  }
}

}  // namespace nolvo::bridge
