/*
 * Builds a receive-only webrtcbin peer inside its own pipeline and turns what its callbacks report
 * into state that a test can wait on. The constructor sets up transceivers and data channels; the
 * test then passes the offer, the answer and candidates between the peers, and a pad callback
 * attaches a depayload and decode branch once video arrives. GStreamer threads write results into
 * Impl under one mutex and wake a condition variable, and the Wait methods sleep on it.
 * CreateOffer has to come before SetAnswer, and the receiver estimate needs an RTP session to
 * exist. The drop probe and the REMB hook are installed only when asked for.
 */
#define GST_USE_UNSTABLE_API
#include "test_viewer.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <gst/rtp/rtp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace nolvo::testing {

namespace {

// Waits for a webrtcbin promise from a thread outside webrtcbin.
GstStructure* waitReply(GstPromise* p) {
  // The reply belongs to the promise, so it is copied before the unref below frees it. The result
  // is null when the promise was interrupted, expired or answered without a structure. The caller
  // owns the copy, and the promise is used up in either case.
  GstStructure* out = nullptr;
  if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(p)) {
    out = gst_structure_copy(gst_promise_get_reply(p));
  }
  gst_promise_unref(p);
  return out;
}

}  // namespace

// The user data of every callback here is a raw pointer to this object. It lives on the heap
// behind impl_, so its address holds while the viewer exists, and the destructor stops the
// pipeline before the object goes away.
struct TestViewer::Impl {
  Options opts;
  GstElement* pipeline = nullptr;
  // Borrowed: the pipeline owns the element. It is set as the constructor's last step, so null
  // means that construction stopped early, which is what Create tests.
  GstElement* pc = nullptr;
  // Both channels are owned references, released in the destructor.
  GstWebRTCDataChannel* control = nullptr;
  GstWebRTCDataChannel* hover = nullptr;

  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  // Kept for the viewer's whole life, so that OnCandidate can replay what was gathered before it
  // was called.
  std::vector<Candidate> candidates;
  std::function<void(const Candidate&)> on_candidate;
  bool control_open = false;
  bool connected = false;
  int decoded = 0;
  std::uint64_t rtp_bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> first_decoded;
  std::string codec;
  std::string error;
  // An owned reference to the sink pad of the newest receiving branch. RequestKeyframe sends its
  // event upstream from here.
  GstPad* depay_sink = nullptr;
  // Taken from the caps of the video pad and written into the REMB as the stream the estimate
  // applies to; 0 until such a pad shows up.
  std::uint32_t media_ssrc = 0;
  // An owned reference, null until the first successful SetReceiverEstimate. Being set also means
  // that the RTCP hook is already connected.
  GObject* rtp_session = nullptr;  // hooked for receiver estimates

  // Bits per second; 0 means that no REMB is added. It is atomic because the test's thread sets it
  // while the RTP session's thread reads it.
  std::atomic<std::int64_t> estimate{0};
  std::atomic<int> arrived{0}, dropped{0};

