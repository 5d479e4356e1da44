/*
 * Runs one viewer's WebRTC session on a webrtcbin pipeline, from the offer to the teardown.
 * newSession builds the pipeline; HandleOffer then creates the track from the offer, applies the
 * descriptions and sends the answer, while candidates that come too early wait in two queues.
 * Access units enter through WriteAU once the peer is connected, and the viewer's RTCP crosses a
 * queue to a thread of the session's own, which turns it into key frame requests, loss figures and
 * resends. mu_ guards signalling and liveness state, writeMu_ the track and its delivery, keyMu_
 * the handling of new SRTP keys. GStreamer's callbacks hold weak references, and closing is moved
 * to the runtime's loop when it starts inside one of them.
 */
#define GST_USE_UNSTABLE_API
#include "bridge/session.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>

#include "base/log.h"
#include "base/tsan.h"
#include "bridge/codec_select.h"
#include "bridge/direct_send.h"
#include "proto/methods.h"

namespace nolvo::bridge {

using base::Logf;
using Clock = SessionHost::Clock;

namespace {

// Bounds the candidates gathered before the answer has gone out. Beyond it onLocalCandidate drops
// the oldest, whereas the remote queue below refuses the newest.
constexpr std::size_t kMaxPendingLocal = 50;
// A viewer sends a handful of candidates before its offer; a gateway may not make the session hold more.
constexpr std::size_t kMaxPendingRemote = 50;
// The limit applies to each wait separately. HandleOffer waits on three promises in turn, so it
// can hold its caller for close to 30 seconds if every reply comes late.
constexpr auto kPromiseLimit = std::chrono::seconds(10);
// The track's queue: four seconds of video at 30 frames per second, and at most 8 MiB (access units may be large).
constexpr std::uint64_t kTrackQueueBuffers = 120;
constexpr std::uint64_t kTrackQueueBytes = std::uint64_t{8} << 20;

// The user data of a signal handler. It is weak, so a connected signal does not keep the session
// alive, and a callback that comes after the session has gone finds nothing to lock.
struct WeakSession {
  std::weak_ptr<Session> s;
};

// Each connection gets a WeakSession of its own, which the closure's notify deletes when the
// handler is disconnected or the object is finalised. Nothing has to disconnect the handlers by
// hand.
void connectWeak(gpointer obj, const char* signal, GCallback cb, const std::weak_ptr<Session>& s) {
  g_signal_connect_data(obj, signal, cb, new WeakSession{s},
                        [](gpointer d, GClosure*) { delete static_cast<WeakSession*>(d); }, GConnectFlags(0));
}

// The returned pointer keeps the session alive for the length of the callback. It can turn out to
// be the last reference, in which case the destructor runs on the GStreamer thread that made the
// callback.
std::shared_ptr<Session> lockSession(gpointer d) { return static_cast<WeakSession*>(d)->s.lock(); }

std::string_view iceStateName(int s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

std::string_view peerStateName(int s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}


// Escapes everything but URI's unreserved characters, so that a user name or credential cannot be
// read as a part of the URL around it: "a:b@c" becomes "a%3Ab%40c", with no ':' or '@' left to
// split on. GLib allocates the result, hence the copy and the g_free.
std::string urlEscape(std::string_view s) {
  gchar* e = g_uri_escape_string(std::string(s).c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// A promise that can be waited for with a limit (gst_promise_wait has none, and a pipeline closed meanwhile may
// never reply). The reply structure is copied out; null when the reply carried none.
class Promise {
 public:
  Promise() : w_(std::make_shared<Waiter>()) {
    // The change function runs on a reply and also on an interrupt or expiry, so done only means
    // that the promise is settled; Wait asks for the result afterwards. The promise gets its own
    // shared_ptr to the waiter and frees it through the notify.
    p_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer d) {
          auto& w = *static_cast<std::shared_ptr<Waiter>*>(d);
          {
            std::lock_guard lk(w->mu);
            w->done = true;
          }
          w->cv.notify_all();
        },
        new std::shared_ptr<Waiter>(w_), [](gpointer d) { delete static_cast<std::shared_ptr<Waiter>*>(d); });
  }
  ~Promise() { gst_promise_unref(p_); }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  GstPromise* get() { return p_; }

  // Waits up to `limit`, giving up early once `abandoned` holds.
  base::Result<GstStructure*> Wait(std::string_view what, const std::function<bool()>& abandoned) {
    // The wait goes in steps of 100 ms because nothing wakes the condition variable when the
    // session is stopped; abandonment is noticed at the next step. abandoned() is called with the
    // waiter's mutex held, so it may take the session's mu_ but must not touch this promise.
    auto until = std::chrono::steady_clock::now() + kPromiseLimit;
    {
      std::unique_lock lk(w_->mu);
      while (!w_->done) {
        if (std::chrono::steady_clock::now() >= until || abandoned()) break;
        w_->cv.wait_for(lk, std::chrono::milliseconds(100));
      }
      if (!w_->done) {
        // Interrupting a pending promise runs the change function on this very thread, and that
        // locks the waiter's mutex. Without the unlock it would wait for itself.
        lk.unlock();
        gst_promise_interrupt(p_);
        return base::Fail(base::Errorf("{}: no reply", what));
      }
    }
    // The promise is settled by now, so this call returns at once and merely tells a reply from an
    // interrupt or expiry.
    if (gst_promise_wait(p_) != GST_PROMISE_RESULT_REPLIED) return base::Fail(base::Errorf("{}: interrupted", what));
    const GstStructure* reply = gst_promise_get_reply(p_);
    // webrtcbin reports a failed operation as an ordinary reply with an "error" field, so a
    // replied promise is not yet a success.
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* err = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      std::string m = err ? err->message : "failed";
      if (err) g_error_free(err);
      return base::Fail(base::Error(m));
    }
    // The reply belongs to the promise and goes with it, so the caller gets a copy that it has to
    // free. A null value is a success without data, not an error.
    return reply ? gst_structure_copy(reply) : nullptr;
  }

 private:
  // Shared between the Promise and its change function. When Wait gives up and the Promise is
  // destroyed, a late reply still finds a live mutex and condition variable.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Waiter> w_;
  GstPromise* p_ = nullptr;
};

// The CNAME the answer gives the track's sources ("a=ssrc:<ssrc> cname:<name>"); empty without one.
std::string answerCNAME(std::string_view sdp) {
  // Goes through the ssrc lines until one has a cname: "a=ssrc:1234 cname:abc" gives "abc", while
  // lines with other attributes are passed over. On a last line without a line end the length is
  // far too large, and substr cuts it at the end of the text.
  for (std::size_t at = sdp.find("a=ssrc:"); at != std::string_view::npos; at = sdp.find("a=ssrc:", at + 1)) {
    std::string_view line = sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
    if (auto c = line.find(" cname:"); c != std::string_view::npos) return std::string(line.substr(c + 7));
  }
  return {};
}

// Accepts the line with or without the SDP "a=" in front. The prefix is taken off the local view
// only; the caller's string stays as it came.
bool isCandidateLine(std::string_view c) {
  if (c.starts_with("a=")) c.remove_prefix(2);
  return c.starts_with("candidate:");
}

}  // namespace

// ---- liveness and ICE server records ----------------------------------------------------------------------------

std::string_view String(livenessClass c) {
  switch (c) {
    case LivenessActive: return "active";
    case LivenessPassive: return "passive";
    case LivenessStale: return "stale";
    case LivenessDead: return "dead";
  }
  return "unknown";
}

// The tests depend on their order, as a recent keep-alive wins whatever the RTCP says. With the
// last keep-alive 40 s ago, RTCP from 10 s ago gives passive and RTCP from 20 s ago gives stale;
// dead needs both to be more than 30 s old. Exactly 30 s since the newer of the two is still
// stale.
livenessClass classifyLiveness(Clock::time_point now, Clock::time_point last_keep_alive,
                               Clock::time_point last_rtcp) {
  using std::chrono::seconds;
  if (now - last_keep_alive < seconds(30)) return LivenessActive;
  if (now - last_rtcp < seconds(15)) return LivenessPassive;
  if (now - std::max(last_keep_alive, last_rtcp) > seconds(30)) return LivenessDead;
  return LivenessStale;
}

// A server without URLs is dropped. Empty credentials stay unset rather than becoming empty
// strings, which is how toWebrtcbinICE knows to write a URL with no user part.
std::vector<ICEServerConfig> convertICEServers(const std::vector<proto::ICEServer>& servers) {
  std::vector<ICEServerConfig> out;
  for (const auto& s : servers) {
    if (s.urls.empty()) continue;
    ICEServerConfig c;
    c.URLs = s.urls;
    if (!s.username.empty()) c.Username = s.username;
    if (!s.credential.empty()) c.Credential = s.credential;
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<WebrtcbinICE> toWebrtcbinICE(const std::vector<ICEServerConfig>& servers) {
  WebrtcbinICE out;
  for (const auto& s : servers) {
    for (const auto& url : s.URLs) {
      auto colon = url.find(':');
      std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
      std::string rest = colon == std::string::npos ? "" : url.substr(colon + 1);
      while (rest.starts_with("/")) rest.erase(0, 1);
      if (rest.empty()) return base::Fail(base::Errorf("invalid ICE server URL {}", url));
      if (scheme == "stun" || scheme == "stuns") {
        // webrtcbin takes a single STUN server.
        if (out.Stun.empty()) out.Stun = "stun://" + rest;
      } else if (scheme == "turn" || scheme == "turns") {
        std::string auth;
        if (s.Username || s.Credential) {
          auth = urlEscape(s.Username.value_or("")) + ":" + urlEscape(s.Credential.value_or("")) + "@";
        }
        out.Turn.push_back(scheme + "://" + auth + rest);
      } else {
        return base::Fail(base::Errorf("invalid ICE server URL {}", url));
      }
    }
  }
  return out;
}

// ---- creation ---------------------------------------------------------------------------------------------------

Session::Session(SessionHost& b, std::string id, SessionOptions opts)
    : ID(std::move(id)),
      b_(b),
      opts_(std::move(opts)),
      metricLabels_(b.metricLabels()),
      timers_(opts_.timers ? *opts_.timers : base::TimerService::Shared()) {}

// Static entry points for GObject signals, which run on GStreamer's threads. InGstCallback is
// declared before the locked session in each of them, so it is destroyed after it: should the
// callback drop the last reference, the destructor still sees inGstCallback() and does not close
// the pipeline on its own thread.
struct Session::Callbacks {
  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer d) {
    InGstCallback in;
    if (auto s = lockSession(d)) s->onLocalCandidate(mline, candidate ? candidate : "");
  }
  static void onIceState(GObject* obj, GParamSpec*, gpointer d) {
    InGstCallback in;
    int st = 0;
    g_object_get(obj, "ice-connection-state", &st, nullptr);
    if (auto s = lockSession(d)) s->onICEState(st);
  }
  static void onPeerState(GObject* obj, GParamSpec*, gpointer d) {
    InGstCallback in;
    int st = 0;
    g_object_get(obj, "connection-state", &st, nullptr);
    if (auto s = lockSession(d)) s->onPeerState(st);
  }
  static void onControlOpen(GstWebRTCDataChannel*, gpointer d) {
    InGstCallback in;
    if (auto s = lockSession(d)) Logf("session " + s->ID, "control data channel open");
  }
  static void onControlData(GstWebRTCDataChannel*, GBytes* bytes, gpointer d) {
    InGstCallback in;
    auto s = lockSession(d);
    if (!s || !s->controlHandler_ || !bytes) return;
    gsize n = 0;
    // The pointer belongs to the GBytes, which the signal's emitter owns. It is used within this
    // call and not kept here.
    const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
    s->controlHandler_->Handle({p, n});
  }
  static void onControlString(GstWebRTCDataChannel*, gchar* str, gpointer d) {
    InGstCallback in;
    auto s = lockSession(d);
    if (!s || !s->controlHandler_ || !str) return;
    s->controlHandler_->Handle({reinterpret_cast<const std::uint8_t*>(str), std::strlen(str)});
  }
  static void onKeySet(GstElement* enc, gpointer d) {
    InGstCallback in;
    if (auto s = lockSession(d)) s->onKeysSet(enc);
  }
  static void onReceivingRTCP(GObject*, GstBuffer* buf, gpointer d) {
    InGstCallback in;
    auto s = lockSession(d);
    if (!s) return;
    // The RTP session's lock is held here: the batch is acted on by the session's own RTCP thread.
    s->HandleViewerRTCP(parseViewerRTCP(buf));
  }
};


// The session is put in a shared_ptr before build runs, because build hands out weak_from_this()
// to the signals and the RTCP thread. When build fails part of the way, teardown copes with what
// exists: it checks for a null pipeline and for a thread that was never started.
base::Result<std::shared_ptr<Session>> newSession(SessionHost& b, std::string id,
                                                  const std::vector<proto::ICEServer>& iceServers,
                                                  SessionOptions opts) {
  auto ice = toWebrtcbinICE(convertICEServers(iceServers));
  if (!ice) return base::Fail(ice.error());
  MediaRuntime::Get();
  std::shared_ptr<Session> s(new Session(b, std::move(id), std::move(opts)));
  if (auto st = s->build(*ice); !st) {
    s->teardown();
    return base::Fail(st.error());
  }
  return s;
}

// The order of the steps matters. The ICE agent is configured before the pipeline starts, the data
// channels come after it because webrtcbin refuses them while it is in the NULL state, and the
// signals are connected before an offer can set anything going. An early return leaves the cleanup
// to newSession and the destructor.
base::Status Session::build(const WebrtcbinICE& ice) {
  pipeline_ = gst_pipeline_new(nullptr);
  pc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !pc_) return base::Fail(base::Error("create peer connection: webrtcbin is not available"));
  // Turns the floating reference into one the session owns, released in the destructor. pc_ has no
  // reference of its own: the bin takes it over, so pc_ is valid as long as the pipeline is.
  gst_object_ref_sink(pipeline_);
  gst_bin_add(GST_BIN(pipeline_), pc_);
  // Asks for one transport to carry video and data channels together. hookDirectSend takes the
  // video over only if a single transport is what results.
  gst_util_set_object_arg(G_OBJECT(pc_), "bundle-policy", "max-bundle");
  BypassIdleFEC(pc_);
  if (!ice.Stun.empty()) g_object_set(pc_, "stun-server", ice.Stun.c_str(), nullptr);
  for (const auto& t : ice.Turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(pc_, "add-turn-server", t.c_str(), &ok);
    // The server's URL is left out of the message because it contains the user name and
    // credential.
    if (!ok) return base::Fail(base::Error("create peer connection: TURN server refused"));
  }
  {
    GObject* agent_holder = nullptr;
    // webrtcbin's "ice-agent" is a wrapper object, and the NiceAgent is a property of that. Both
    // reads return a new reference, so each way out of this block has to drop what it has got so
    // far.
    g_object_get(pc_, "ice-agent", &agent_holder, nullptr);
    NiceAgent* agent = nullptr;
    if (agent_holder) g_object_get(agent_holder, "agent", &agent, nullptr);
    if (!agent) {
      if (agent_holder) g_object_unref(agent_holder);
      return base::Fail(base::Error("create peer connection: no ICE agent"));
    }
    // No UPnP port mapping: a farm host does not need it, it delays gathering, and its late callbacks into a
    // closed connection crashed the ICE thread.
    g_object_set(agent, "upnp", FALSE, nullptr);
    // As the answerer this side is ICE-controlled: its own check of the pair the viewer's check arrived on is a
    // triggered check, sent on the agent's next pacing tick; at libnice's 20 ms that tick is the largest step to
    // the first picture. 5 ms is the least pacing ICE allows.
    g_object_set(agent, "stun-pacing-timer", 5u, nullptr);
    // With at least one address added, libnice derives its host candidates from the added ones.
    // With an empty list it finds the machine's interfaces by itself.
    for (const auto& a : opts_.local_addresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (!nice_address_set_from_string(&addr, a.c_str()) || !nice_agent_add_local_address(agent, &addr)) {
        g_object_unref(agent);
        g_object_unref(agent_holder);
        return base::Fail(base::Errorf("create peer connection: local address {}", a));
      }
    }
    g_object_unref(agent);
    g_object_unref(agent_holder);
  }

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  GSource* watch = gst_bus_create_watch(bus);
  // The watch is given a copy of the log tag, not the session, so it can run on the runtime's loop
  // without keeping the session alive or outliving what it reads. An error is logged and the watch
  // stays on; it does not stop the session.
  g_source_set_callback(
      watch, reinterpret_cast<GSourceFunc>(G_CALLBACK(+[](GstBus*, GstMessage* msg, gpointer d) -> gboolean {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          GError* err = nullptr;
          gst_message_parse_error(msg, &err, nullptr);
          Logf(*static_cast<std::string*>(d), "pipeline error: {}", err ? err->message : "?");
          if (err) g_error_free(err);
        }
        return G_SOURCE_CONTINUE;
      })),
      new std::string("session " + ID), [](gpointer d) { delete static_cast<std::string*>(d); });
  g_source_attach(watch, MediaRuntime::Get().context());
  // The session keeps this reference to the source. The destructor has to destroy the source as
  // well as drop the reference, since the main context holds one too.
  bus_watch_ = watch;
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Fail(base::Error("create peer connection: pipeline does not start"));
  }

  auto now = b_.now();
  // Both times start at creation, so a new session counts as active for its first 30 seconds,
  // before any keep-alive or RTCP has come.
  lastKeepAlive_ = now;
  lastRTCP_ = b_.now();

  // Takes over the options structure and frees it whether or not the channel is made. The channel
  // it returns carries a reference that the destructor drops.
  auto channel = [&](const char* label, GstStructure* o) -> base::Result<GstWebRTCDataChannel*> {
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(pc_, "create-data-channel", label, o, &ch);
    gst_structure_free(o);
    if (!ch) return base::Fail(base::Errorf("create data channel {}: refused", label));
    return ch;
  };
  // A negotiated channel is not announced in-band: the viewer has to open its own side with the
  // same id, 1 here and 2 for hover. A change of either id breaks the channel unless both ends
  // change.
  auto control = channel("control", gst_structure_new("application/data-channel", "negotiated", G_TYPE_BOOLEAN, TRUE,
                                                      "id", G_TYPE_INT, 1, "ordered", G_TYPE_BOOLEAN, TRUE, nullptr));
  if (!control) return base::Fail(control.error());
  control_ = *control;
  // Unordered and without retransmissions, so a lost message is simply gone and cannot hold up the
  // newer ones behind it.
  auto hover = channel("hover", gst_structure_new("application/data-channel", "negotiated", G_TYPE_BOOLEAN, TRUE,
                                                  "id", G_TYPE_INT, 2, "ordered", G_TYPE_BOOLEAN, FALSE,
                                                  "max-retransmits", G_TYPE_INT, 0, nullptr));
  if (!hover) return base::Fail(hover.error());
  hover_ = *hover;  // its messages are not listened to

  // Created before the channel's signals are connected, so that the first message already finds a
  // handler.
  controlHandler_ = b_.newControlHandler(ID);
  auto self = weak_from_this();
  connectWeak(control_, "on-open", G_CALLBACK(Callbacks::onControlOpen), self);
  connectWeak(control_, "on-message-data", G_CALLBACK(Callbacks::onControlData), self);
  connectWeak(control_, "on-message-string", G_CALLBACK(Callbacks::onControlString), self);
  connectWeak(pc_, "on-ice-candidate", G_CALLBACK(Callbacks::onIceCandidate), self);
  connectWeak(pc_, "notify::ice-connection-state", G_CALLBACK(Callbacks::onIceState), self);
  connectWeak(pc_, "notify::connection-state", G_CALLBACK(Callbacks::onPeerState), self);

  // The thread holds the queue and the send path by their own pointers and the session weakly, so
  // it does not keep the session alive. While it handles a batch it may hold the last reference,
  // and the destructor then runs on this thread; that is why both joins check the thread id. The
  // loop ends when the queue is closed and yields nothing more.
  rtcp_thread_ = std::thread([q = rtcp_q_, out = out_, self] {
    auto report_at = std::chrono::steady_clock::now() + RTPOut::kReportInterval;
    for (;;) {
      // A batch may take longer than the time left until the next report. The difference is then
      // negative and is raised to zero, which makes the pop a mere poll.
      const auto wait = std::max(report_at - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
      if (auto batch = q->PopFor(wait)) {
        if (auto s = self.lock()) s->onRTCP(std::move(*batch));
      } else if (q->Closed()) {
        break;
      }
      // Checked after a batch as well as after a timeout, so a steady flow of RTCP cannot keep the
      // sender reports from going out. The next time counts from now, so a delay moves the
      // schedule and does not cause a burst of reports.
      if (std::chrono::steady_clock::now() >= report_at) {
        out->SendReports();
        report_at = std::chrono::steady_clock::now() + RTPOut::kReportInterval;
      }
    }
  });

  std::lock_guard lk(mu_);
  armLivenessLocked();
  return {};
}

