// A WebRTC viewer on webrtcbin for tests: the offerer, receive-only video (H.264 and/or H.265), the two negotiated
// data channels ("control" id 1 ordered; "hover" id 2 unordered, no retransmissions), decoding of what arrives
// (avdec_h264 / avdec_h265) with a count of decoded frames, control messages and picture-loss requests. Signalling
// is left to the test: it takes the offer and candidates out and puts the answer and remote candidates in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nolvo::testing {

class TestViewer {
 public:
  struct Options {
    // Video codecs offered, in this order: "H264" (packetization mode 1, profile 42e01f) and/or "H265".
    std::vector<std::string> codecs{"H264"};
    // Adds a receive-only Opus audio section to the offer.
    bool with_audio = false;
    // Offers the simulcast header extensions (mid, rtp-stream-id, repaired-rtp-stream-id) on the video line.
    bool header_extensions = false;
    // ICE only on 127.0.0.1 (both peers in one process or namespace).
    bool loopback = true;
    // Decodes what arrives; without it, frames are counted as they leave the depayloader (cheap enough for many
    // viewers of large video in one process). DecodedFrames and FirstDecodedAt count those then.
    bool decode = true;
    // Drops every n-th video packet as it arrives (0: none), as a lossy link would; the viewer's jitter buffer then
    // asks the sender for it again with a NACK.
    int drop_every = 0;
  };
  struct Candidate {
    unsigned mline = 0;
    std::string candidate;
  };

  // Null with a message on stderr when a GStreamer element is missing.
  static std::unique_ptr<TestViewer> Create(Options opts);
  explicit TestViewer(Options opts);
  ~TestViewer();
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  // Creates the offer and applies it as the local description; empty on failure.
  std::string CreateOffer();
  // Applies the answer; false with the error in LastError().
  bool SetAnswer(const std::string& sdp);
  void AddRemoteCandidate(unsigned mline, const std::string& candidate);
  // Local candidates: each is passed to fn as it is gathered (after those gathered before the call).
  void OnCandidate(std::function<void(const Candidate&)> fn);

  bool SendControl(const std::vector<std::uint8_t>& msg);
  // Sends a picture-loss indication to the sender.
  void RequestKeyframe();
  // From now on every RTCP report carries bps as this viewer's receiver estimate (REMB), as a browser on a
  // limited link does, and reports go out twice a second; 0 stops the estimates. Call once connected.
  bool SetReceiverEstimate(std::int64_t bps);

  bool WaitControlOpen(std::chrono::milliseconds limit);
  bool WaitDecodedFrames(int n, std::chrono::milliseconds limit);
  bool WaitConnected(std::chrono::milliseconds limit);
  int DecodedFrames();
  // Video packets dropped on arrival (Options::drop_every).
  int DroppedPackets();
  // RTP bytes received on the video stream.
  std::uint64_t ReceivedBytes();
  // The latest sender report its RTP session took from the sender of the video (the first remote sender with one),
  // as the session's statistics show it.
  struct SenderReport {
    std::uint32_t ssrc = 0;
    std::uint64_t ntp = 0;
    std::uint32_t rtp_ts = 0, packets = 0, octets = 0;
  };
  std::optional<SenderReport> LastSenderReport();
  // When the first frame came out of the decoder.
  std::optional<std::chrono::steady_clock::time_point> FirstDecodedAt();
  std::string DecodedCodec();  // "H264" or "H265" once a stream arrived
  std::string LastError();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvo::testing
