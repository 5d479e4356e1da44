#include "bridge/direct_send.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <nice/agent.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>

#include "base/error.h"
#include "base/tsan.h"

namespace nolvo::bridge {

namespace {

// webrtcbin puts a FEC encoder (rtpulpfecenc, then rtpredenc) in front of every sending track whether or not the
// answer uses FEC, and neither element takes a buffer list: each frame's packets then went one by one through every
// element after them (pacing, RTP session, retransmission store, SRTP, funnels, socket), a push and its locks each.
// While both pass packets through unchanged, a frame's list goes around them whole. Anything else (a single buffer,
// FEC or RED in use, a caps change not yet passed on) takes the encoders' own path.
bool factoryIs(GstElement* e, std::string_view name) {
  GstElementFactory* f = e ? gst_element_get_factory(e) : nullptr;
  return f && name == gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f));
}

GstPadProbeReturn bypassIdleFEC(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstPadProbeReturn ret = GST_PAD_PROBE_OK;
  GstElement* ulp = gst_pad_get_parent_element(pad);
  GstPad* ulp_src = ulp ? gst_element_get_static_pad(ulp, "src") : nullptr;
  GstPad* red_sink = ulp_src ? gst_pad_get_peer(ulp_src) : nullptr;
  GstElement* red = red_sink ? gst_pad_get_parent_element(red_sink) : nullptr;
  GstPad* red_src = factoryIs(red, "rtpredenc") ? gst_element_get_static_pad(red, "src") : nullptr;
  if (red_src) {
    guint fec_pt = 0, distance = 1;
    gboolean always_red = TRUE;
    g_object_get(ulp, "pt", &fec_pt, nullptr);
    g_object_get(red, "distance", &distance, "allow-no-red-blocks", &always_red, nullptr);
    GstCaps* in = gst_pad_get_current_caps(pad);
    GstCaps* out = gst_pad_get_current_caps(red_src);
    if (fec_pt == 255 && distance == 0 && !always_red && in && out && gst_caps_is_equal(in, out)) {
      GST_PAD_PROBE_INFO_FLOW_RETURN(info) = gst_pad_push_list(red_src, GST_PAD_PROBE_INFO_BUFFER_LIST(info));
      GST_PAD_PROBE_INFO_DATA(info) = nullptr;
      ret = GST_PAD_PROBE_HANDLED;
    }
    if (in) gst_caps_unref(in);
    if (out) gst_caps_unref(out);
    gst_object_unref(red_src);
  }
  if (red) gst_object_unref(red);
  if (red_sink) gst_object_unref(red_sink);
  if (ulp_src) gst_object_unref(ulp_src);
  if (ulp) gst_object_unref(ulp);
  return ret;
}

// After a fall back the payloader's packets go on by webrtcbin's path, numbered on from the own path's last one (the
// payloader's count stopped when the own path took over).
void renumber(GstBuffer* b, RTPOut& out) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp)) return;
  if (auto seq = out.NextSeq()) gst_rtp_buffer_set_seq(&rtp, *seq);
  gst_rtp_buffer_unmap(&rtp);
}

// While the session's own send path is armed, the payloader's packets go there and no further (only those of a unit
// that reached the payloader just before); after a fall back they go on, renumbered.
GstPadProbeReturn sendDirectly(GstPad*, GstPadProbeInfo* info, gpointer d) {
  RTPOut& out = **static_cast<std::shared_ptr<RTPOut>*>(d);
  if (!out.armed()) {
    if (!out.fellBack()) return GST_PAD_PROBE_OK;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
      GST_PAD_PROBE_INFO_DATA(info) = list;
      for (guint i = 0; i < gst_buffer_list_length(list); ++i) renumber(gst_buffer_list_get_writable(list, i), out);
    } else {
      GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
      GST_PAD_PROBE_INFO_DATA(info) = buf;
      renumber(buf, out);
    }
    return GST_PAD_PROBE_OK;
  }
  auto copy = [](GstBuffer* b, std::uint8_t* dst, std::size_t cap) -> std::size_t {
    const std::size_t n = gst_buffer_get_size(b);
    return n <= cap ? gst_buffer_extract(b, 0, dst, n) : 0;
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    out.Send(gst_buffer_list_length(list), [&](std::size_t i, std::uint8_t* dst, std::size_t cap) {
      return copy(gst_buffer_list_get(list, guint(i)), dst, cap);
    });
  } else {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    out.Send(1, [&](std::size_t, std::uint8_t* dst, std::size_t cap) { return copy(buf, dst, cap); });
  }
  return GST_PAD_PROBE_DROP;
}

