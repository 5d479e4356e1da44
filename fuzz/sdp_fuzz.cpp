// A viewer's SDP offer: the codec preference, the video match for each codec (or the track of an offer without
// one), and the answer edit. The offer stands in for webrtcbin's answer as well (an answer mirrors its offer's
// m-lines), which gives the invariants: the edit of a matched offer succeeds, and the edited text matches again
// exactly as before while saying only what the table allows.
//
// Input: the offer text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/codec_select.h"
#include "bridge/codecs.h"
#include "fuzz_check.h"

namespace {

using namespace nolvo::bridge;
using nolvo::scrcpy::Codec;

const char* str(const char* s) { return s ? s : ""; }

bool hasAttribute(const GstSDPMedia* media, std::string_view key) {
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    if (str(gst_sdp_media_get_attribute(media, a)->key) == key) return true;
  }
  return false;
}

void checkEdited(std::string_view edited, const VideoOfferMatch& m) {
  auto msg = sdp::Parse(edited);
  FUZZ_CHECK(msg != nullptr);
  FUZZ_CHECK(m.MLine < 0 || static_cast<guint>(m.MLine) < gst_sdp_message_medias_len(msg.get()));
  for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg.get(), i);
    const std::string_view kind = str(gst_sdp_media_get_media(media));
    if (static_cast<int>(i) == m.MLine) {
      // Only the chosen payload type and its retransmission entry are left.
      for (int pt : sdp::MediaPayloads(media).formats) {
        FUZZ_CHECK(pt == m.PayloadType || (m.RTXPayloadType && pt == *m.RTXPayloadType));
      }
    } else if (kind == "audio" || kind == "video") {
      FUZZ_CHECK(hasAttribute(media, "inactive"));
      for (const char* d : {"sendrecv", "sendonly", "recvonly"}) FUZZ_CHECK(!hasAttribute(media, d));
    }
  }
}

// Offers that GStreamer 1.22 does not write back faithfully (gst_sdp_message_as_text): a media section's "i=" line
// loses its line end, so the line after it is glued on, and an empty version leaves out the "v=" line that tells
// SDP text apart. webrtcbin's answers have neither, so only the offer standing in for an answer meets them: such
// offers are still run, but the edited text is not held to the offer.
bool rewrittenFaithfully(std::string_view offer) {
  auto msg = sdp::Parse(offer);
  if (!msg || *str(gst_sdp_message_get_version(msg.get())) == '\0') return false;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
    if (gst_sdp_media_get_information(gst_sdp_message_get_media(msg.get(), i))) return false;
  }
  return true;
}

// No acceptable video: the track is bound to the first video line that is not refused, with no payload type. An
// answer that keeps video on that line fails; one with no such line sends nothing.
void checkUnmatched(std::string_view offer, Codec codec) {
  const VideoOfferMatch u = UnmatchedVideo(offer, codec);
  FUZZ_CHECK(u.Codec == codec && u.PayloadType == -1 && !u.RTXPayloadType);
  auto edited = EditAnswer(offer, u);
  if (u.MLine >= 0) {
    FUZZ_CHECK(!edited.has_value());
  } else if (edited && rewrittenFaithfully(offer)) {
    checkEdited(*edited, u);
  }
}

void checkCodec(std::string_view offer, Codec codec) {
  auto m = MatchOfferedVideo(offer, codec);
  if (!m) {
    checkUnmatched(offer, codec);
    return;
  }
  FUZZ_CHECK(m->Codec == codec && m->MLine >= 0 && m->PayloadType >= 0);
  if (codec == nolvo::scrcpy::CodecH264) FUZZ_CHECK(m->PacketizationMode == 0 || m->PacketizationMode == 1);

  auto edited = EditAnswer(offer, *m);
  FUZZ_CHECK(edited.has_value());
  if (!rewrittenFaithfully(offer)) return;
  checkEdited(*edited, *m);

  auto again = MatchOfferedVideo(*edited, codec);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->MLine == m->MLine && again->Mid == m->Mid && again->PayloadType == m->PayloadType);
  FUZZ_CHECK(again->RTXPayloadType == m->RTXPayloadType);
  FUZZ_CHECK(again->PacketizationMode == m->PacketizationMode && again->ProfileLevelID == m->ProfileLevelID);
  FUZZ_CHECK(again->HeaderExtensions == m->HeaderExtensions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view offer = nolvo::fuzz::AsText(data, size);
  (void)preferredVideoCodec(offer);
  checkCodec(offer, nolvo::scrcpy::CodecH264);
  checkCodec(offer, nolvo::scrcpy::CodecH265);
  // The format parameters alone, as the H.264 rows read them.
  if (const auto* row = MatchH264(offer)) FUZZ_CHECK(row->MimeType == "video/H264");
  return 0;
}