// ---- teardown -----------------------------------------------------------------------------------------------------

void Session::closePeer() {
  // The exchange lets one caller through, and later calls do nothing. The pipeline goes to NULL
  // first, which ends its streaming threads, and so this must not run on one of them.
  if (torn_down_.exchange(true)) return;
  if (pipeline_ && gst_element_set_state(pipeline_, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    Logf("session " + ID, "pc.Close: {}", "pipeline did not stop");
  }
  rtcp_q_->Close();
}

// Waits for the RTCP thread to finish, so it must not be called with mu_ held: onRTCP takes that
// lock, and the join would never return. Called on the RTCP thread itself it detaches instead, as
// a thread cannot join itself.
void Session::teardown() {
  closePeer();
  if (rtcp_thread_.joinable()) {
    if (rtcp_thread_.get_id() == std::this_thread::get_id()) {
      rtcp_thread_.detach();
    } else {
      rtcp_thread_.join();
    }
  }
}

Session::~Session() {
  {
    std::lock_guard lk(mu_);
    if (liveness_) timers_.Cancel(*liveness_);
  }
  // Stop has already called Quit when closed_ is set. This covers a session that is released
  // without having been stopped.
  if (controlHandler_ && !closed_) controlHandler_->Quit();
  rtcp_q_->Close();
  if (rtcp_thread_.joinable()) {
    if (rtcp_thread_.get_id() == std::this_thread::get_id()) {
      rtcp_thread_.detach();
    } else {
      rtcp_thread_.join();
    }
  }
  // Released on one of the pipeline's own threads (a callback held the last reference), the pipeline is closed
  // and freed on the runtime's loop instead.
  auto release = [pipeline = pipeline_, control = control_, hover = hover_, track = track_, watch = bus_watch_,
                  stopped = torn_down_.load()] {
    // The closure works on copies of the raw pointers and never on the session, which no longer
    // exists when the runtime's loop runs it. The state change is skipped if closePeer has done it
    // already; otherwise it has to come before the last unref, since an element must be in NULL
    // when it is freed.
    if (pipeline && !stopped) gst_element_set_state(pipeline, GST_STATE_NULL);
    if (watch) {
      g_source_destroy(watch);
      g_source_unref(watch);
    }
    if (track) gst_object_unref(track);
    if (control) g_object_unref(control);
    if (hover) g_object_unref(hover);
    if (pipeline) gst_object_unref(pipeline);
  };
  if (inGstCallback()) {
    MediaRuntime::Get().Post(release);
  } else {
    release();
  }
}

// The first call stops the session and returns true; later ones return false. closed_ is set under
// mu_ before anything else, so a waiting HandleOffer gives up and KeepAlive can no longer arm the
// timer. The rest runs without the lock, because teardown joins a thread that needs it. Units are
// unsubscribed before the pipeline goes.
bool Session::Stop(std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    if (liveness_) timers_.Cancel(*liveness_);
    liveness_.reset();
  }
  Logf("session " + ID, "stopping: {}", reason);
  if (controlHandler_) controlHandler_->Quit();
  b_.stream().Unsubscribe(ID);
  if (inGstCallback()) {
    // Closing the pipeline from its own thread would wait for that thread.
    MediaRuntime::Get().Post([self = shared_from_this()] { self->teardown(); });
  } else {
    teardown();
  }
  if (reason != proto::kReasonReplaced) {
    b_.sendNotification(proto::kMethodStreamStopped,
                        proto::ToJson(proto::StreamStoppedParams{std::string(reason), ID}));
  }
  b_.removeSession(ID, this);
  return true;
}