// The track's access units, once the session's own send path is armed, are packetised there and go no further.
struct DirectTrack {
  std::shared_ptr<RTPOut> out;
  RTPOut::Track track;
  std::uint32_t ts_offset = 0;  // the payloader's, so that RTP time goes on across the switch
  bool numbering = false;       // RTPOut numbers on from here (only the track's streaming thread touches this)
};

GstPadProbeReturn packetiseDirectly(GstPad* pad, GstPadProbeInfo* info, gpointer d) {
  auto& t = *static_cast<DirectTrack*>(d);
  if (!t.out->armed()) return GST_PAD_PROBE_OK;
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  base::HandOffAcquire(buf);  // pushed into the track by WriteAU on another thread
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return GST_PAD_PROBE_DROP;
  // The payloader's RTP time: its offset plus the buffer's running time (the track's segment starts at zero).
  const GstClockTime pts = GST_BUFFER_PTS_IS_VALID(buf) ? GST_BUFFER_PTS(buf) : 0;
  const auto rtp_ts = std::uint32_t(t.ts_offset + gst_util_uint64_scale_int(pts, RTPOut::kClockRate, GST_SECOND));
  // When the pipeline's running time was pts (WriteAU stamps the running time it writes at): the sender reports'
  // RTP clock.
  auto sampled_at = std::chrono::steady_clock::now();
  if (GstElement* e = GST_ELEMENT(GST_PAD_PARENT(pad))) {
    const GstClockTime now = gst_element_get_current_running_time(e);
    if (GST_CLOCK_TIME_IS_VALID(now) && now >= pts) sampled_at -= std::chrono::nanoseconds(now - pts);
  }
  // The payloader's last number matters only for the first unit; after it RTPOut keeps its own count.
  guint last_seq = 0;
  if (GstObject* pay = t.numbering ? nullptr : gst_pad_get_parent(pad)) {
    g_object_get(pay, "seqnum", &last_seq, nullptr);
    gst_object_unref(pay);
  }
  t.numbering |=
      t.out->SendAccessUnit(t.track, {map.data, map.size}, rtp_ts, std::uint16_t(last_seq + 1), sampled_at);
  gst_buffer_unmap(buf, &map);
  return GST_PAD_PROBE_DROP;
}

// Once the own path is armed it writes the RTCP of the streams it sends. The peer connection's RTP session reports
// from an SSRC of its own, but were it to report from one of those streams (its caps name the track's SSRC), it
// would do so under the same SRTCP key with indices of its own, and one index protected twice gives two packets
// one key stream: such packets are dropped, also after a fall back (it may be under the keys this path used). Its
// other RTCP goes on.
GstPadProbeReturn keepOwnRTCP(GstPad*, GstPadProbeInfo* info, gpointer d) {
  RTPOut& out = **static_cast<std::shared_ptr<RTPOut>*>(d);
  if (!out.armed() && !out.fellBack()) return GST_PAD_PROBE_OK;
  auto ours = [&](GstBuffer* b) {
    std::uint8_t h[8];
    if (gst_buffer_extract(b, 0, h, sizeof h) != sizeof h) return false;
    return out.Owns((std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) | (std::uint32_t(h[6]) << 8) | h[7]);
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = gst_buffer_list_length(list); i-- > 0;) {
      if (ours(gst_buffer_list_get(list, i))) gst_buffer_list_remove(list, i, 1);
    }
    return gst_buffer_list_length(list) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  }
  return ours(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Each RTCP input of the encoder: webrtcbin names them rtcp_sink_<session>.
void filterRTCPInputs(GstElement* enc, const std::shared_ptr<RTPOut>& out) {
  GstIterator* it = gst_element_iterate_sink_pads(enc);
  GValue v = G_VALUE_INIT;
  while (it && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    GstPad* pad = GST_PAD(g_value_get_object(&v));
    gchar* name = gst_pad_get_name(pad);
    if (name && g_str_has_prefix(name, "rtcp_sink")) {
      gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), keepOwnRTCP,
                        new std::shared_ptr<RTPOut>(out),
                        [](gpointer d) { delete static_cast<std::shared_ptr<RTPOut>*>(d); });
    }
    g_free(name);
    g_value_unset(&v);
  }
  if (it) gst_iterator_free(it);
}