  // Arriving datagrams: RTP and RTCP share the first two bits; RTCP's packet types 192-223 tell them apart.
  static GstPadProbeReturn dropSome(GstPad*, GstPadProbeInfo* info, gpointer d) {
    // Runs for each buffer leaving a nicesrc, before any decryption, so only the first two bytes
    // are looked at. DTLS and STUN share the socket and must pass, or the connection would never
    // come up; their top two bits are not 2. The marker bit does not confuse the RTCP test:
    // payload 106 gives a second byte of 106, or 234 with the marker, both outside 192-223.
    auto& m = *static_cast<Impl*>(d);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    std::uint8_t h[2] = {};
    if (gst_buffer_extract(b, 0, h, 2) != 2 || (h[0] >> 6) != 2 || (h[1] >= 192 && h[1] <= 223)) {
      return GST_PAD_PROBE_OK;
    }
    // With drop_every at 3, packets 3, 6, 9 and so on are dropped. The divisor cannot be 0,
    // because the constructor connects onElementAdded, the way to this probe, only for values
    // above 0.
    if (++m.arrived % m.opts.drop_every != 0) return GST_PAD_PROBE_OK;
    ++m.dropped;
    return GST_PAD_PROBE_DROP;
  }
  static void probeNiceSrc(GstElement* e, gpointer d) {
    // The same source can be reached by its own signal and by the walk through its bin. The mark
    // on the element keeps it to one probe; with two, each packet would be counted twice and the
    // drop rate would be off.
    if (g_object_get_data(G_OBJECT(e), "nolvo-drop")) return;
    g_object_set_data(G_OBJECT(e), "nolvo-drop", d);
    if (GstPad* src = gst_element_get_static_pad(e, "src")) {
      gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, dropSome, d, nullptr);
      gst_object_unref(src);
    }
  }
  // A transport's bin may arrive with its ICE source already inside.
  static void onElementAdded(GstBin*, GstBin*, GstElement* e, gpointer d) {
    // Handles two cases: the added element is itself a nicesrc, or it is a bin that already holds
    // some. Elements that are not bins end at the check below.
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "nicesrc") probeNiceSrc(e, d);
    if (!GST_IS_BIN(e)) return;
    GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(e), "nicesrc");
    GValue v = G_VALUE_INIT;
    while (it && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      probeNiceSrc(GST_ELEMENT(g_value_get_object(&v)), d);
      // Releases the element reference held by the value and leaves the value ready for the next
      // step of the iterator.
      g_value_unset(&v);
    }
    if (it) gst_iterator_free(it);
  }

  void fail(std::string e) {
    // Takes mu itself, and std::mutex is not recursive, so a caller that already holds it would
    // deadlock. Only the latest message is kept. Waiters are not woken, so a failure does not cut
    // a Wait call short.
    std::lock_guard lk(mu);
    error = std::move(e);
  }

  static void onCandidate(GstElement*, guint mline, gchar* cand, gpointer d) {
    auto* self = static_cast<Impl*>(d);
    // A null or empty string carries no candidate to pass on, so it is neither stored nor
    // reported.
    if (!cand || !*cand) return;
    Candidate c{mline, cand};
    std::function<void(const Candidate&)> fn;
    {
      std::lock_guard lk(self->mu);
      // Storing the candidate and reading the callback happen under one lock, as do the matching
      // steps in OnCandidate. A candidate is therefore either in the list that OnCandidate replays
      // or passed on from here, not both and not neither.
      self->candidates.push_back(c);
      fn = self->on_candidate;
    }
    // Called without mu, so the callback may use viewer methods that take the lock. It runs on the
    // thread that emitted the signal, not on the test's.
    if (fn) fn(c);
  }
  static void onState(GObject* obj, GParamSpec*, gpointer d) {
    auto* self = static_cast<Impl*>(d);
    int st = 0;
    g_object_get(obj, "connection-state", &st, nullptr);
    std::lock_guard lk(self->mu);
    // Follows the current state rather than latching: the flag turns false again when the
    // connection leaves the connected state.
    self->connected = st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    self->cv.notify_all();
  }
  static void onOpen(GstWebRTCDataChannel*, gpointer d) {
    auto* self = static_cast<Impl*>(d);
    std::lock_guard lk(self->mu);
    self->control_open = true;
    self->cv.notify_all();
  }
  static GstPadProbeReturn onDecoded(GstPad*, GstPadProbeInfo*, gpointer d) {
    auto* self = static_cast<Impl*>(d);
    // Sits on the final fakesink, so it counts decoder output, or depayloader output when decoding
    // is off. The time is taken only on the step from 0 to 1, and waiters are woken for each
    // buffer because WaitDecodedFrames may want any count.
    std::lock_guard lk(self->mu);
    if (++self->decoded == 1) self->first_decoded = std::chrono::steady_clock::now();
    self->cv.notify_all();
    return GST_PAD_PROBE_OK;
  }
  // A video stream arrived: depayload, parse, decode, count.
  static void onPad(GstElement*, GstPad* pad, gpointer d) {
    auto* self = static_cast<Impl*>(d);
    bool decode;
    GstElement* pipeline;
    {
      // Copies what is needed and lets go of mu at once, since fail() and the blocks further down
      // take it again.
      std::lock_guard lk(self->mu);
      decode = self->opts.decode;
      pipeline = self->pipeline;
    }
    // webrtcbin can announce sink pads through the same signal; only source pads carry received
    // media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // The pad may not have caps set yet when it is announced; the query then tells what it can
    // produce. Both calls return a reference that is released below, after the strings have been
    // copied out of the structure.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    // A missing field gives a null pointer, from which std::string must not be built, hence the
    // fallback to an empty string. An empty encoding name ends in the plain fakesink branch.
    std::string enc = gst_structure_get_string(s, "encoding-name") ? gst_structure_get_string(s, "encoding-name") : "";
    std::string media = gst_structure_get_string(s, "media") ? gst_structure_get_string(s, "media") : "";
    guint ssrc = 0;
    const bool has_ssrc = gst_structure_get_uint(s, "ssrc", &ssrc);
    gst_caps_unref(caps);
    if (has_ssrc && media == "video") {
      std::lock_guard lk(self->mu);
      self->media_ssrc = ssrc;
    }
    GstElement* bin = nullptr;
    if (media == "video" && (enc == "H264" || enc == "H265")) {
      std::string lc = enc == "H264" ? "h264" : "h265";
      // One decoding thread: frame threading would hold frames back and show up in the time to first frame.
      std::string desc = decode
                             ? "queue ! rtp" + lc + "depay ! " + lc + "parse ! avdec_" + lc +
                                   " max-threads=1 ! fakesink name=sink sync=false"
                             : "queue ! rtp" + lc + "depay ! fakesink name=sink sync=false";
      GError* err = nullptr;
      // TRUE asks for ghost pads on the unlinked ends, so the queue's input becomes the bin's own
      // pad named "sink". The lookup further down relies on that name, and a bare fakesink has a
      // pad of the same name, so both branches are handled alike.
      bin = gst_parse_bin_from_description(desc.c_str(), TRUE, &err);
      if (!bin) {
        // No lock is held here, as fail() needs it. A missing decoder plugin ends up here, and the
        // pad stays unlinked.
        self->fail(std::string("decoder: ") + (err ? err->message : "?"));
        if (err) g_error_free(err);
        return;
      }
      GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
      GstPad* sp = gst_element_get_static_pad(sink, "sink");
      // The probe goes on before the bin joins the pipeline, so the very first frame is counted
      // and timed.
      gst_pad_add_probe(sp, GST_PAD_PROBE_TYPE_BUFFER, &Impl::onDecoded, self, nullptr);
      gst_object_unref(sp);
      gst_object_unref(sink);
      std::lock_guard lk(self->mu);
      self->codec = enc;
    } else {
      // Anything that is not H.264 or H.265 video is still consumed, because pushing into an
      // unlinked pad would return a not-linked error to the stream.
      bin = gst_element_factory_make("fakesink", nullptr);
    }
    gst_bin_add(GST_BIN(pipeline), bin);
    // The pipeline is already playing, and an element added later does not follow by itself. Left
    // in NULL, the branch would refuse the buffers.
    gst_element_sync_state_with_parent(bin);
    GstPad* in = gst_element_get_static_pad(bin, "sink");
    // Installed ahead of the link so that no early packet is missed. The probe sits before the
    // depayloader, so the sizes it adds include the RTP headers.
    gst_pad_add_probe(
        in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) {
          auto* self = static_cast<Impl*>(d);
          std::size_t n = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
          std::lock_guard lk(self->mu);
          self->rtp_bytes += n;
          return GST_PAD_PROBE_OK;
        },
        self, nullptr);
    gst_pad_link(pad, in);
    std::lock_guard lk(self->mu);
    // A later pad replaces the stored one, and the reference to the previous pad is dropped here.
    // RequestKeyframe takes its own reference under the same lock, so it cannot be left with a
    // freed pad.
    if (self->depay_sink) gst_object_unref(self->depay_sink);
    self->depay_sink = in;  // keeps the reference
  }

  // Appends a REMB to the compound report the RTP session is about to send: "REMB", the number of SSRCs, a
  // 6-bit exponent with an 18-bit mantissa, then the sender's SSRC.
  static gboolean onSendingRTCP(GObject* session, GstBuffer* buf, gboolean, gpointer d) {
    auto* self = static_cast<Impl*>(d);
    std::uint64_t mantissa = static_cast<std::uint64_t>(self->estimate.load());
    // Without an estimate the report goes out as the session built it.
    if (mantissa == 0) return FALSE;
    unsigned exp = 0;
    // The mantissa has 18 bits, at most 262143, so the value is halved until it fits, and the bits
    // shifted out are lost. For 5000000 that takes five halvings: mantissa 156250 with exponent 5,
    // and 156250 * 32 is 5000000 again.
    while (mantissa > 0x3ffff) {
      mantissa >>= 1;
      ++exp;
    }
    std::uint32_t media = 0;
    {
      // Held just for the copy, so that mu is not kept while calling into the session and the RTCP
      // buffer.
      std::lock_guard lk(self->mu);
      media = self->media_ssrc;
    }
    guint own = 0;
    g_object_get(session, "internal-ssrc", &own, nullptr);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buf, GST_MAP_READWRITE, &rtcp)) return FALSE;
    GstRTCPPacket pkt;
    bool added = false;
    // Fails when the buffer has no room left for another packet; the report is then sent without
    // an estimate.
    if (gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &pkt)) {
      gst_rtcp_packet_fb_set_type(&pkt, GST_RTCP_PSFB_TYPE_AFB);
      gst_rtcp_packet_fb_set_sender_ssrc(&pkt, own);
      // The header's media SSRC stays 0; the stream concerned is named in the payload below.
      gst_rtcp_packet_fb_set_media_ssrc(&pkt, 0);
      // The length counts 32-bit words: 3 words are 12 bytes, for the 4-byte name, 1 byte of
      // count, 3 bytes of exponent and mantissa, and 4 bytes of SSRC.
      if (gst_rtcp_packet_fb_set_fci_length(&pkt, 3)) {
        guint8* fci = gst_rtcp_packet_fb_get_fci(&pkt);
        std::memcpy(fci, "REMB", 4);
        fci[4] = 1;
        // The upper six bits hold the exponent and the lower two the top of the mantissa. For
        // 5000000 the mantissa is 0x2625A and the exponent 5, so the three bytes are 0x16, 0x62
        // and 0x5A; the casts cut off the higher bits.
        fci[5] = static_cast<guint8>((exp << 2) | ((mantissa >> 16) & 3));
        fci[6] = static_cast<guint8>(mantissa >> 8);
        fci[7] = static_cast<guint8>(mantissa);
        // Network byte order, most significant byte first.
        for (int i = 0; i < 4; ++i) fci[8 + i] = static_cast<guint8>(media >> (24 - 8 * i));
        added = true;
      } else {
        // Takes the half-made packet out again, so that the compound report stays well formed.
        gst_rtcp_packet_remove(&pkt);
      }
    }
    // Unmapping writes the new total size back to the buffer, so it has to happen on both outcomes
    // before returning.
    gst_rtcp_buffer_unmap(&rtcp);
    return added;
  }

  // Returns the predicate's value at the end, so false means that the limit passed with the
  // condition still unmet. The predicate runs with mu held: it has to read the fields directly, as
  // calling a method that locks would deadlock. Whoever changes a field waited on must notify cv.
  template <class Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
};