bool Session::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- offer and answer ---------------------------------------------------------------------------------------------

void Session::failOffer(std::string_view code, const std::string& message) {
  // Stop also makes a waiting promise fail, which ends up here. The check keeps such a session
  // from reporting an error for an offer that was merely abandoned.
  if (closed()) return;
  b_.sendNotification(proto::kMethodStreamError,
                      proto::ToJson(proto::StreamErrorParams{std::string(code), message, ID, 0, 0}));
  Stop(code);
}

// Builds appsrc, payloader and the requested webrtcbin pad, in that order of data flow.
// HandleOffer calls it when there is no track yet and before the remote description is applied.
// WriteAU does not see the track until the last step, when everything is linked.
base::Status Session::addVideoTrack(const VideoOfferMatch& m) {
  const bool h265 = m.Codec == scrcpy::CodecH265;
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(h265 ? "rtph265pay" : "rtph264pay", nullptr);
  if (!src || !pay) {
    if (src) gst_object_unref(src);
    if (pay) gst_object_unref(pay);
    return base::Fail(base::Error("RTP payloader is not available"));
  }
  GstCaps* caps = gst_caps_new_simple(h265 ? "video/x-h265" : "video/x-h264", "stream-format", G_TYPE_STRING,
                                      "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
  // Never blocks the capture thread: a stalled branch drops its oldest units once either bound is reached.
  g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block", FALSE,
               "max-bytes", guint64(kTrackQueueBytes), "max-buffers", guint64(kTrackQueueBuffers), nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
  gst_caps_unref(caps);
  std::random_device rd;
  // Zero must stay out of the range: onRTCP reads an lossSSRC_ of 0 as no stream chosen yet.
  guint ssrc = std::uniform_int_distribution<guint>(1, 0xfffffffe)(rd);
  // A negative payload type means that the offer had no match, and the codec's entry in the table
  // is used instead.
  const int pt = m.PayloadType >= 0 ? m.PayloadType : TablePayloadType(m.Codec);
  // The same offset goes to the payloader and to AttachDirectSend, so that a unit gets the same
  // RTP time base whichever of the two paths carries it.
  const guint ts_offset = std::uniform_int_distribution<guint>(0, 0xffffffff)(rd);
  // Numbers start in the lower half, so that the first wrap (where SRTP's rollover counter steps) is some 32,000
  // packets away: a switch between the own path and webrtcbin's SRTP encoder, whose counter starts at zero, stays
  // clear of it for the first minute or more.
  const int seq_offset = std::uniform_int_distribution<int>(0, 0x7fff)(rd);
  // A config-interval of -1 makes the payloader send the parameter sets with every IDR frame, so a
  // viewer can start decoding at any of them.
  g_object_set(pay, "config-interval", -1, "pt", guint(pt), "ssrc", ssrc, "timestamp-offset", ts_offset,
               "seqnum-offset", seq_offset, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  gst_bin_add_many(GST_BIN(pipeline_), src, pay, nullptr);
  if (!gst_element_link(src, pay)) return base::Fail(base::Error("link payloader"));
  // The payloader and webrtcbin's send path carry the track until DTLS has set keys the session can use (and
  // always, when it cannot); from then on the session packetises and sends the units itself.
  AttachDirectSend(pay, out_, RTPOut::Track{h265, std::uint8_t(pt), ssrc}, ts_offset);

  // Requested by its m-line's name so that webrtcbin binds the transceiver to the offer's video line.
  std::string pad_name = m.MLine >= 0 ? "sink_" + std::to_string(m.MLine) : std::string("sink_%u");
  GstPad* sink = gst_element_request_pad_simple(pc_, pad_name.c_str());
  if (!sink) return base::Fail(base::Errorf("request {}", pad_name));
  GstPad* out = gst_element_get_static_pad(pay, "src");
  GstPadLinkReturn linked = gst_pad_link(out, sink);
  gst_object_unref(out);
  // The stream id of the track; webrtcbin names the track after the transceiver, so the answer edit sets its id.
  g_object_set(sink, "msid", std::string(kVideoStreamID).c_str(), nullptr);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  gst_object_unref(sink);
  // Tested only after the pads are released, so the failure path has just the transceiver left to
  // drop.
  if (linked != GST_PAD_LINK_OK || !trans) {
    if (trans) gst_object_unref(trans);
    return base::Fail(base::Errorf("link {}", pad_name));
  }
  GstCaps* prefs = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                       G_TYPE_STRING, h265 ? "H265" : "H264", "clock-rate", G_TYPE_INT, 90000,
                                       "payload", G_TYPE_INT, pt, "ssrc", G_TYPE_UINT, ssrc,
                                       "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN,
                                       TRUE, nullptr);
  // webrtcbin answers a header extension only when the preferences name it under the offer's id.
  for (const auto& [id, uri] : m.HeaderExtensions) {
    gst_caps_set_simple(prefs, ("extmap-" + std::to_string(id)).c_str(), G_TYPE_STRING, uri.c_str(), nullptr);
  }
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", prefs,
               "do-nack", TRUE, nullptr);
  gst_caps_unref(prefs);
  gst_object_unref(trans);
  // The payloader is started before the source, so the source has a running element to push into.
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(src);
  {
    std::lock_guard lk(writeMu_);
    // A reference of the session's own, dropped in the destructor. Track and codec are set under
    // one lock, so WriteAU never sees one without the other.
    track_ = GST_ELEMENT(gst_object_ref(src));
    negotiatedCodec_ = m.Codec;
  }
  return {};
}