GstElement* firstByFactory(GstBin* bin, const char* factory) {
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_all_by_element_factory_name(bin, factory);
  GValue v = G_VALUE_INIT;
  if (it && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    found = GST_ELEMENT(g_value_dup_object(&v));
    g_value_unset(&v);
  }
  if (it) gst_iterator_free(it);
  return found;
}

void onElementAdded(GstBin*, GstBin*, GstElement* e, gpointer) {
  if (!factoryIs(e, "rtpulpfecenc")) return;
  if (GstPad* sink = gst_element_get_static_pad(e, "sink")) {
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER_LIST, bypassIdleFEC, nullptr, nullptr);
    gst_object_unref(sink);
  }
}

}  // namespace

void AttachDirectSend(GstElement* pay, std::shared_ptr<RTPOut> out, RTPOut::Track track, std::uint32_t ts_offset) {
  out->Reserve(track.ssrc);
  if (GstPad* pay_src = gst_element_get_static_pad(pay, "src")) {
    gst_pad_add_probe(pay_src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      sendDirectly, new std::shared_ptr<RTPOut>(out),
                      [](gpointer d) { delete static_cast<std::shared_ptr<RTPOut>*>(d); });
    gst_object_unref(pay_src);
  }
  if (GstPad* pay_sink = gst_element_get_static_pad(pay, "sink")) {
    gst_pad_add_probe(pay_sink, GST_PAD_PROBE_TYPE_BUFFER, packetiseDirectly,
                      new DirectTrack{std::move(out), track, ts_offset},
                      [](gpointer d) { delete static_cast<DirectTrack*>(d); });
    gst_object_unref(pay_sink);
  }
}

void BypassIdleFEC(GstElement* webrtcbin) {
  g_signal_connect(webrtcbin, "deep-element-added", G_CALLBACK(onElementAdded), nullptr);
}

std::vector<GstElement*> DTLSSRTPEncoders(GstElement* webrtcbin) {
  std::vector<GstElement*> encoders;
  if (GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(webrtcbin), "dtlssrtpenc")) {
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      encoders.push_back(GST_ELEMENT(g_value_dup_object(&v)));
      g_value_unset(&v);
    }
    gst_iterator_free(it);
  }
  return encoders;
}

namespace {

// The keys the transport's last DTLS handshake agreed, read where GStreamer documents them: the DTLS encoder's
// encoder-key, srtp-cipher and srtp-auth (GstDtlsSrtpCipher 1: AES-128 counter mode; GstDtlsSrtpAuth 1 and 2:
// HMAC-SHA1 with 32- and 80-bit tags). The SRTP encoder that webrtcbin's own path protects with must hold the same
// key; anything else is a structure this code does not know, and no key at all is the answer.
struct Keys {
  std::vector<std::uint8_t> master;
  SRTPProtector::Tag tag = SRTPProtector::Tag::SHA1_80;
  Keys() = default;
  Keys(Keys&&) = default;
  ~Keys() { OPENSSL_cleanse(master.data(), master.size()); }
};

std::vector<std::uint8_t> bufferBytes(GstBuffer* b) {
  std::vector<std::uint8_t> out(b ? gst_buffer_get_size(b) : 0);
  if (b) gst_buffer_extract(b, 0, out.data(), out.size());
  return out;
}

base::Result<Keys> keysOf(GstElement* enc) {
  if (!GST_IS_BIN(enc)) return base::Fail(base::Error("the DTLS-SRTP encoder is not a bin"));
  GstElement* dtls = firstByFactory(GST_BIN(enc), "dtlsenc");
  if (!dtls) return base::Fail(base::Error("no DTLS encoder in the DTLS-SRTP encoder"));
  GstBuffer* key = nullptr;
  guint cipher = 0, auth = 0;
  g_object_get(dtls, "encoder-key", &key, "srtp-cipher", &cipher, "srtp-auth", &auth, nullptr);
  gst_object_unref(dtls);
  Keys k;
  k.master = bufferBytes(key);
  if (key) gst_buffer_unref(key);
  if (k.master.empty()) return base::Fail(base::Error("no SRTP key"));
  if (cipher != 1 || (auth != 1 && auth != 2)) {
    return base::Fail(base::Errorf("SRTP profile (cipher {}, auth {})", cipher, auth));
  }
  k.tag = auth == 2 ? SRTPProtector::Tag::SHA1_80 : SRTPProtector::Tag::SHA1_32;
  // Every SRTP encoder in it (webrtcbin makes one) must protect with that key.
  bool same = true;
  if (GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(enc), "srtpenc")) {
    GValue v = G_VALUE_INIT;
    while (same && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      GstBuffer* used = nullptr;
      g_object_get(g_value_get_object(&v), "key", &used, nullptr);
      std::vector<std::uint8_t> u = bufferBytes(used);
      if (used) gst_buffer_unref(used);
      same = u.size() == k.master.size() && CRYPTO_memcmp(u.data(), k.master.data(), u.size()) == 0;
      OPENSSL_cleanse(u.data(), u.size());
      g_value_unset(&v);
    }
    gst_iterator_free(it);
  }
  if (!same) return base::Fail(base::Error("the SRTP encoder's key is not the DTLS key"));
  return k;
}