std::unique_ptr<TestViewer> TestViewer::Create(Options opts) {
  auto v = std::make_unique<TestViewer>(std::move(opts));
  // The constructor cannot return a result, so a null pc stands for its failure, and the reason is
  // read from LastError before the object is destroyed.
  if (!v->impl_->pc) {
    std::fprintf(stderr, "test viewer: %s\n", v->LastError().c_str());
    return nullptr;
  }
  return v;
}

TestViewer::TestViewer(Options opts) : impl_(std::make_unique<Impl>()) {
  gst_init(nullptr, nullptr);
  auto& m = *impl_;
  {
    // Under mu: the pad callback reads both on a GStreamer thread, handed over by GLib out of TSan's sight.
    std::lock_guard lk(m.mu);
    m.opts = std::move(opts);
    m.pipeline = gst_pipeline_new(nullptr);
  }
  // A new pipeline has a floating reference. Sinking it makes this object the owner, and the
  // destructor's unref matches it.
  gst_object_ref_sink(m.pipeline);
  GstElement* pc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pc) {
    m.fail("webrtcbin is not available");
    return;
  }
  gst_bin_add(GST_BIN(m.pipeline), pc);
  gst_util_set_object_arg(G_OBJECT(pc), "bundle-policy", "max-bundle");
  // A short jitter buffer, as a browser has on a quiet network (the default holds every packet 200 ms).
  g_object_set(pc, "latency", 20u, nullptr);
  // Naming a local address makes libnice gather on that address instead of looking up the
  // machine's interfaces. It must be done before gathering, which starts when CreateOffer applies
  // the local description. The agent is reached through webrtcbin's ICE object, and both
  // references obtained on the way are released here.
  if (m.opts.loopback) {
    GObject* ice = nullptr;
    g_object_get(pc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent, &addr);
    g_object_unref(agent);
    g_object_unref(ice);
  }
  // Connected before the pipeline starts, so that no signal can be missed.
  g_signal_connect(pc, "on-ice-candidate", G_CALLBACK(&Impl::onCandidate), &m);
  g_signal_connect(pc, "notify::connection-state", G_CALLBACK(&Impl::onState), &m);
  g_signal_connect(pc, "pad-added", G_CALLBACK(&Impl::onPad), &m);
  if (m.opts.drop_every > 0) g_signal_connect(pc, "deep-element-added", G_CALLBACK(&Impl::onElementAdded), &m);
  // webrtcbin has to have left the NULL state before it will create the data channels further
  // down.
  gst_element_set_state(m.pipeline, GST_STATE_PLAYING);

  if (m.opts.with_audio) {
    GstCaps* a = gst_caps_from_string(
        "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,encoding-params=(string)2");
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(pc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, a, &t);
    // The caps stay ours after the signal, and so does the returned transceiver reference;
    // webrtcbin keeps its own, so both are released here.
    gst_caps_unref(a);
    if (t) gst_object_unref(t);
  }
  // One caps object collects a structure per codec for a single transceiver, so the codecs become
  // alternatives within one video section, in the order of the options, rather than a section
  // each.
  GstCaps* v = gst_caps_new_empty();
  for (const auto& c : m.opts.codecs) {
    // The comparison is with "H265" alone; any other entry is offered as H.264.
    std::string s = c == "H265"
                        ? "application/x-rtp,media=video,encoding-name=H265,clock-rate=90000,payload=116,"
                          "rtcp-fb-nack-pli=true,rtcp-fb-ccm-fir=true,rtcp-fb-nack=true"
                        : "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=106,"
                          "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
                          "rtcp-fb-nack-pli=true,rtcp-fb-ccm-fir=true,rtcp-fb-nack=true";
    if (m.opts.header_extensions) {
      s += ",extmap-4=(string)urn:ietf:params:rtp-hdrext:sdes:mid,"
           "extmap-10=(string)urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id,"
           "extmap-11=(string)urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
    }
    // Appending takes ownership of the new caps, so they are not released separately.
    gst_caps_append(v, gst_caps_from_string(s.c_str()));
  }
  GstWebRTCRTPTransceiver* t = nullptr;
  g_signal_emit_by_name(pc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, v, &t);
  gst_caps_unref(v);
  if (t) {
    // Lets the jitter buffer ask for missing packets again, which is what drop_every relies on.
    g_object_set(t, "do-nack", TRUE, nullptr);
    gst_object_unref(t);
  }

  // webrtcbin does not take the option structures.
  GstStructure* control_opts = gst_structure_new("application/data-channel", "negotiated", G_TYPE_BOOLEAN, TRUE, "id",
                                                 G_TYPE_INT, 1, "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
  // With max-retransmits at 0 and no ordering, a lost hover message is gone and does not hold back
  // later ones. As both channels are negotiated, nothing about them is announced in-band, and the
  // other peer has to create them with the same ids.
  GstStructure* hover_opts = gst_structure_new("application/data-channel", "negotiated", G_TYPE_BOOLEAN, TRUE, "id",
                                               G_TYPE_INT, 2, "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits",
                                               G_TYPE_INT, 0, nullptr);
  g_signal_emit_by_name(pc, "create-data-channel", "control", control_opts, &m.control);
  g_signal_emit_by_name(pc, "create-data-channel", "hover", hover_opts, &m.hover);
  gst_structure_free(control_opts);
  gst_structure_free(hover_opts);
  // Returns with pc still null, so Create reports the failure; a channel that was made is released
  // by the destructor.
  if (!m.control || !m.hover) {
    m.fail("data channels refused");
    return;
  }
  // Connecting this late misses nothing: a channel can open only after the connection is up, and
  // that needs an answer that has not been requested yet.
  g_signal_connect(m.control, "on-open", G_CALLBACK(&Impl::onOpen), &m);
  m.pc = pc;
}

