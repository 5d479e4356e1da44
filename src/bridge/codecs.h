// What a viewer's peer connection can negotiate: the codec table (audio only so that offers with audio sections
// can be answered; video only H.264 and H.265), the RTCP feedback every video codec carries, and the matching of a
// viewer's offer against that table. webrtcbin has no codec registry of its own: the session builds its video
// branch from the match below and edits webrtcbin's answer so that it says exactly what the table allows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scrcpy/codec.h"

namespace nolvo::bridge {

struct RTCPFeedback {
  std::string Type;
  std::string Parameter;  // empty when none
  bool operator==(const RTCPFeedback&) const = default;
};

enum class CodecKind { Audio, Video };

struct CodecParams {
  CodecKind Kind = CodecKind::Video;
  std::string MimeType;  // "video/H264"
  int ClockRate = 0;
  int Channels = 0;  // 0: not stated
  std::string SDPFmtpLine;
  std::vector<RTCPFeedback> Feedback;
  int PayloadType = 0;
};

// "level-asymmetry-allowed=1;packetization-mode=%d;profile-level-id=%s".
std::string H264Fmtp(int packetization_mode, std::string_view profile_level_id);
// "apt=%d".
std::string RTXFmtp(int apt);

// The feedback of every H.264 and H.265 entry: goog-remb, ccm fir, nack, nack pli.
const std::vector<RTCPFeedback>& VideoFeedback();
// The tables, in registration order.
const std::vector<CodecParams>& BridgeAudioCodecs();
const std::vector<CodecParams>& BridgeVideoCodecs();

// The H.264 row of the table that an offered variant matches: same packetization mode (absent means 0) and the
// same profile (the first two bytes of profile-level-id; the level is free). Null when none does.
const CodecParams* MatchH264(std::string_view fmtp_line);

// The identity of the outgoing video track: its media stream id and track id ("a=msid:nolvo-ios video").
inline constexpr std::string_view kVideoStreamID = "nolvo-ios";
inline constexpr std::string_view kVideoTrackID = "video";

// The video m-line a session answers and the payload types it sends with.
struct VideoOfferMatch {
  int MLine = -1;                 // index among all m-lines of the offer; -1: none
  std::string Mid;                // the offer's a=mid of that line (may be empty)
  scrcpy::Codec Codec = scrcpy::CodecH264;
  int PayloadType = -1;           // the offer's payload type for the codec; -1: the offer has none
  std::optional<int> RTXPayloadType;  // the offer's "apt=" entry for it, if any
  int PacketizationMode = 0;      // H.264 only
  std::string ProfileLevelID;     // H.264 only: as offered
  // The simulcast header extensions (mid, rtp-stream-id, repaired-rtp-stream-id) the offer lists for this line:
  // id -> URI.
  std::vector<std::pair<int, std::string>> HeaderExtensions;
};

// The RTP header extensions a viewer connection accepts: those of simulcast.
const std::vector<std::string>& SimulcastHeaderExtensions();

// The first video m-line of the offer that carries the codec in a form the table accepts, and within it the first
// such payload type in offer order. Errors: "offer is not SDP", "offer has no acceptable %s video".
base::Result<VideoOfferMatch> MatchOfferedVideo(std::string_view offer_sdp, scrcpy::Codec codec);

// The track for an offer without acceptable video of the codec: bound to the offer's first video m-line that is
// not refused (MLine -1 without one), with no payload type of the offer. The session still adds it and lets the
// WebRTC stack decide about the answer.
VideoOfferMatch UnmatchedVideo(std::string_view offer_sdp, scrcpy::Codec codec);
// The table's payload type for the codec: what the payloader stamps when the offer gave none.
int TablePayloadType(scrcpy::Codec codec);

// Rewrites an answer made for `m` so that its video line says what the table allows: the chosen payload type
// with exactly the video feedback list, the table's format parameters (H.264 with the offer's packetization mode
// and profile-level-id, H.265 none), the RTX entry only as "apt=" to it, no transport-wide congestion control,
// and the track's identity (kVideoStreamID, kVideoTrackID) in "a=msid" and the "a=ssrc" msid lines; every other
// m-line that is neither this video line nor the data channel's is made inactive. An unmatched `m` (no payload
// type) bound to a video line fails, as a sender without codecs does; bound to none, nothing is sent.
base::Result<std::string> EditAnswer(std::string_view answer_sdp, const VideoOfferMatch& m);

}  // namespace nolvo::bridge
