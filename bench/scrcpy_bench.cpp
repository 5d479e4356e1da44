// Capture framing reader against a plain read() loop over the same loopback TCP byte stream.
//
// A writer thread pushes a realistic capture (a configuration packet, then access units of 5-200 KB with a
// key frame every 30th) through WritePacket on a fresh loopback connection per iteration; the reading side
// either decodes packets with Reader or just drains the bytes with read() into a 64 KiB buffer. The summary
// after the runs prints the medians and the reader's share of the plain throughput.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scrcpy/reader.h"
#include "scrcpy/writer.h"

namespace {

using namespace nolvo::scrcpy;

struct Unit {
  std::uint64_t flags, pts;
  std::vector<std::uint8_t> payload;
};

struct Capture {
  std::vector<Unit> units;
  std::size_t wire_bytes = 0;
};

const Capture& capture() {
  static const Capture c = [] {
    Capture c;
    std::mt19937 rng(20240607);
    std::uniform_int_distribution<std::size_t> size(5 * 1000, 200 * 1000);
    c.units.push_back({kFlagConfig, 0, std::vector<std::uint8_t>(40, 0x67)});
    constexpr std::size_t kTarget = 96u << 20;
    std::size_t total = 0;
    for (std::uint64_t i = 0; total < kTarget; ++i) {
      std::vector<std::uint8_t> p(size(rng));
      for (auto& b : p) b = static_cast<std::uint8_t>(rng());
      total += p.size();
      c.units.push_back({i % 30 == 0 ? kFlagKeyFrame : 0, 16667 * i, std::move(p)});
    }
    for (const auto& u : c.units) c.wire_bytes += kHeaderSize + u.payload.size();
    return c;
  }();
  return c;
}

struct Conn {
  int writer = -1, reader = -1;
  ~Conn() {
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
  }
};

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A loopback connection shaped like a capture port: the accepted end writes, the dialled end reads.
void connectLoopback(Conn& c) {
  int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lst < 0 || ::bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lst, 1) != 0 ||
      ::getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("listen");
  }
  c.reader = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c.reader < 0 || ::connect(c.reader, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  c.writer = ::accept(lst, nullptr, nullptr);
  if (c.writer < 0) die("accept");
  ::close(lst);
  if (!ConfigureWriterSocket(c.writer)) die("configure");
}

std::jthread startWriter(int fd) {
  return std::jthread([fd] {
    for (const Unit& u : capture().units) {
      if (!WritePacket(fd, u.flags, u.pts, u.payload)) die("write packet");
    }
    ::shutdown(fd, SHUT_WR);
  });
}

void finish(benchmark::State& state, std::size_t packets) {
  const Capture& c = capture();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.wire_bytes));
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

void BM_FramingReader(benchmark::State& state) {
  const Capture& c = capture();
  std::size_t packets = 0;
  for (auto _ : state) {
    Conn conn;
    connectLoopback(conn);
    std::jthread w = startWriter(conn.writer);
    FdSource src(conn.reader);
    Reader r(src);
    std::size_t bytes = 0;
    for (;;) {
      auto p = r.ReadPacket();
      if (!p) {
        if (!nolvo::base::Is(p.error(), nolvo::base::kEndOfStream)) die(p.error().message().c_str());
        break;
      }
      bytes += kHeaderSize + p->Payload.size();
      benchmark::DoNotOptimize(p->Payload.data());
      ++packets;
    }
    if (bytes != c.wire_bytes) die("short stream");
  }
  finish(state, packets);
}

void BM_PlainRead(benchmark::State& state) {
  const Capture& c = capture();
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t packets = 0;
  for (auto _ : state) {
    Conn conn;
    connectLoopback(conn);
    std::jthread w = startWriter(conn.writer);
    std::size_t bytes = 0;
    for (;;) {
      ssize_t n = ::read(conn.reader, buf.data(), buf.size());
      if (n < 0) die("read");
      if (n == 0) break;
      bytes += static_cast<std::size_t>(n);
      benchmark::DoNotOptimize(buf.data());
    }
    if (bytes != c.wire_bytes) die("short stream");
    packets += c.units.size();
  }
  finish(state, packets);
}

BENCHMARK(BM_FramingReader)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PlainRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

// Keeps the median of each benchmark's repetitions for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double bytes_per_second = 0, packets_per_second = 0;
    double cpu_seconds = 0;  // reading thread, per iteration
  };
  std::map<std::string, Figures> medians;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      Figures f;
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) f.bytes_per_second = it->second;
      if (auto it = r.counters.find("packets/s"); it != r.counters.end()) f.packets_per_second = it->second;
      f.cpu_seconds = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      medians[r.run_name.function_name] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Alternate the two benchmarks' repetitions so a busy machine weighs on both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  const Capture& c = capture();
  std::printf("capture: %zu packets, %.1f MB on the wire per iteration\n", c.units.size(), c.wire_bytes / 1e6);
  SummaryReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  auto reader = rep.medians.find("BM_FramingReader");
  auto plain = rep.medians.find("BM_PlainRead");
  if (reader == rep.medians.end() || plain == rep.medians.end()) return 0;  // filtered runs: no summary
  // Wall-clock throughput includes the writer and the kernel; the reading thread's CPU time is what the
  // reader itself costs, and is the steadier figure on a shared machine.
  auto cpuMBs = [&](const SummaryReporter::Figures& f) { return f.cpu_seconds > 0 ? c.wire_bytes / f.cpu_seconds / 1e6 : 0; };
  const auto& rd = reader->second;
  const auto& pl = plain->second;
  std::printf("\nmedians              wall MB/s    packets/s   reading-thread CPU MB/s\n");
  std::printf("framing reader   %10.1f  %11.0f  %24.1f\n", rd.bytes_per_second / 1e6, rd.packets_per_second, cpuMBs(rd));
  std::printf("plain read()     %10.1f  %11.0f  %24.1f\n", pl.bytes_per_second / 1e6, pl.packets_per_second, cpuMBs(pl));
  std::printf("reader / plain   %9.1f%%  %10.1f%%  %23.1f%%\n", 100.0 * rd.bytes_per_second / pl.bytes_per_second,
              100.0 * rd.packets_per_second / pl.packets_per_second, 100.0 * cpuMBs(rd) / cpuMBs(pl));
  return 0;
}
