// One remote viewer of a device: a webrtcbin peer connection in a GStreamer pipeline of its own that answers the
// viewer's offer, trickles ICE through the gateway, carries the screen as one outgoing video track (appsrc ->
// RTP payloader, then, once DTLS has agreed on the keys, the session's own packetiser, SRTP and batched sends on
// the ICE agent, with its sender reports) and two negotiated data channels, turns the viewer's RTCP into key-frame
// requests, bitrate estimates, retransmissions and round trips, keeps liveness time stamps, and stops exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/timers.h"
#include "bridge/bitrate.h"
#include "bridge/codecs.h"
#include "bridge/media_runtime.h"
#include "bridge/rtcp.h"
#include "bridge/rtp_out.h"
#include "bridge/session_host.h"
#include "bridge/stream.h"
#include "proto/params.h"

typedef struct _GstElement GstElement;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GSource GSource;

namespace nolvo::bridge {

// How recently a viewer showed signs of life, healthiest first.
enum livenessClass : int {
  LivenessActive = 0,   // a keep-alive less than 30 s ago
  LivenessPassive = 1,  // no recent keep-alive, RTCP less than 15 s ago
  LivenessStale = 2,    // neither, and the more recent of the two at most 30 s old
  LivenessDead = 3,     // both more than 30 s old
};
// "active", "passive", "stale", "dead"; "unknown" for any other value.
std::string_view String(livenessClass c);
livenessClass classifyLiveness(SessionHost::Clock::time_point now, SessionHost::Clock::time_point last_keep_alive,
                               SessionHost::Clock::time_point last_rtcp);

// A gateway ICE server as the peer connection takes it: entries without URLs are dropped, empty user names and
// credentials are left out.
struct ICEServerConfig {
  std::vector<std::string> URLs;
  std::optional<std::string> Username;
  std::optional<std::string> Credential;  // a password credential
  bool operator==(const ICEServerConfig&) const = default;
};
std::vector<ICEServerConfig> convertICEServers(const std::vector<proto::ICEServer>& servers);

// webrtcbin's form of them: one STUN server ("stun://host:port", the first STUN URL) and TURN servers with their
// credentials in the URL ("turn://user:pass@host:port?transport=udp", "turns://…"). Other schemes are an error.
struct WebrtcbinICE {
  std::string Stun;
  std::vector<std::string> Turn;
};
base::Result<WebrtcbinICE> toWebrtcbinICE(const std::vector<ICEServerConfig>& servers);


struct SessionOptions {
  std::chrono::milliseconds liveness_interval{30000};  // period of the liveness check
  std::chrono::milliseconds replay_window{250};        // at most one cached-key-frame replay per window
  // ICE uses only these local addresses (e.g. "127.0.0.1" where the host has nothing but loopback); empty: every
  // interface libnice finds.
  std::vector<std::string> local_addresses;
  base::TimerService* timers = nullptr;  // null: the shared service
};

class Session;

// Creates the viewer's peer connection with its data channels and liveness timer. The caller subscribes it to the
// stream.
base::Result<std::shared_ptr<Session>> newSession(SessionHost& b, std::string id,
                                                  const std::vector<proto::ICEServer>& iceServers,
                                                  SessionOptions opts = {});

class Session final : public Sink, public std::enable_shared_from_this<Session> {
 public:
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Applies the viewer's offer, adds the video track for the chosen codec (also when the offer has no acceptable
  // video of it: webrtcbin then decides whether an answer exists), asks the stream for that codec and sends the
  // answer; failures are reported as "stream/error" and stop the session. Call from a thread outside GStreamer (it
  // waits for webrtcbin).
  void HandleOffer(const std::string& offer);
  // A viewer candidate; held until the offer has been applied.
  void HandleRemoteICE(const proto::ICEParams& c);
  void KeepAlive();
  void RequestFrame();
  // What one RTCP packet from the viewer carried; acted on by the session's RTCP thread, in arrival order.
  void HandleViewerRTCP(ViewerFeedback f);
  livenessClass classify(SessionHost::Clock::time_point now);
  // True only for the call that stopped the session.
  bool Stop(std::string_view reason);
  void WriteAU(const AccessUnit& u) override;

  const std::string ID;

  // Observers for tests.
  RTPOut::Counters directSendCounters() { return out_->counters(); }
  std::optional<std::chrono::microseconds> directSendRTT() { return out_->measuredRTT(); }
  bool sendsDirectly() const { return out_->armed(); }
  std::uint64_t samplesWritten();
  std::optional<scrcpy::Codec> negotiatedCodec();
  // The video track's appsrc with a reference of its own (the caller unrefs it), or null before the offer.
  GstElement* trackSource();
  bool deliverable();
  bool closed();