// Blocks its caller through three promise waits, so it must not run on the webrtcbin thread that
// has to produce the replies. A failure ends the session through failOffer, apart from one caused
// by the session being closed. The order is track, remote description, queued candidates, answer,
// local description, send path hooks, and only then the answer and the held candidates go to the
// viewer.
void Session::HandleOffer(const std::string& offer) {
  if (closed()) return;
  const std::string tag = "session " + ID;

  // The offer is read first: webrtcbin binds a sending track to an m-line only when the track exists before the
  // remote description is applied, so the track is built from the offer's own m-line and payload types.
  auto sdp = sdp::Parse(offer);
  if (!sdp) {
    Logf(tag, "SetRemoteDescription failed: {}", "offer is not SDP");
    failOffer(proto::kErrOfferFailed, "offer is not SDP");
    return;
  }
  {
    std::lock_guard lk(mu_);
    mids_.clear();
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp.get()); ++i) {
      const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp.get(), i), "mid");
      // The position in mids_ is the m-line's index. A line without a mid gets an empty entry, so
      // that the ones after it keep their numbers.
      mids_.push_back(mid ? mid : "");
    }
  }
  scrcpy::Codec codec = preferredVideoCodec(offer);
  // Without acceptable video of that codec the track is still added, unbound to any of the offer's payload types:
  // whether an answer then exists is webrtcbin's to decide.
  auto matched = MatchOfferedVideo(offer, codec);
  const VideoOfferMatch match = matched ? *matched : UnmatchedVideo(offer, codec);
  // A further offer on the same session finds the track in place and keeps it.
  bool have_track;
  {
    std::lock_guard lk(writeMu_);
    have_track = track_ != nullptr;
  }
  if (!have_track) {
    if (auto st = addVideoTrack(match); !st) {
      Logf(tag, "add {} track failed: {}", codec, st.error());
      failOffer(proto::kErrTrackFailed, st.error().message());
      return;
    }
  }

  // The description takes over the parsed message, so sdp is empty from here on.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release());
  auto abandoned = [this] { return closed(); };
  Promise p;
  g_signal_emit_by_name(pc_, "set-remote-description", desc, p.get());
  gst_webrtc_session_description_free(desc);
  auto applied = p.Wait("set-remote-description", abandoned);
  if (!applied) {
    Logf(tag, "SetRemoteDescription failed: {}", applied.error());
    failOffer(proto::kErrOfferFailed, applied.error().message());
    return;
  }
  if (*applied) gst_structure_free(*applied);

  std::vector<proto::ICEParams> queued;
  {
    std::lock_guard lk(mu_);
    // The flag and the swap share one lock, so a candidate that arrives now is either in the
    // swapped list or goes straight to webrtcbin. The list is worked off after the unlock because
    // addRemoteCandidate takes mu_ itself.
    remoteSet_ = true;
    queued.swap(pendingRemote_);
  }
  for (const auto& c : queued) addRemoteCandidate(c, true);

  b_.stream().RequestCodec(codec);

  auto answer = [&]() -> base::Result<std::string> {
    Promise ap;
    g_signal_emit_by_name(pc_, "create-answer", nullptr, ap.get());
    auto reply = ap.Wait("create-answer", abandoned);
    if (!reply) return base::Fail(reply.error());
    GstWebRTCSessionDescription* a = nullptr;
    if (*reply) gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &a, nullptr);
    if (*reply) gst_structure_free(*reply);
    if (!a) return base::Fail(base::Error("no answer"));
    std::string text = sdp::Text(a->sdp);
    gst_webrtc_session_description_free(a);
    return EditAnswer(text, match);
  }();
  if (!answer) {
    Logf(tag, "CreateAnswer failed: {}", answer.error());
    failOffer(proto::kErrAnswerFailed, answer.error().message());
    return;
  }

  GstSDPMessage* local = nullptr;
  // The edited answer is parsed again, so webrtcbin is given the same text that the viewer gets
  // and both ends work from one description.
  gst_sdp_message_new_from_text(answer->c_str(), &local);
  GstWebRTCSessionDescription* ldesc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, local);
  Promise lp;
  g_signal_emit_by_name(pc_, "set-local-description", ldesc, lp.get());
  gst_webrtc_session_description_free(ldesc);
  auto set = lp.Wait("set-local-description", abandoned);
  if (!set) {
    Logf(tag, "SetLocalDescription failed: {}", set.error());
    failOffer(proto::kErrAnswerFailed, set.error().message());
    return;
  }
  if (*set) gst_structure_free(*set);

  // The viewer's RTCP arrives on the bundle's RTP session, the one of the first m-line.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pc_), "rtpbin")) {
    GObject* rtpsession = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &rtpsession);
    if (rtpsession) {
      connectWeak(rtpsession, "on-receiving-rtcp", G_CALLBACK(Callbacks::onReceivingRTCP), weak_from_this());
      g_object_unref(rtpsession);
    }
    gst_object_unref(rtpbin);
  }

  // The CNAME has to be there before the hook, since the first sender report follows the first
  // unit sent once keys are set. Both come before the answer goes out: the viewer cannot start the
  // DTLS handshake without it, so the key signal is not missed.
  out_->SetCNAME(answerCNAME(*answer));
  hookDirectSend();

  b_.sendSignal(proto::kMethodAnswer, proto::ToJson(proto::AnswerParams{ID, *answer}));
  Logf(tag, "answer sent (sdp={} bytes)", answer->size());

  std::vector<LocalCandidate> held;
  {
    std::lock_guard lk(mu_);
    // Set after the answer has been sent. Until then onLocalCandidate holds back what gathering
    // finds, so the viewer does not get a candidate for a session it has no answer for.
    canSendICE_ = true;
    held.swap(pendingLocal_);
  }
  for (const auto& c : held) sendLocalCandidate(c);
}