TestViewer::~TestViewer() {
  auto& m = *impl_;
  // Has to come first. Going to NULL ends the streaming threads, so no pad probe is still using
  // Impl when its references are released below.
  gst_element_set_state(m.pipeline, GST_STATE_NULL);
  // GLib ended the pipeline's threads out of ThreadSanitizer's sight; their last writes were under mu.
  { std::lock_guard lk(m.mu); }
  if (m.control) g_object_unref(m.control);
  if (m.hover) g_object_unref(m.hover);
  if (m.depay_sink) gst_object_unref(m.depay_sink);
  if (m.rtp_session) {
    // Someone else may still hold the session, so the handler is disconnected; otherwise it could
    // be called with a pointer to a destroyed Impl.
    g_signal_handlers_disconnect_by_data(m.rtp_session, &m);
    g_object_unref(m.rtp_session);
  }
  gst_object_unref(m.pipeline);
}

std::string TestViewer::CreateOffer() {
  auto& m = *impl_;
  // Blocks until webrtcbin's own thread has answered, so it must not be called from one of the
  // viewer's callbacks.
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(m.pc, "create-offer", nullptr, p);
  GstStructure* reply = waitReply(p);
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (reply) gst_structure_free(reply);
  if (!offer) {
    m.fail("create-offer failed");
    return "";
  }
  // The text is taken before the local description is applied, so it holds no gathered candidates;
  // those reach the test through OnCandidate.
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  std::string out = text;
  g_free(text);
  GstPromise* lp = gst_promise_new();
  g_signal_emit_by_name(m.pc, "set-local-description", offer, lp);
  // Waiting here means that webrtcbin has dealt with the local description before the offer leaves
  // this method, so an answer cannot overtake it.
  if (GstStructure* r = waitReply(lp)) gst_structure_free(r);
  gst_webrtc_session_description_free(offer);
  return out;
}

