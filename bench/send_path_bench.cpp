// The session's own video send path (RTPOut) alone, with libsrtp2's protection, as one viewer of a 6 Mbps stream
// at 60 fps costs it. Prints:
//   - CPU per viewer: packetising, SRTP and the history for 20 s of the stream, run as fast as it goes, as a share
//     of one core at the stream's real rate; once with a transport that takes the packets and does nothing (the
//     path's own work) and once sending each batch on a loopback UDP socket (what a kernel send adds; the ICE
//     agent sends each packet with its own sendmsg as well), plus the sender reports, once a second;
//   - resend bandwidth under a NACK storm: a viewer that reports every packet of the last 200 lost after every
//     frame (four NACK messages a frame), for 20 s of simulated time, with the round trip as first assumed (100 ms)
//     and as measured on a LAN (20 ms) and a long link (300 ms): resent bytes against media bytes over the run and
//     in the worst 100 ms window, and the CPU a NACKed packet costs.
// Figures only, never pass/fail; the machine's load shows in them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "bridge/rtp_out.h"

namespace {

using nolvo::bridge::RTPOut;
using nolvo::bridge::SRTPProtector;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 60;
constexpr int kBitrate = 6'000'000;
constexpr int kSeconds = 20;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<std::uint8_t> Key() {
  std::vector<std::uint8_t> k(30);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(17 * i + 3);
  return k;
}

// One access unit of the stream's average size: a slice NAL unit of noise (a key frame every two seconds is ten
// times larger, taken from the frames after it so the rate stays).
std::vector<std::vector<std::uint8_t>> Units() {
  const std::size_t avg = kBitrate / 8 / kFps;
  std::vector<std::vector<std::uint8_t>> out;
  std::uint32_t x = 12345;
  for (int i = 0; i < 2 * kFps; ++i) {
    const std::size_t n = i == 0 ? 10 * avg : (2 * kFps * avg - 10 * avg) / (2 * kFps - 1);
    std::vector<std::uint8_t> u{0, 0, 0, 1, std::uint8_t(i == 0 ? 0x65 : 0x41)};
    for (std::size_t j = 0; j < n; ++j) {
      x = x * 1664525u + 1013904223u;
      u.push_back(std::uint8_t(x >> 24) | 1);  // no start codes inside
    }
    out.push_back(std::move(u));
  }
  return out;
}

void CpuPerViewer(bool udp) {
  const auto units = Units();
  int fd = -1;
  sockaddr_in to{};
  if (udp) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int rcv = fd >= 0 ? ::socket(AF_INET, SOCK_DGRAM, 0) : -1;
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof to;
    if (rcv < 0 || ::bind(rcv, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(rcv, reinterpret_cast<sockaddr*>(&to), &len) != 0) {
      std::printf("  (no loopback socket)\n");
      return;
    }
    // Nobody reads: the receiver's buffer fills and the kernel drops, as a send that does not wait does.
  }
  RTPOut out(1024);
  out.Arm(*SRTPProtector::Create(Key(), SRTPProtector::Tag::SHA1_80),
          [&](std::span<const std::span<const std::uint8_t>> batch) {
            if (fd >= 0) {
              for (auto p : batch) {
                (void)::sendto(fd, p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
              }
            }
            return batch.size();
          });
  const RTPOut::Track track{false, 102, 0x1234};
  const double cpu0 = ThreadCpuSeconds();
  const auto wall0 = Clock::now();
  std::uint32_t ts = 0;
  for (int i = 0; i < kSeconds * kFps; ++i) {
    out.SendAccessUnit(track, units[std::size_t(i) % units.size()], ts, 1000);
    ts += 90000 / kFps;
    if (i % kFps == 0) out.SendReports();
  }
  const double cpu = ThreadCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const auto c = out.counters();
  std::printf("  %-34s %7.2f %% of a core  (%.1f us per packet, %llu packets, %llu reports, %.2f s to run)\n",
              udp ? "own path + loopback UDP sends" : "own path (transport does nothing)", 100.0 * cpu / kSeconds,
              1e6 * cpu / double(c.sent), static_cast<unsigned long long>(c.sent),
              static_cast<unsigned long long>(c.reports), wall);
}

void NackStorm(std::chrono::microseconds rtt) {
  const auto units = Units();
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  RTPOut out(1024, [&] { return now; });
  std::uint64_t window_media = 0, window_resent = 0, media = 0;
  double worst = 0;
  auto window_start = now;
  std::uint64_t resent_before = 0;
  out.Arm(*SRTPProtector::Create(Key(), SRTPProtector::Tag::SHA1_80),
          [&](std::span<const std::span<const std::uint8_t>> batch) { return batch.size(); });
  if (rtt.count() > 0) out.SetRTT(rtt);
  const RTPOut::Track track{false, 102, 0x1234};
  std::uint32_t ts = 0;
  std::uint16_t next_seq = 1000;
  double nack_cpu = 0;
  std::uint64_t nacked = 0;
  for (int i = 0; i < kSeconds * kFps; ++i) {
    const auto before = out.counters().sent;
    out.SendAccessUnit(track, units[std::size_t(i) % units.size()], ts, 1000);
    ts += 90000 / kFps;
    const auto c = out.counters();
    const auto packets = c.sent - before;
    next_seq = std::uint16_t(next_seq + packets);
    // The unit's bytes less its start code, and per packet the RTP header, SRTP's tag and the fragment's header.
    const std::uint64_t bytes = units[std::size_t(i) % units.size()].size() - 4 + packets * (12 + 10 + 2);
    media += bytes;
    window_media += bytes;
    // Every packet of the last 200 reported lost, in four NACK messages.
    for (int m = 0; m < 4; ++m) {
      std::vector<RTPOut::NACKed> lost;
      for (int k = 0; k < 50; ++k) lost.push_back({0x1234, std::uint16_t(next_seq - 200 + 50 * m + k)});
      const double t0 = ThreadCpuSeconds();
      out.Resend(lost);
      nack_cpu += ThreadCpuSeconds() - t0;
      nacked += lost.size();
    }
    const auto after = out.counters();
    window_resent += after.resent_bytes - resent_before;
    resent_before = after.resent_bytes;
    now += std::chrono::microseconds(1000000 / kFps);
    if (now - window_start >= std::chrono::milliseconds(100)) {
      if (window_media > 0) worst = std::max(worst, double(window_resent) / double(window_media));
      window_media = window_resent = 0;
      window_start = now;
    }
  }
  const auto c = out.counters();
  std::printf("  RTT %-14s resent %5.1f %% of the media bytes (worst 100 ms window %5.1f %%), %.2f Mbit/s; "
              "%llu resent, %llu paced, %llu not held; %.2f us per NACKed packet\n",
              rtt.count() > 0 ? (std::to_string(rtt.count() / 1000) + " ms").c_str() : "100 ms (assumed)",
              100.0 * double(c.resent_bytes) / double(media), 100.0 * worst,
              8.0 * double(c.resent_bytes) / kSeconds / 1e6, static_cast<unsigned long long>(c.resent),
              static_cast<unsigned long long>(c.paced), static_cast<unsigned long long>(c.missed),
              1e6 * nack_cpu / double(nacked));
}

}  // namespace

int main() {
  std::printf("own send path, one viewer of %d Mbit/s at %d fps, libsrtp2 (AES-128 CM, HMAC-SHA1-80), %d s:\n",
              kBitrate / 1'000'000, kFps, kSeconds);
  CpuPerViewer(false);
  CpuPerViewer(true);
  std::printf("NACK storm (every packet of the last 200 reported lost after each frame), %d s simulated:\n",
              kSeconds);
  NackStorm(std::chrono::microseconds(0));
  NackStorm(std::chrono::milliseconds(20));
  NackStorm(std::chrono::milliseconds(300));
  return 0;
}
