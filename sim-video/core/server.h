// The helper's one server: the loopback listener and its clients (each a video subscriber and a command
// channel), and the capture → encode → packet path of one simulator display.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform.h"

namespace nolvo::simhelper {

// Flag bits of a packet header's first word.
inline constexpr std::uint64_t kFlagConfig = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kFlagKeyframe = std::uint64_t{1} << 62;
// A client whose socket holds more than this many unsent bytes is dropped rather than written to.
inline constexpr int kMaxSendQueue = 4 * 1024 * 1024;
// Connections served at once; each costs a reader thread.
inline constexpr std::size_t kMaxClients = 32;

struct OrvelClient {
  bool dead = false;        // removed from the list, socket shut down
  bool readerAlive = true;  // its command reader still runs
  int fd = -1;
};
using OrvelClientPtr = std::shared_ptr<OrvelClient>;

// The Annex-B form of a sample of NAL units with `nal_length_size`-byte big-endian lengths (cut at the first
// length that is 0 or does not fit).
Bytes avccToAnnexB(const std::uint8_t* data, std::size_t size, int nal_length_size);

// The encoded size of a w x h source in the fit box maxW x maxH (below 1: no limit on that side): the source
// itself when it fits, else scaled down with both sides even and at least 2.
std::pair<int, int> OutputSize(int maxW, int maxH, int w, int h);

// Monotonic microseconds.
std::uint64_t MonotonicMicros();

class OrvelServer : public std::enable_shared_from_this<OrvelServer> {
 public:
  static std::shared_ptr<OrvelServer> initWithDisplay(Platform& platform, DisplayDescriptorPtr display,
                                                      std::uint32_t codec, int fps, int bitrate, int maxW,
                                                      int maxH);
  ~OrvelServer();
  OrvelServer(const OrvelServer&) = delete;
  OrvelServer& operator=(const OrvelServer&) = delete;

  // The bound port, or -1 (logged).
  int listenOnPort(int port);
  // Registers the display callbacks and starts the heartbeat.
  void start();
  // A capture request; never waits.
  void onFrame();
  std::size_t clientCount();
  void broadcastFlags(std::uint64_t flags, std::uint64_t pts, const Bytes& payload);
  void handleCommand(const std::string& line);
  void retargetBitrate(int bitrate);
  void computeOutputDimsForWidth(int w, int h);

  // Ends the listener, the heartbeat, every client and the encoder, and joins their threads. The program never
  // needs it (it serves until the process ends); tests do.
  void Shutdown();

  // Read-only views for tests.
  int outW();
  int outH();
  int bitrate();

 private:
  OrvelServer(Platform& platform, DisplayDescriptorPtr display, std::uint32_t codec, int fps, int bitrate, int maxW,
              int maxH);

  void acceptLoop();
  void readLoop(const OrvelClientPtr& c);
  void readerExited(const OrvelClientPtr& c);
  void removeClient(const OrvelClientPtr& c, const std::string& reason);
  bool writePacketLocked(const OrvelClient& c, std::uint64_t flags, std::uint64_t pts, const Bytes& payload);
  void heartbeatLoop();

  // False when no frame can be made now (no clients, no surface, no session); a pending key frame then waits.
  bool captureAndEncode();
  bool buildSessionForSurface(const SurfacePtr& surface, int w, int h);
  void prepareScalerLocked(std::uint32_t pixel_format);
  void teardownSessionLocked();
  void noteEncodeFailureLocked(std::uint64_t now);
  void vtOutput(int status, bool dropped, const EncodedSamplePtr& sample);
  void emitSampleBuffer(const EncodedSample& sample);
  bool copyParameterSets(const EncodedSample& sample, Bytes* config, int* nal_length_size);
  void noteFrameBytes(std::size_t size, bool keyframe);
  bool hevc() const { return _codec == kCodecHVC1; }

  Platform& platform_;
  const DisplayDescriptorPtr _display;
  const std::uint32_t _codec;
  const int _fps;
  const int _maxW, _maxH;
  const std::string _surfacesUUID, _damageUUID;

  std::mutex _encodeLock;  // guards the encoder fields: _bitrate .. _nextBuildUs
  int _bitrate;
  std::unique_ptr<EncoderSession> _session;
  int _srcW = 0, _srcH = 0, _outW = 0, _outH = 0;
  std::unique_ptr<Scaler> _ciScaler;  // scaling context and its pool, present only while scaling
  std::uint64_t _lastEncodeUs = 0;
  // Failures in a row (a session that could not be built, or a frame it refused); from the second on, the next
  // build waits a second, so that an encoder that cannot be made is not retried (and logged) at the frame rate.
  int _encodeFailures = 0;
  std::uint64_t _nextBuildUs = 0;
  // Summed by the capture path, read and zeroed by the encoder output thread.
  std::atomic<std::uint64_t> _tSurfUs{0}, _tXferUs{0}, _tEncUs{0}, _tFrames{0};
  std::atomic<bool> _forceKeyframe{false};

  std::mutex _writeLock;  // guards _clients, _configPacketBody, each client's dead/readerAlive, socket writes
  std::vector<OrvelClientPtr> _clients;
  std::optional<Bytes> _configPacketBody;

  std::atomic<int> _listenFd{-1};

  // Statistics: the encoder output thread only.
  std::uint64_t _statWindowUs = 0;
  std::uint32_t _statFrames = 0;
  std::uint64_t _statBytes = 0;
  std::uint32_t _statLastKeyBytes = 0;
  std::atomic<int> stat_out_w_{0}, stat_out_h_{0};  // the output size, as the statistics line reports it

  // Threads, for Shutdown.
  std::mutex threads_mu_;  // guards threads_, stopping_, wake_
  std::condition_variable stop_cv_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  int wake_[2] = {-1, -1};  // self-pipe that ends the accept wait
};

}  // namespace nolvo::simhelper