bool TestViewer::SetAnswer(const std::string& sdp) {
  auto& m = *impl_;
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &msg);
  // The description takes over msg and frees it together with itself, so there is no separate
  // free.
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(m.pc, "set-remote-description", d, p);
  gst_webrtc_session_description_free(d);
  GstStructure* reply = waitReply(p);
  bool ok = true;
  // A rejected answer shows as an error field in the reply; a reply without that field, or no
  // reply at all, counts as success.
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    m.fail(std::string("set-remote-description: ") + (err ? err->message : "?"));
    if (err) g_error_free(err);
    ok = false;
  }
  if (reply) gst_structure_free(reply);
  return ok;
}

// mline is the index of the media section in the SDP, the same number that a Candidate carries.
void TestViewer::AddRemoteCandidate(unsigned mline, const std::string& candidate) {
  g_signal_emit_by_name(impl_->pc, "add-ice-candidate", mline, candidate.c_str());
}

void TestViewer::OnCandidate(std::function<void(const Candidate&)> fn) {
  std::vector<Candidate> earlier;
  {
    std::lock_guard lk(impl_->mu);
    // Installed under the same lock as the copy of the list, which pairs with onCandidate. The
    // replay runs on the caller's thread after the lock is released, later calls on webrtcbin's
    // thread, so fn has to cope with both.
    impl_->on_candidate = fn;
    earlier = impl_->candidates;
  }
  for (const auto& c : earlier) fn(c);
}