 private:
  friend base::Result<std::shared_ptr<Session>> newSession(SessionHost&, std::string,
                                                           const std::vector<proto::ICEServer>&, SessionOptions);
  struct Callbacks;
  struct RTCPBatch {
    int pli = 0, fir = 0;
    std::vector<std::int64_t> remb;
    std::vector<RTPOut::NACKed> nack;
    std::vector<ReportBlock> reports;
  };
  struct LocalCandidate {
    unsigned mline = 0;
    std::string candidate;
  };

  Session(SessionHost& b, std::string id, SessionOptions opts);

  base::Status build(const WebrtcbinICE& ice);
  base::Status addVideoTrack(const VideoOfferMatch& m);
  void failOffer(std::string_view code, const std::string& message);
  void addRemoteCandidate(const proto::ICEParams& c, bool queued);
  void onLocalCandidate(unsigned mline, std::string candidate);
  void sendLocalCandidate(const LocalCandidate& c);
  void onICEState(int state);
  void onPeerState(int state);
  void markDeliverable();
  void replayCachedIDR(std::string_view reason);
  void onRTCP(RTCPBatch batch);
  // Once the answer is set: sends the video itself (out_) when DTLS has agreed on keys it can use.
  void hookDirectSend();
  void onKeysSet(GstElement* dtls_srtp_enc);
  void rtcpLoop();
  void armLivenessLocked();
  void onLivenessTimeout();
  void closePeer();
  void teardown();

  SessionHost& b_;
  const SessionOptions opts_;
  // For the time from admission to the first picture on the track.
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  const base::metrics::Labels metricLabels_;
  base::TimerService& timers_;
  std::unique_ptr<ControlHandler> controlHandler_;

  // Set once in build(); the elements keep their own references until teardown.
  GstElement* pipeline_ = nullptr;
  GstElement* pc_ = nullptr;  // webrtcbin
  GSource* bus_watch_ = nullptr;  // holds the pipeline's bus until destroyed
  GstWebRTCDataChannel* control_ = nullptr;
  GstWebRTCDataChannel* hover_ = nullptr;
  std::atomic<bool> torn_down_{false};
  std::atomic<bool> iceConnected_{false};  // ICE reached connected or completed since it last left them
  std::atomic<bool> directHooked_{false};
  // The video's own send path; shared with the payloader's probes, which may outlive the session by a little.
  std::shared_ptr<RTPOut> out_ = std::make_shared<RTPOut>();
  std::mutex keyMu_;  // one key notice at a time

  bool rttLogged_ = false;  // the RTCP thread's
  LossMeter loss_;             // the RTCP thread's
  std::uint32_t lossSSRC_ = 0;  // the RTCP thread's
  // Viewer RTCP, handed from GStreamer's streaming thread to this session's RTCP thread, which also sends the
  // own path's sender reports.
  std::shared_ptr<base::BoundedQueue<RTCPBatch>> rtcp_q_ = std::make_shared<base::BoundedQueue<RTCPBatch>>(64);
  std::thread rtcp_thread_;

  // Guards remoteSet_ … lastReplay_, mids_. Never held while calling the stream, the host or webrtcbin's
  // signalling operations; never held together with writeMu_.
  std::mutex mu_;
  bool remoteSet_ = false;
  std::vector<proto::ICEParams> pendingRemote_;  // at most 50; later ones are dropped
  int droppedRemote_ = 0;
  bool canSendICE_ = false;
  std::vector<LocalCandidate> pendingLocal_;  // newest 50
  std::optional<base::TimerService::Id> liveness_;
  bool closed_ = false;
  SessionHost::Clock::time_point lastKeepAlive_;
  SessionHost::Clock::time_point lastRTCP_;
  SessionHost::Clock::time_point lastReplay_{};
  std::vector<std::string> mids_;  // the offer's media ids by m-line

  // Guards the fields below and serialises pushes to the track.
  std::mutex writeMu_;
  bool deliverable_ = false;
  bool waitingKeyframe_ = true;
  std::uint64_t samplesWritten_ = 0;
  std::optional<scrcpy::Codec> negotiatedCodec_;
  GstElement* track_ = nullptr;  // the appsrc of the video branch
  std::uint64_t lastPTS_ = 0;
};

}  // namespace nolvo::bridge
