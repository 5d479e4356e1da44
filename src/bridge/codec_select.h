// Reading a viewer's SDP: which video codec the device streams for it, and the small SDP helpers the codec table
// and the session share (GstSDP does the parsing; rtpmap/fmtp are read by hand because GStreamer's caps
// conversion rewrites H.264 format parameters).
#pragma once

#include <gst/sdp/sdp.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scrcpy/codec.h"

namespace nolvo::bridge {

// H.264 when the first video section that offers H.264 or H.265 offers H.264 at all (whatever its order of
// preference); H.265 only when that section offers "h265" (any letter case; "hevc" does not count) and no H.264.
// A refused section (sdp::Refused) decides nothing: no track can be bound to it. Text that is not SDP, or has no
// such video, gives H.264.
scrcpy::Codec preferredVideoCodec(std::string_view offer);

namespace sdp {

struct MessageFree {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using Message = std::unique_ptr<GstSDPMessage, MessageFree>;

// Null when the text is not an SDP session description.
Message Parse(std::string_view text);
std::string Text(const GstSDPMessage* msg);

struct Payloads {
  std::vector<int> formats;               // the m-line's payload types, in order
  std::map<int, std::string> encodings;   // rtpmap: payload type -> encoding name, lower case
  std::map<int, std::string> fmtp;        // fmtp: payload type -> parameter text
};
Payloads MediaPayloads(const GstSDPMedia* media);

// "a=1;b=2" -> {a:1, b:2}; keys are lower-cased, blanks around parts are dropped.
std::map<std::string, std::string> ParseFmtpParams(std::string_view params);

// A media section the offerer refuses: port 0 without "a=bundle-only" (which shares the bundle's transport).
bool Refused(const GstSDPMedia* media);

// Drops the payload types not in keep from the m-line's format list, with their rtpmap/fmtp/rtcp-fb lines.
void KeepFormats(GstSDPMedia* media, const std::vector<int>& keep);
// Removes every attribute for which pred(key, value) holds.
void RemoveAttributes(GstSDPMedia* media, const std::function<bool(std::string_view, std::string_view)>& pred);
// Replaces the direction attribute (sendrecv, sendonly, recvonly, inactive) or adds one.
void SetDirection(GstSDPMedia* media, const char* direction);

}  // namespace sdp
}  // namespace nolvo::bridge