bool TestViewer::SendControl(const std::vector<std::uint8_t>& msg) {
  // g_bytes_new copies the data, so msg need not outlive the call. The message goes out as binary,
  // and a failed send leaves its reason in LastError.
  GBytes* b = g_bytes_new(msg.data(), msg.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(impl_->control, b, &err);
  g_bytes_unref(b);
  if (err) {
    impl_->fail(err->message);
    g_error_free(err);
  }
  return ok;
}

void TestViewer::RequestKeyframe() {
  GstPad* pad = nullptr;
  {
    std::lock_guard lk(impl_->mu);
    // The extra reference keeps the pad alive after mu is released, even if onPad replaces it
    // meanwhile.
    if (impl_->depay_sink) pad = GST_PAD(gst_object_ref(impl_->depay_sink));
  }
  // Before any stream has arrived there is nobody to ask, and the request is silently dropped.
  if (!pad) return;
  // The RTP session turns an upstream force-key-unit event into a picture-loss indication.
  GstEvent* ev = gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                      gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE,
                                                        nullptr));
  // Sent without mu, since the event travels upstream through webrtcbin on this very thread. The
  // push takes ownership of the event. Going out from a sink pad, it reaches the RTP session
  // without passing the decoder.
  gst_pad_push_event(pad, ev);
  gst_object_unref(pad);
}