// The ICE agent behind the encoder (its src pad feeds a nicesink), as a transport for batches of packets.
base::Result<RTPOut::Transmit> transportOf(GstElement* enc) {
  GstPad* enc_src = gst_element_get_static_pad(enc, "src");
  GstPad* peer = enc_src ? gst_pad_get_peer(enc_src) : nullptr;
  GstElement* sink = peer ? gst_pad_get_parent_element(peer) : nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0, component = 0;
  if (factoryIs(sink, "nicesink")) {
    g_object_get(sink, "agent", &agent, "stream", &stream, "component", &component, nullptr);
  }
  if (sink) gst_object_unref(sink);
  if (peer) gst_object_unref(peer);
  if (enc_src) gst_object_unref(enc_src);
  if (!agent) return base::Fail(base::Error("no ICE transport"));
  std::shared_ptr<NiceAgent> held(agent, [](NiceAgent* a) { g_object_unref(a); });
  return RTPOut::Transmit([held, stream, component](std::span<const std::span<const std::uint8_t>> packets) {
    GOutputVector vec[RTPOut::kBatch];
    NiceOutputMessage msg[RTPOut::kBatch];
    const std::size_t n = std::min(packets.size(), RTPOut::kBatch);
    for (std::size_t i = 0; i < n; ++i) {
      vec[i] = GOutputVector{packets[i].data(), packets[i].size()};
      msg[i] = NiceOutputMessage{&vec[i], 1};
    }
    const gint sent =
        nice_agent_send_messages_nonblocking(held.get(), stream, component, msg, guint(n), nullptr, nullptr);
    return sent > 0 ? std::size_t(sent) : std::size_t(0);
  });
}

}  // namespace

// The same keys, the same SSRC and the same packet numbers make the same SRTP stream, so the video can leave by the
// ICE agent itself. A later handshake's keys re-key it; keys it cannot read or use make it fall back for good,
// rather than send with keys the viewer may no longer take.
KeyNotice OnKeysSet(GstElement* enc, const std::shared_ptr<RTPOut>& out) {
  if (out->fellBack()) return {KeyNotice::Ignored, "already on the peer connection's send path"};
  auto keys = keysOf(enc);
  if (!out->armed()) {
    if (!keys) return {KeyNotice::StaysOnPeerPath, keys.error().message()};
    auto transmit = transportOf(enc);
    if (!transmit) return {KeyNotice::StaysOnPeerPath, transmit.error().message()};
    auto p = SRTPProtector::Create(keys->master, keys->tag);
    if (!p) return {KeyNotice::StaysOnPeerPath, p.error().message()};
    filterRTCPInputs(enc, out);
    out->Arm(std::move(*p), std::move(*transmit));
    if (!out->armed()) return {KeyNotice::StaysOnPeerPath, "not armed"};
    return {KeyNotice::Armed, ""};
  }
  if (keys && out->ArmedWith(keys->master, keys->tag)) return {KeyNotice::Unchanged, ""};
  if (keys) {
    auto p = SRTPProtector::Create(keys->master, keys->tag);
    if (p && out->Rekey(std::move(*p))) return {KeyNotice::Rekeyed, ""};
  }
  out->FallBack();
  return {KeyNotice::FellBack, keys ? "new keys not taken" : keys.error().message()};
}

}  // namespace nolvo::bridge