// ---- ICE ------------------------------------------------------------------------------------------------------------

void Session::onLocalCandidate(unsigned mline, std::string candidate) {
  if (candidate.empty()) return;  // end of gathering
  LocalCandidate c{mline, std::move(candidate)};
  {
    std::unique_lock lk(mu_);
    if (!canSendICE_) {
      pendingLocal_.push_back(std::move(c));
      if (pendingLocal_.size() > kMaxPendingLocal) {
        // Leaves the newest 50: with 51 held, the range to erase is the first element alone.
        pendingLocal_.erase(pendingLocal_.begin(), pendingLocal_.end() - kMaxPendingLocal);
      }
      return;
    }
  }
  sendLocalCandidate(c);
}

void Session::sendLocalCandidate(const LocalCandidate& c) {
  std::string mid;
  {
    std::lock_guard lk(mu_);
    // An index beyond the offer's m-lines leaves the mid empty, and the m-line index is sent in
    // either case. The lock covers the lookup and not the sending.
    if (c.mline < mids_.size()) mid = mids_[c.mline];
  }
  b_.sendSignal(proto::kMethodICE, proto::ToJson(proto::OutICEParams{c.candidate, mid,
                                                                     static_cast<std::uint16_t>(c.mline), ID}));
}

void Session::HandleRemoteICE(const proto::ICEParams& c) {
  // An empty candidate marks the end of the viewer's gathering, and nothing is passed on for it.
  if (c.candidate.empty()) return;
  {
    std::lock_guard lk(mu_);
    if (!remoteSet_) {
      if (pendingRemote_.size() >= kMaxPendingRemote) {
        // Every drop is counted but only the first is logged, so a flood of candidates does not
        // flood the log.
        if (droppedRemote_++ == 0) {
          Logf("session " + ID, "remote ICE before offer dropped: {} already queued", kMaxPendingRemote);
        }
        return;
      }
      pendingRemote_.push_back(c);
      Logf("session " + ID, "queued remote ICE before offer");
      return;
    }
  }
  addRemoteCandidate(c, false);
}