bool TestViewer::SetReceiverEstimate(std::int64_t bps) {
  auto& m = *impl_;
  // Negative values become 0, which makes onSendingRTCP leave the reports alone.
  m.estimate = bps < 0 ? 0 : bps;
  {
    std::lock_guard lk(m.mu);
    // The hook is connected once and later calls just change the number. A second connection would
    // add two REMB packets to each report.
    if (m.rtp_session) return true;
  }
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(m.pc), "rtpbin");
  if (!rtpbin) {
    m.fail("webrtcbin has no rtpbin");
    return false;
  }
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);  // bundled: one session
  gst_object_unref(rtpbin);
  // The session exists only after rtpbin has set one up. The estimate stored above remains, but
  // nothing sends it until a later call succeeds in connecting the hook.
  if (!session) {
    m.fail("no RTP session yet");
    return false;
  }
  // The property is in nanoseconds, so this is 500000000. The cast fixes the width, because a
  // variadic call does not convert the argument to the property's 64-bit type.
  g_object_set(session, "rtcp-min-interval", static_cast<guint64>(500 * GST_MSECOND), nullptr);
  g_signal_connect(session, "on-sending-rtcp", G_CALLBACK(&Impl::onSendingRTCP), &m);
  std::lock_guard lk(m.mu);
  m.rtp_session = session;  // keeps the reference
  return true;
}

