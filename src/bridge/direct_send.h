// The hook-up of a session's own video send path (RTPOut) into webrtcbin: probes on the track's payloader that
// take its access units once the path is armed, the keys and ICE transport the arming takes from the transport's
// DTLS-SRTP encoder, and the way around webrtcbin's idle FEC encoders for what stays on webrtcbin's path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/rtp_out.h"

typedef struct _GstElement GstElement;

namespace nolvo::bridge {

// Lets each frame's packet list go around webrtcbin's FEC encoders while they pass packets through unchanged.
void BypassIdleFEC(GstElement* webrtcbin);

// Probes on the track's payloader: once out is armed, the access units reaching it are packetised and sent by out
// and go no further (nor do the packets of a unit that reached the payloader just before). ts_offset: the
// payloader's timestamp offset, so that RTP time goes on across the switch.
void AttachDirectSend(GstElement* payloader, std::shared_ptr<RTPOut> out, RTPOut::Track track,
                      std::uint32_t ts_offset);

// webrtcbin's transports' DTLS-SRTP encoders, each with a reference of its own (the caller unrefs them).
std::vector<GstElement*> DTLSSRTPEncoders(GstElement* webrtcbin);

// What a DTLS-SRTP encoder's key notice (its on-key-set, after each handshake) did to the own path.
struct KeyNotice {
  enum Kind {
    Armed,            // the first keys: the video leaves by the own path
    Unchanged,        // the same keys again: nothing changes
    Rekeyed,          // new keys: protected with them from now on
    StaysOnPeerPath,  // the first keys cannot be used: the video stays on webrtcbin's path (why)
    FellBack,         // later keys cannot be used: the own path stops for good, webrtcbin's carries on (why)
    Ignored,          // the own path fell back before
  } kind = Ignored;
  std::string why;
};
// Handles one key notice of the transport's encoder: arms out with the keys and the ICE agent behind the encoder
// (and from then on keeps the peer connection's own RTCP on out's SSRCs from the encoder), re-keys it, or falls back.
KeyNotice OnKeysSet(GstElement* dtls_srtp_enc, const std::shared_ptr<RTPOut>& out);

}  // namespace nolvo::bridge