void Session::addRemoteCandidate(const proto::ICEParams& c, bool queued) {
  auto fail = [&](const std::string& why) {
    if (queued) {
      Logf("session " + ID, "queued AddICECandidate failed: {}", why);
    } else {
      Logf("session " + ID, "AddICECandidate failed: {}", why);
    }
  };
  if (!isCandidateLine(c.candidate)) return fail("not a candidate line: " + c.candidate);
  guint mline = 0;
  if (c.sdpMLineIndex) {
    mline = *c.sdpMLineIndex;
  } else if (c.sdpMid) {
    std::lock_guard lk(mu_);
    auto it = std::find(mids_.begin(), mids_.end(), *c.sdpMid);
    if (it == mids_.end()) return fail("unknown media id " + *c.sdpMid);
    mline = static_cast<guint>(it - mids_.begin());
  }
  {
    std::lock_guard lk(mu_);
    // An index that the offer does not have is refused here, because the signal below returns
    // nothing that would tell of a refusal.
    if (mline >= mids_.size()) return fail("no m-line " + std::to_string(mline));
  }
  g_signal_emit_by_name(pc_, "add-ice-candidate", mline, c.candidate.c_str());
}

void Session::onICEState(int state) {
  Logf("session " + ID, "ICE state: {}", iceStateName(state));
  // webrtcbin over libnice often goes from checking straight to completed: the first of the two counts as
  // connecting.
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
    // The exchange asks for one key frame when connected is followed by completed. A state such as
    // disconnected clears the flag, so a recovered connection asks again; checking leaves it as it
    // is.
    if (!iceConnected_.exchange(true)) b_.stream().RequestKeyframe("ice_connected");
  } else if (state != GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING) {
    iceConnected_ = false;
  }
}