bool TestViewer::WaitControlOpen(std::chrono::milliseconds limit) {
  return impl_->waitFor(limit, [&] { return impl_->control_open; });
}
// n is the total since the viewer was made, not a number of further frames. To wait for 10 more,
// pass DecodedFrames() + 10.
bool TestViewer::WaitDecodedFrames(int n, std::chrono::milliseconds limit) {
  return impl_->waitFor(limit, [&] { return impl_->decoded >= n; });
}
// Tells whether the peer is connected now; a connection that came and went between two checks is
// not seen.
bool TestViewer::WaitConnected(std::chrono::milliseconds limit) {
  return impl_->waitFor(limit, [&] { return impl_->connected; });
}
// Atomic, so it needs no lock.
int TestViewer::DroppedPackets() { return impl_->dropped.load(); }
int TestViewer::DecodedFrames() {
  std::lock_guard lk(impl_->mu);
  return impl_->decoded;
}
// Empty until the first buffer reaches the end of the video branch.
std::optional<std::chrono::steady_clock::time_point> TestViewer::FirstDecodedAt() {
  std::lock_guard lk(impl_->mu);
  return impl_->first_decoded;
}
std::optional<TestViewer::SenderReport> TestViewer::LastSenderReport() {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl_->pc), "rtpbin");
  // An empty result covers each way of having no report: no rtpbin, no session, no statistics, or
  // no remote source that has sent one.
  if (!rtpbin) return std::nullopt;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (!session) return std::nullopt;
  GstStructure* stats = nullptr;
  // Gives a snapshot owned by this method. The array and the structures read below belong to it,
  // so it is freed only after the loop has copied the numbers out.
  g_object_get(session, "stats", &stats, nullptr);
  g_object_unref(session);
  if (!stats) return std::nullopt;
  std::optional<SenderReport> out;
  // The sources come as a GValueArray, a deprecated GLib type, hence the silenced warnings. The
  // type is checked before the cast, and any other content leaves arr null, which ends the loop at
  // once.
  const GValue* sources = gst_structure_get_value(stats, "source-stats");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* arr = sources && G_VALUE_HOLDS(sources, g_value_array_get_type())
                         ? static_cast<GValueArray*>(g_value_get_boxed(sources)) : nullptr;
  for (guint i = 0; arr && i < arr->n_values && !out; ++i) {
    const GstStructure* s = gst_value_get_structure(g_value_array_get_nth(arr, i));
    // The session lists its own sources beside the remote ones. An entry that lacks one of the
    // first three fields, is internal or has no report yet is skipped, and the search stops at the
    // first that fits.
    gboolean internal = TRUE, have_sr = FALSE;
    guint ssrc = 0, rtp = 0, packets = 0, octets = 0;
    guint64 ntp = 0;
    if (!s || !gst_structure_get(s, "internal", G_TYPE_BOOLEAN, &internal, "have-sr", G_TYPE_BOOLEAN, &have_sr,
                                 "ssrc", G_TYPE_UINT, &ssrc, nullptr) ||
        internal || !have_sr) {
      continue;
    }
    gst_structure_get(s, "sr-ntptime", G_TYPE_UINT64, &ntp, "sr-rtptime", G_TYPE_UINT, &rtp, "sr-packet-count",
                      G_TYPE_UINT, &packets, "sr-octet-count", G_TYPE_UINT, &octets, nullptr);
    out = SenderReport{ssrc, ntp, rtp, packets, octets};
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  gst_structure_free(stats);
  return out;
}

std::uint64_t TestViewer::ReceivedBytes() {
  std::lock_guard lk(impl_->mu);
  return impl_->rtp_bytes;
}
// Empty until a video branch has been built; it is set while the branch is put together, before
// its first frame.
std::string TestViewer::DecodedCodec() {
  std::lock_guard lk(impl_->mu);
  return impl_->codec;
}
std::string TestViewer::LastError() {
  std::lock_guard lk(impl_->mu);
  return impl_->error;
}

}  // namespace nolvo::testing
