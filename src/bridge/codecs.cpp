/*
 * Holds the bridge's codec tables, matches a viewer's offer against them and rewrites the answer
 * to carry the one chosen video codec. MatchOfferedVideo records the m-line, payload types and
 * format parameters as the offer numbers them; UnmatchedVideo records only where the video would
 * go. Either result is then handed to EditAnswer, which keeps that payload type on that m-line and
 * makes the other audio and video lines inactive. The tables are function-local statics, built on
 * first use and never changed, so references and pointers into them stay valid.
 */
#include "bridge/codecs.h"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "bridge/codec_select.h"

namespace nolvo::bridge {

// Both the table and the edited answer get their text here, so they keep one form: (1, "42e01f")
// gives "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f".
std::string H264Fmtp(int packetization_mode, std::string_view profile_level_id) {
  return fmt::format("level-asymmetry-allowed=1;packetization-mode={};profile-level-id={}", packetization_mode,
                     profile_level_id);
}

// apt names the payload type whose packets the retransmission entry repeats.
std::string RTXFmtp(int apt) { return fmt::format("apt={}", apt); }

// Used for the table entries and again for the answer's rtcp-fb lines, so a change here alters
// both.
const std::vector<RTCPFeedback>& VideoFeedback() {
  static const std::vector<RTCPFeedback> f{{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  return f;
}

// The last number is the payload type: 9, 0 and 8 are the static RTP assignments for G722, PCMU
// and PCMA, while 111 is from the dynamic range.
const std::vector<CodecParams>& BridgeAudioCodecs() {
  static const std::vector<CodecParams> a{
      {CodecKind::Audio, "audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}, 111},
      {CodecKind::Audio, "audio/G722", 8000, 0, "", {}, 9},
      {CodecKind::Audio, "audio/PCMU", 8000, 0, "", {}, 0},
      {CodecKind::Audio, "audio/PCMA", 8000, 0, "", {}, 8},
  };
  return a;
}

// Order matters: MatchH264 and TablePayloadType both return the first entry that fits.
const std::vector<CodecParams>& BridgeVideoCodecs() {
  static const std::vector<CodecParams> v = [] {
    std::vector<CodecParams> out;
    auto add = [&](std::string mime, std::string fmtp, bool fb, int pt) {
      out.push_back({CodecKind::Video, std::move(mime), 90000, 0, std::move(fmtp),
                     fb ? VideoFeedback() : std::vector<RTCPFeedback>{}, pt});
    };
    struct Row {
      int pt, rtx, mode;
      const char* plid;
    };
    // Each row makes two entries: {102, 103, 1, "42001f"} gives video/H264 at 102 and video/rtx at
    // 103 with "apt=102".
    for (Row r : {Row{102, 103, 1, "42001f"}, Row{104, 105, 0, "42001f"}, Row{106, 107, 1, "42e01f"},
                  Row{108, 109, 0, "42e01f"}, Row{127, 125, 1, "4d001f"}, Row{39, 40, 0, "4d001f"},
                  Row{112, 113, 1, "64001f"}}) {
      add("video/H264", H264Fmtp(r.mode, r.plid), true, r.pt);
      add("video/rtx", RTXFmtp(r.pt), false, r.rtx);
    }
    add("video/H265", "", true, 116);
    add("video/rtx", RTXFmtp(116), false, 117);
    return out;
  }();
  return v;
}

const std::vector<std::string>& SimulcastHeaderExtensions() {
  static const std::vector<std::string> e{"urn:ietf:params:rtp-hdrext:sdes:mid",
                                          "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                                          "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"};
  return e;
}

namespace {

// The first two bytes of a profile-level-id (profile_idc and the constraint flags); nullopt when malformed.
std::optional<std::pair<int, int>> profileOf(std::string_view plid) {
  // The third byte, the level, is left out of the result, so "42e01f" and "42e034" both give
  // {0x42, 0xe0} and compare equal.
  if (plid.size() != 6) return std::nullopt;
  int a = 0, b = 0;
  if (std::from_chars(plid.data(), plid.data() + 2, a, 16).ptr != plid.data() + 2) return std::nullopt;
  if (std::from_chars(plid.data() + 2, plid.data() + 4, b, 16).ptr != plid.data() + 4) return std::nullopt;
  return std::pair{a, b};
}

// A missing parameter means mode 0, the H.264 RTP default. Malformed text gives -1, which no table
// row uses, so it can never match.
int packetizationMode(const std::map<std::string, std::string>& p) {
  auto it = p.find("packetization-mode");
  if (it == p.end()) return 0;
  int v = -1;
  auto [ptr, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (ec != std::errc() || ptr != it->second.data() + it->second.size()) return -1;
  return v;
}

}  // namespace

// Matches on packetization mode and profile, ignoring the level:
// "packetization-mode=1;profile-level-id=42e034" finds the entry at 106. Null when the profile is
// missing, malformed or not in the table; "42c01f" fails because its second byte is neither 00 nor
// e0.
const CodecParams* MatchH264(std::string_view fmtp_line) {
  auto p = sdp::ParseFmtpParams(fmtp_line);
  int mode = packetizationMode(p);
  auto it = p.find("profile-level-id");
  if (it == p.end()) return nullptr;
  auto prof = profileOf(it->second);
  if (!prof) return nullptr;
  for (const auto& c : BridgeVideoCodecs()) {
    if (c.MimeType != "video/H264") continue;
    auto cp = sdp::ParseFmtpParams(c.SDPFmtpLine);
    if (packetizationMode(cp) == mode && profileOf(cp["profile-level-id"]) == prof) return &c;
  }
  return nullptr;
}

// Takes the first payload type, in m-line order, that has the wanted encoding and, for H.264, a
// profile in the table. preferredVideoCodec looks at encoding names only, so an offer for which it
// chose H.264 can still fail here.
base::Result<VideoOfferMatch> MatchOfferedVideo(std::string_view offer_sdp, scrcpy::Codec codec) {
  auto msg = sdp::Parse(offer_sdp);
  const char* want = codec == scrcpy::CodecH265 ? "h265" : "h264";
  if (!msg) return base::Fail(base::Errorf("offer has no acceptable {} video", codec));
  for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg.get(), i);
    if (std::string_view(gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "") != "video") continue;
    if (sdp::Refused(media)) continue;
    auto info = sdp::MediaPayloads(media);
    for (int pt : info.formats) {
      auto name = info.encodings.find(pt);
      if (name == info.encodings.end() || name->second != want) continue;
      VideoOfferMatch m;
      m.MLine = static_cast<int>(i);
      const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
      m.Mid = mid ? mid : "";
      m.Codec = codec;
      // This is the offer's number, not the table's: an offer may carry at 96 what the table lists
      // at 106.
      m.PayloadType = pt;
      if (codec != scrcpy::CodecH265) {
        std::string fmtp = info.fmtp.contains(pt) ? info.fmtp[pt] : "";
        // An unsupported profile rules out only this payload type; the search goes on with the
        // next one and then with later video sections.
        if (!MatchH264(fmtp)) continue;
        auto params = sdp::ParseFmtpParams(fmtp);
        m.PacketizationMode = packetizationMode(params);
        // Kept as offered, level included, so the answer repeats the viewer's value rather than
        // the table's.
        m.ProfileLevelID = params["profile-level-id"];
      }
      for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
        if (std::string_view(attr->key ? attr->key : "") != "extmap" || !attr->value) continue;
        // "<id>[/<direction>] <uri> [<attributes>]"
        std::string_view v = attr->value;
        auto sp = v.find(' ');
        if (sp == std::string_view::npos) continue;
        // The id ends at the first blank or slash: "4/recvonly urn:x" gives "4". A slash inside
        // the URI comes after the blank and so does not count.
        std::string_view id_text = v.substr(0, std::min(sp, v.find('/')));
        std::string_view uri = v.substr(sp + 1);
        uri = uri.substr(0, uri.find(' '));
        int id = 0;
        if (std::from_chars(id_text.data(), id_text.data() + id_text.size(), id).ptr != id_text.data() + id_text.size()) continue;
        const auto& known = SimulcastHeaderExtensions();
        if (std::find(known.begin(), known.end(), uri) != known.end()) m.HeaderExtensions.emplace_back(id, uri);
      }
      for (int rtx : info.formats) {
        auto e = info.encodings.find(rtx);
        if (e == info.encodings.end() || e->second != "rtx" || !info.fmtp.contains(rtx)) continue;
        auto params = sdp::ParseFmtpParams(info.fmtp[rtx]);
        // For pt 102, a payload type 103 with "apt=102" is the match. Without one, RTXPayloadType
        // stays unset and the answer has no retransmission entry.
        if (params["apt"] == std::to_string(pt)) {
          m.RTXPayloadType = rtx;
          break;
        }
      }
      return m;
    }
  }
  return base::Fail(base::Errorf("offer has no acceptable {} video", codec));
}

// Points at the first video section that is not refused, without choosing a payload type. With
// unreadable SDP or no such section, only Codec is set.
VideoOfferMatch UnmatchedVideo(std::string_view offer_sdp, scrcpy::Codec codec) {
  VideoOfferMatch m;
  m.Codec = codec;
  auto msg = sdp::Parse(offer_sdp);
  if (!msg) return m;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg.get(), i);
    if (std::string_view(gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "") != "video") continue;
    if (sdp::Refused(media)) continue;
    m.MLine = static_cast<int>(i);
    const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
    m.Mid = mid ? mid : "";
    break;
  }
  return m;
}

// Gives the first table entry's number: 102 for H.264, 116 for H.265.
int TablePayloadType(scrcpy::Codec codec) {
  const char* mime = codec == scrcpy::CodecH265 ? "video/H265" : "video/H264";
  for (const auto& c : BridgeVideoCodecs()) {
    if (c.MimeType == mime) return c.PayloadType;
  }
  return 0;
}

// Works on a parsed copy and returns new text. On any failure no partly edited answer gets out.
base::Result<std::string> EditAnswer(std::string_view answer_sdp, const VideoOfferMatch& m) {
  auto msg = sdp::Parse(answer_sdp);
  if (!msg) return base::Fail(base::Error("answer is not SDP"));
  // MLine -1: the track is bound to no m-line (the offer has no usable video); nothing to send is answered.
  if (m.MLine >= 0 && static_cast<guint>(m.MLine) >= gst_sdp_message_medias_len(msg.get())) {
    return base::Fail(base::Errorf("answer has no m-line {}", m.MLine));
  }
  for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
    // The getter returns a const pointer, but msg owns the section, so editing it in place is
    // allowed.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg.get(), i));
    std::string_view kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
    if (static_cast<int>(i) != m.MLine) {
      // Other kinds, such as the data channel's "application" section, are left as they are.
      if (kind == "audio" || kind == "video") sdp::SetDirection(media, "inactive");
      continue;
    }
    if (kind != "video") return base::Fail(base::Errorf("answer m-line {} is {}, not video", i, kind));
    // A sending track with no codec the line can carry: no answer, as for a sender without codecs.
    if (m.PayloadType < 0) return base::Fail(base::Errorf("offer has no acceptable {} video", m.Codec));
    auto info = sdp::MediaPayloads(media);
    if (std::find(info.formats.begin(), info.formats.end(), m.PayloadType) == info.formats.end()) {
      return base::Fail(base::Errorf("answer does not carry payload type {}", m.PayloadType));
    }
    // Keep only the chosen payload type and, when the offer had one, its retransmission entry.
    std::vector<int> keep{m.PayloadType};
    // The retransmission entry is kept only if the answer lists it too; it is then keep[1], which
    // the fmtp step below relies on.
    if (m.RTXPayloadType && std::find(info.formats.begin(), info.formats.end(), *m.RTXPayloadType) !=
                                info.formats.end()) {
      keep.push_back(*m.RTXPayloadType);
    }
    sdp::KeepFormats(media, keep);
    // Must run before the additions below, or it would delete them. It also clears the rtcp-fb
    // lines for "*" that KeepFormats leaves.
    sdp::RemoveAttributes(media, [&](std::string_view key, std::string_view value) {
      if (key == "rtcp-fb" || key == "fmtp" || key == "msid") return true;
      if (key == "extmap" && value.find("transport-wide-cc") != std::string_view::npos) return true;
      return false;
    });
    // webrtcbin takes the stream id from its pad but names the track after its transceiver: both are set here,
    // in "a=msid" and in the "a=ssrc:<ssrc> msid:<stream> <track>" lines.
    const std::string msid = fmt::format("{} {}", kVideoStreamID, kVideoTrackID);
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      std::string_view key = attr->key ? attr->key : "", value = attr->value ? attr->value : "";
      auto sp = value.find(' ');
      if (key != "ssrc" || sp == std::string_view::npos || !value.substr(sp + 1).starts_with("msid:")) continue;
      GstSDPAttribute repl{};
      // Only the text after the SSRC changes: "1234 msid:a b" keeps 1234 and gets the bridge's
      // stream and track ids. Replacing in place leaves the attribute count alone, so the loop
      // index stays right.
      gst_sdp_attribute_set(&repl, "ssrc", fmt::format("{} msid:{}", value.substr(0, sp), msid).c_str());
      gst_sdp_media_replace_attribute(media, a, &repl);
    }
    gst_sdp_media_add_attribute(media, "msid", msid.c_str());
    for (const auto& fb : VideoFeedback()) {
      // For payload type 102 the values are "102 goog-remb", "102 ccm fir", "102 nack" and "102
      // nack pli".
      std::string v = fmt::format("{} {}", m.PayloadType, fb.Type);
      if (!fb.Parameter.empty()) v += " " + fb.Parameter;
      gst_sdp_media_add_attribute(media, "rtcp-fb", v.c_str());
    }
    // H.265 gets no fmtp line, in keeping with its empty parameters in the table.
    if (m.Codec != scrcpy::CodecH265) {
      std::string v = fmt::format("{} {}", m.PayloadType, H264Fmtp(m.PacketizationMode, m.ProfileLevelID));
      gst_sdp_media_add_attribute(media, "fmtp", v.c_str());
    }
    if (keep.size() > 1) {
      // With 102 chosen and 103 as its retransmission entry this gives "103 apt=102", restoring
      // the link removed above.
      std::string v = fmt::format("{} {}", keep[1], RTXFmtp(m.PayloadType));
      gst_sdp_media_add_attribute(media, "fmtp", v.c_str());
    }
  }
  return sdp::Text(msg.get());
}

}  // namespace nolvo::bridge