void Session::onPeerState(int state) {
  Logf("session " + ID, "peer state: {}", peerStateName(state));
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    markDeliverable();
  } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    std::string reason = std::string(proto::kReasonPeerPrefix) + std::string(peerStateName(state));
    // Stopping closes this pipeline, which cannot happen on its own thread.
    MediaRuntime::Get().Post([w = weak_from_this(), reason] {
      if (auto s = w.lock()) s->Stop(reason);
    });
  }
}

// ---- delivery -------------------------------------------------------------------------------------------------------

void Session::markDeliverable() {
  bool was;
  {
    std::lock_guard lk(writeMu_);
    was = deliverable_;
    deliverable_ = true;
  }
  // Runs after writeMu_ is released, because WriteAU needs that lock to deliver a unit. Being
  // connected again later does not repeat the replay.
  if (!was) replayCachedIDR("peer_connected");
}

void Session::replayCachedIDR(std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    auto now = b_.now();
    // One window covers all causes, so several reasons close together lead to one replay. If a
    // batch carries three PLIs, the first replays the cached frame and the other two fall within
    // the window, provided they are handled in less time than it lasts.
    if (closed_ || now - lastReplay_ < opts_.replay_window) return;
    lastReplay_ = now;
  }
  b_.stream().ReplayCachedIDR(ID, reason);
}

void Session::WriteAU(const AccessUnit& u) {
  std::lock_guard lk(writeMu_);
  // A unit in another codec than the negotiated one is skipped silently, since the track's caps
  // and payloader are fixed to that codec.
  if (!deliverable_ || !track_ || !negotiatedCodec_ || u.Codec != *negotiatedCodec_) return;
  if (waitingKeyframe_) {
    // A decoder cannot start on a frame that refers to earlier ones, so everything before the
    // first key frame is left out. Holding writeMu_ from here through the push also keeps the time
    // stamps in the order of the units.
    if (!u.IsKeyFrame) return;
    waitingKeyframe_ = false;
    Logf("session " + ID, "first key frame reached the track ({} bytes)", u.Data.size());
    if (!metricLabels_.empty()) {
      base::metrics::Observe("nolvo_first_frame_seconds", metricLabels_,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - created_).count());
    }
  }
  // The buffer shares the unit's bytes; they are released when GStreamer is done with them.
  auto* keep = new scrcpy::Bytes(u.Data);
  // Pairs with the HandOffAcquire in the free callback, which runs on whichever thread drops the
  // buffer last.
  base::HandOffRelease(keep);
  GstBuffer* buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(keep->data()),
                                               keep->size(), 0, keep->size(), keep, [](gpointer d) {
                                                 base::HandOffAcquire(d);
                                                 delete static_cast<scrcpy::Bytes*>(d);
                                               });
  // Units are stamped with the pipeline's running time on arrival and forced to increase strictly:
  // with lastPTS_ at 5000 and a running time of 4990 the unit gets 5001. While the running time is
  // not valid, zero is used and the same rule makes it one more than the last.
  GstClockTime rt = gst_element_get_current_running_time(pipeline_);
  std::uint64_t pts = GST_CLOCK_TIME_IS_VALID(rt) ? rt : 0;
  if (pts <= lastPTS_) pts = lastPTS_ + 1;
  lastPTS_ = pts;
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(u.Duration.count());
  base::HandOffRelease(buf);  // read on the track's streaming thread by the session's own packetiser
  // The push takes over the buffer whatever it returns, so the error path must not release it.
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(track_), buf);
  if (r != GST_FLOW_OK) {
    // Flushing or EOS: the track is gone with its pipeline.
    if (r != GST_FLOW_FLUSHING && r != GST_FLOW_EOS) {
      Logf("session " + ID, "WriteSample failed: {}", gst_flow_get_name(r));
    }
    return;
  }
  // Counts units handed to the appsrc, including those its leaky queue drops later on.
  ++samplesWritten_;
  if (samplesWritten_ == 1 || samplesWritten_ % 300 == 0) {
    Logf("session " + ID, "samples written: {}", samplesWritten_);
  }
}

std::uint64_t Session::samplesWritten() {
  std::lock_guard lk(writeMu_);
  return samplesWritten_;
}
GstElement* Session::trackSource() {
  std::lock_guard lk(writeMu_);
  // Returns a reference that the caller has to drop, or null before the track exists.
  return track_ ? GST_ELEMENT(gst_object_ref(track_)) : nullptr;
}
std::optional<scrcpy::Codec> Session::negotiatedCodec() {
  std::lock_guard lk(writeMu_);
  return negotiatedCodec_;
}
bool Session::deliverable() {
  std::lock_guard lk(writeMu_);
  return deliverable_;
}

// ---- RTCP, key frames, liveness ------------------------------------------------------------------------------------

