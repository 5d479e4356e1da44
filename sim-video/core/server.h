// The helper's one server: the loopback listener and its clients (each a video subscriber and a command
// channel), and the capture → encode → packet path of one simulator display.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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
// A client with more than this many bytes waiting for it (queued here and in its socket's send queue) is dropped
// rather than written to.
inline constexpr std::size_t kMaxSendQueue = 4 * 1024 * 1024;
// Each packet must reach a client within this long of being sent to it, whatever the client reads at a time: its
// last byte taken by the socket and acknowledged by the peer (where the system tells how much its socket still
// holds). A client that takes longer is dropped.
inline constexpr std::chrono::milliseconds kPacketDeadline{1000};
// Connections that may still send commands (their peer has not closed its side), served at once.
inline constexpr std::size_t kMaxClients = 32;
// Connections whose peer has closed its side and that still receive the stream. A peer that closed for good
// cannot be told from one that only half-closed until something is written to it; while nothing can be written
// (no configuration yet), the oldest of these is let go when more would wait.
inline constexpr std::size_t kMaxHalfClosed = 8;

// One packet on its way to one client.
struct OutPacket {
  std::uint8_t header[12];
  std::shared_ptr<const Bytes> payload;  // shared by every client the packet went to
};

struct OrvelClient {
  bool dead = false;        // removed from the list, socket shut down
  bool readerAlive = true;  // its peer may still send commands (it has not closed its side)
  int fd = -1;
  // Frames that are not key frames are not sent before the client's first key frame: they may refer to pictures
  // it never got.
  bool awaitingKeyframe = true;
  // Packets not yet wholly taken by the socket, the first one `sent` bytes in.
  std::deque<OutPacket> out;
  std::size_t sent = 0;
  std::size_t queued = 0;  // bytes in `out` not yet taken
  // Where each packet not yet known to have reached the peer ends in the connection's byte stream, and by when it
  // must; and how many bytes the socket has taken in all.
  struct Due {
    std::uint64_t end;
    std::chrono::steady_clock::time_point deadline;
  };
  std::deque<Due> due;
  std::uint64_t queued_end = 0;
  std::uint64_t taken = 0;
  std::string line;  // command bytes since the last line feed; the network thread's only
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

  // The network thread: accepts, reads command lines, writes what a client's socket would not take at once,
  // drops clients past their deadline, and closes the sockets of dropped clients.
  void ioLoop();
  // Takes every waiting connection; false after an accept error that ends accepting. When the bound is met it
  // first returns with full_before set, so the loop reads the listed clients (some may have closed) before it
  // refuses one.
  bool acceptPending(std::vector<OrvelClientPtr>& conns, bool& full_before);
  void readFrom(const OrvelClientPtr& c);
  void peerClosed(const OrvelClientPtr& c);
  // Commands and frame requests from the network thread, in order, off it: a capture or a bitrate change may
  // take a while, and must not hold up the other clients' writes.
  void commandLoop();
  void queueCommand(std::string line);
  void requestFrame();
  void readerExited(const OrvelClientPtr& c);
  void removeClient(const OrvelClientPtr& c, const std::string& reason);
  // Queues the packet to the client and writes what its socket takes now; false when the client is to be
  // dropped. The caller holds _writeLock.
  bool writePacketLocked(OrvelClient& c, std::uint64_t flags, std::uint64_t pts,
                         const std::shared_ptr<const Bytes>& payload);
  // Writes queued packets until the socket takes no more; false on a write error.
  bool flushLocked(OrvelClient& c);
  // Whether a packet of the client is past its deadline; drops what has reached the peer from `due`.
  bool lateLocked(OrvelClient& c, std::chrono::steady_clock::time_point now);
  void wake();
  // A thread of the server, joined by Shutdown; false (logged) when the system cannot make one. Caller holds
  // threads_mu_.
  bool startThreadLocked(std::function<void()> body, const char* what);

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
  std::shared_ptr<const Bytes> _configPacketBody;  // null: none yet

  std::atomic<int> _listenFd{-1};
  // Out of descriptors or memory: accepting waits until then (the network thread's only).
  std::chrono::steady_clock::time_point accept_paused_until_{};
  bool accept_short_ = false;  // the last accept failed for want of descriptors or memory

  // Statistics: the encoder output thread only.
  std::uint64_t _statWindowUs = 0;
  std::uint32_t _statFrames = 0;
  std::uint64_t _statBytes = 0;
  std::uint32_t _statLastKeyBytes = 0;
  std::atomic<int> stat_out_w_{0}, stat_out_h_{0};  // the output size, as the statistics line reports it

  // Threads, for Shutdown.
  std::mutex threads_mu_;  // guards threads_, stopping_, commands_, frame_requested_
  std::condition_variable stop_cv_;     // stopping_
  std::condition_variable command_cv_;  // commands_, frame_requested_, stopping_
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  std::deque<std::string> commands_;
  bool frame_requested_ = false;
  int wake_[2] = {-1, -1};  // self-pipe that wakes the network thread
};

}  // namespace nolvo::simhelper