void Session::onRTCP(RTCPBatch batch) {
  {
    std::lock_guard lk(mu_);
    // Any batch counts as a sign of life, whatever it contains.
    lastRTCP_ = b_.now();
  }
  // The cached key frame gives the viewer a picture without waiting for the encoder, and the
  // request brings a fresh one. The replay is limited by its window here; the request is made for
  // each PLI.
  for (int i = 0; i < batch.pli; ++i) {
    replayCachedIDR("pli");
    b_.stream().RequestKeyframe("pli");
  }
  for (int i = 0; i < batch.fir; ++i) {
    replayCachedIDR("fir");
    b_.stream().RequestKeyframe("fir");
  }
  for (auto bps : batch.remb) b_.stream().ObserveBitrate(ID, bps);
  for (const auto& r : batch.reports) {
    // The video is the one stream this path sends; the meter follows the first of ours reported on (after a fall
    // back the peer connection sends, and this path counts no bytes).
    if (!out_->fellBack() && out_->Owns(r.ssrc) && (lossSSRC_ == 0 || lossSSRC_ == r.ssrc)) {
      lossSSRC_ = r.ssrc;
      const auto c = out_->counters();
      // Bytes of resent packets are added to those of the first sending, as both travel to the
      // viewer.
      const LossMeter::Sent sent{c.sent, c.resent, c.sent_bytes + c.resent_bytes, c.reported};
      if (auto s = loss_.OnReport(r.highest_seq, sent, std::chrono::steady_clock::now())) {
        b_.stream().ObserveReception(ID, s->arrived_bps, s->lost);
      }
    }
    // Comes before the resends below, so a round trip measured from this batch already paces the
    // NACKs that came with it.
    auto rtt = out_->OnReportBlock(r.ssrc, r.lsr, r.dlsr);
    if (rtt && !rttLogged_) {
      rttLogged_ = true;
      Logf("session " + ID, "round trip to the viewer: {:.1f} ms", double(rtt->count()) / 1000.0);
    }
  }
  out_->Resend(batch.nack);
}

void Session::HandleViewerRTCP(ViewerFeedback f) {
  // A packet with nothing of use in it is not queued and therefore does not refresh the liveness
  // time either. The push must not block, because the RTP session's lock is held by the caller.
  if (!f.any) return;
  // A full queue drops the batch (the next one carries liveness again).
  rtcp_q_->TryPush(RTCPBatch{f.pli, f.fir, std::move(f.remb), std::move(f.nack), std::move(f.reports)});
}

// ---- the video's own send path ------------------------------------------------------------------------------------

// Only a bundled connection has a single transport, the video's; with several (an offer without a bundle group)
// the video stays on webrtcbin's path, which knows which one carries it.
void Session::hookDirectSend() {
  // Hooks on the first answer only, so a later offer does not connect the key signal a second
  // time.
  if (directHooked_.exchange(true)) return;
  std::vector<GstElement*> encoders = DTLSSRTPEncoders(pc_);
  if (encoders.size() == 1) {
    connectWeak(encoders[0], "on-key-set", G_CALLBACK(Callbacks::onKeySet), weak_from_this());
  } else {
    Logf("session " + ID, "video stays on the peer connection's send path: {} transports", encoders.size());
  }
  // DTLSSRTPEncoders returns references, and they are dropped here for every encoder, hooked or
  // not. The signal connection does not need one.
  for (auto* e : encoders) gst_object_unref(e);
}

// Called on DTLS's thread each time a handshake has set SRTP keys on the transport's encoder.
void Session::onKeysSet(GstElement* enc) {
  KeyNotice n;
  {
    // Lets one key change at a time arm, rekey or give up the send path. The lock is separate from
    // mu_, so signalling goes on meanwhile, and the logging is done after it is released.
    std::lock_guard lk(keyMu_);
    n = OnKeysSet(enc, out_);
  }
  const std::string tag = "session " + ID;
  switch (n.kind) {
    case KeyNotice::Armed: Logf(tag, "video sent directly over ICE"); break;
    case KeyNotice::Unchanged: Logf(tag, "DTLS keys set again, unchanged"); break;
    case KeyNotice::Rekeyed: Logf(tag, "video sent directly over ICE with the new DTLS keys"); break;
    case KeyNotice::StaysOnPeerPath: Logf(tag, "video stays on the peer connection's send path: {}", n.why); break;
    case KeyNotice::FellBack: Logf(tag, "video back on the peer connection's send path: {}", n.why); break;
    case KeyNotice::Ignored: break;
  }
}

// Asking for a frame also counts as a keep-alive. The cached key frame goes first and a new one is
// requested behind it.
void Session::RequestFrame() {
  KeepAlive();
  replayCachedIDR("requestFrame");
  b_.stream().RequestKeyframe("requestFrame");
}

void Session::KeepAlive() {
  std::lock_guard lk(mu_);
  // Stop has cancelled the timer by then, and arming it again would leave a timer running for a
  // closed session.
  if (closed_) return;
  lastKeepAlive_ = b_.now();
  armLivenessLocked();
}

// The caller passes the time, which has to come from the same clock as b_.now(), since that one
// stamped the two times it is compared with.
livenessClass Session::classify(Clock::time_point now) {
  std::lock_guard lk(mu_);
  return classifyLiveness(now, lastKeepAlive_, lastRTCP_);
}

// Needs mu_ held, as it replaces liveness_. The old timer is cancelled first, so each keep-alive
// pushes the timeout back by a whole interval. The timer holds the session weakly and finds
// nothing once it is gone.
void Session::armLivenessLocked() {
  if (liveness_) timers_.Cancel(*liveness_);
  liveness_ = timers_.After(opts_.liveness_interval, [w = weak_from_this()] {
    if (auto s = w.lock()) s->onLivenessTimeout();
  });
}

void Session::onLivenessTimeout() {
  livenessClass c;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    c = classifyLiveness(b_.now(), lastKeepAlive_, lastRTCP_);
    // Armed again on each timeout, so the check repeats until a keep-alive moves it or the session
    // closes. The timeout itself only logs and stops nothing.
    armLivenessLocked();
  }
  if (c == LivenessPassive) {
    Logf("session " + ID, "keepAlive timeout but RTCP fresh; passive, keeping stream alive");
  } else if (c == LivenessStale || c == LivenessDead) {
    Logf("session " + ID, "keepAlive+RTCP {}; awaiting janitor reclaim", String(c));
  }
}

}  // namespace nolvo::bridge
