#include "emulator/display/display.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace nolvo::emulator {

std::string DisplayPath(const std::string& emulator_home, const std::string& udid) {
  return emulator_home + "/display-" + udid + ".shm";
}

namespace display_detail {

// What one buffer holds. seq carries kDrawing while a writer draws into the buffer, so a reader can tell a
// picture it read from one that was overwritten under it (a seqlock per buffer).
struct Slot {
  std::uint64_t seq;
  std::uint64_t generation;
  std::uint32_t width, height;
};

// Every field that is read without the writers' mutex is accessed through std::atomic_ref: the page is shared
// with other processes.
struct Header {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t header_bytes;
  std::uint32_t pixel_format;
  std::uint64_t capacity;        // bytes per buffer
  std::uint32_t width, height;   // the surface's current size; writers change it under the mutex
  std::uint64_t generation;      // + 1 whenever the surface is replaced
  std::uint64_t seq;             // the newest published frame
  std::uint32_t wake;            // futex word: + 1 at each publish and at removal
  std::uint32_t front;           // 0 or 1
  std::int64_t reader_active_ns; // CLOCK_MONOTONIC of the last MarkActive, 0 for never
  Slot slots[2];
  alignas(64) pthread_mutex_t mutex;  // process-shared, robust: serialises writers
};
static_assert(sizeof(Header) <= kDisplayHeaderBytes);

}  // namespace display_detail

namespace {

using display_detail::Header;
using display_detail::Mapping;

constexpr std::uint64_t kDrawing = 1ull << 63;
constexpr std::size_t kPage = 4096;

template <class T>
std::atomic_ref<T> A(T& v) {
  return std::atomic_ref<T>(v);
}

std::size_t PictureBytes(int w, int h) {
  return static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(w / 2) * (h / 2);
}
std::size_t Capacity(int w, int h) { return (PictureBytes(w, h) + kPage - 1) / kPage * kPage; }

std::int64_t MonotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Shared (not private) futex operations: the word is mapped in several processes.
void FutexWakeAll(std::uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }
void FutexWait(std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds limit) {
  timespec ts{static_cast<time_t>(limit.count() / 1'000'000'000), static_cast<long>(limit.count() % 1'000'000'000)};
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

base::Error NotADisplay(const std::string& path, std::string_view why) {
  return base::Errorf("display: {} is not a simulator display ({})", path, why);
}

bool ValidSize(int w, int h) { return w >= 2 && h >= 2 && w <= kMaxDisplaySide && h <= kMaxDisplaySide && w % 2 == 0 && h % 2 == 0; }

// The header's promises, checked before anything trusts them.
base::Status Check(Header* h, std::size_t file_size, const std::string& path) {
  if (file_size < kDisplayHeaderBytes) return base::Fail(NotADisplay(path, "too short"));
  if (A(h->magic).load() != kDisplayMagic) return base::Fail(NotADisplay(path, "bad magic"));
  if (A(h->version).load() != kDisplayVersion) return base::Fail(NotADisplay(path, "unknown version"));
  if (A(h->header_bytes).load() != kDisplayHeaderBytes || A(h->pixel_format).load() != kPixelFormatY420) {
    return base::Fail(NotADisplay(path, "unknown layout"));
  }
  const int w = static_cast<int>(A(h->width).load()), hh = static_cast<int>(A(h->height).load());
  const std::uint64_t cap = A(h->capacity).load();
  if (!ValidSize(w, hh) || cap != Capacity(w, hh) || file_size < kDisplayHeaderBytes + 2 * cap) {
    return base::Fail(NotADisplay(path, "bad size"));
  }
  return {};
}

// The writers' mutex, held for one operation. A writer that died holding it (a runner is killed with SIGKILL
// when its simulator shuts down) left at most a half-drawn back buffer, which the next frame overwrites.
class WriterLock {
 public:
  static base::Result<WriterLock> Take(Header* h) {
    int rc = ::pthread_mutex_lock(&h->mutex);
    if (rc == EOWNERDEAD) rc = ::pthread_mutex_consistent(&h->mutex);
    if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "display: lock"));
    return WriterLock(h);
  }
  WriterLock(WriterLock&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  WriterLock& operator=(WriterLock&&) = delete;
  ~WriterLock() {
    if (h_) ::pthread_mutex_unlock(&h_->mutex);
  }

 private:
  explicit WriterLock(Header* h) : h_(h) {}
  Header* h_;
};

// Draws into the back buffer with fill(Y, U, V) and publishes it as the newest frame of w x h for the current
// generation. Under the writers' lock.
void Publish(const Mapping& m, int w, int h, const std::function<void(std::uint8_t*, std::uint8_t*, std::uint8_t*)>& fill) {
  Header* hd = m.header();
  const int back = 1 - static_cast<int>(A(hd->front).load(std::memory_order_relaxed));
  display_detail::Slot& slot = hd->slots[back];
  const std::uint64_t n = A(hd->seq).load(std::memory_order_relaxed) + 1;
  A(slot.seq).store(n | kDrawing, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  std::uint8_t* y = m.buffer(back);
  std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(w / 2) * (h / 2);
  fill(y, u, v);
  A(slot.width).store(static_cast<std::uint32_t>(w), std::memory_order_relaxed);
  A(slot.height).store(static_cast<std::uint32_t>(h), std::memory_order_relaxed);
  A(slot.generation).store(A(hd->generation).load(std::memory_order_relaxed), std::memory_order_relaxed);
  A(slot.seq).store(n, std::memory_order_release);
  A(hd->front).store(static_cast<std::uint32_t>(back), std::memory_order_release);
  A(hd->seq).store(n, std::memory_order_release);
  A(hd->wake).fetch_add(1, std::memory_order_release);
  FutexWakeAll(&hd->wake);
}

void FillBlack(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, int w, int h) {
  std::memset(y, kBlack.y, static_cast<std::size_t>(w) * h);
  std::memset(u, kBlack.u, static_cast<std::size_t>(w / 2) * (h / 2));
  std::memset(v, kBlack.v, static_cast<std::size_t>(w / 2) * (h / 2));
}

// dst (sh x sw) = src (sw x sh) turned 90 degrees clockwise: source row y becomes destination column sh-1-y.
void TurnClockwise(const std::uint8_t* src, int sw, int sh, std::uint8_t* dst) {
  for (int y = 0; y < sh; ++y) {
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * sw;
    for (int x = 0; x < sw; ++x) dst[static_cast<std::size_t>(x) * sh + (sh - 1 - y)] = row[x];
  }
}

}  // namespace

namespace display_detail {

Mapping::Mapping(Mapping&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      base_(std::exchange(o.base_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      dev_(o.dev_),
      ino_(o.ino_) {}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    Mapping gone(std::move(*this));
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    base_ = std::exchange(o.base_, nullptr);
    size_ = std::exchange(o.size_, 0);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

Mapping::~Mapping() {
  if (base_) ::munmap(base_, size_);
  if (fd_ >= 0) ::close(fd_);
}

std::uint8_t* Mapping::buffer(int i) const {
  return base_ + kDisplayHeaderBytes + static_cast<std::size_t>(i) * A(header()->capacity).load(std::memory_order_relaxed);
}

bool Mapping::Replaced() const {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) return true;
  return st.st_dev != dev_ || st.st_ino != ino_;
}

// Takes fd (closed on failure).
base::Result<Mapping> MapFd(int fd, const std::string& path) {
  Mapping m;
  m.fd_ = fd;
  m.path_ = path;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno(errno, "display: stat " + path));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotADisplay(path, "not a file"));
  if (static_cast<std::size_t>(st.st_size) < kDisplayHeaderBytes) return base::Fail(NotADisplay(path, "too short"));
  m.dev_ = st.st_dev;
  m.ino_ = st.st_ino;
  m.size_ = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, m.size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return base::Fail(base::Error::FromErrno(errno, "display: map " + path));
  m.base_ = static_cast<std::uint8_t*>(p);
  if (auto st2 = Check(m.header(), m.size_, path); !st2) return base::Fail(st2.error());
  return m;
}

base::Result<Mapping> Mapping::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "display: open " + path));
  return MapFd(fd, path);
}

}  // namespace display_detail

namespace {

// A new display file at path: written under a temporary name and renamed into place, so no reader ever maps a
// half-initialised header.
base::Result<Mapping> CreateFile(const std::string& path, int w, int h) {
  const std::string tmp = fmt::format("{}.tmp.{}", path, ::getpid());
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "display: create " + tmp));
  const std::size_t cap = Capacity(w, h);
  const std::size_t size = kDisplayHeaderBytes + 2 * cap;
  auto fail = [&](const char* op) {
    base::Error e = base::Error::FromErrno(errno, fmt::format("display: {} {}", op, tmp));
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail("size");
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail("map");
  auto* base = static_cast<std::uint8_t*>(p);
  auto* hd = new (base) Header{};
  hd->magic = kDisplayMagic;
  hd->version = kDisplayVersion;
  hd->header_bytes = kDisplayHeaderBytes;
  hd->pixel_format = kPixelFormatY420;
  hd->capacity = cap;
  hd->width = static_cast<std::uint32_t>(w);
  hd->height = static_cast<std::uint32_t>(h);
  hd->generation = 1;
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  int rc = ::pthread_mutex_init(&hd->mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  ::munmap(p, size);
  if (rc != 0) {
    errno = rc;
    return fail("init lock in");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  auto m = display_detail::MapFd(fd, path);
  if (!m) return base::Fail(m.error());
  // The first frame: black, so a reader that opens the display at once has a picture.
  auto lock = WriterLock::Take(m->header());
  if (!lock) return base::Fail(lock.error());
  Publish(*m, w, h, [&](std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) { FillBlack(y, u, v, w, h); });
  return m;
}

}  // namespace

base::Result<DisplayWriter> DisplayWriter::Create(const std::string& path, int width, int height) {
  const int w = width + (width & 1), h = height + (height & 1);
  if (!ValidSize(w, h)) return base::Fail(base::Errorf("display: size {}x{} out of range", width, height));
  auto old = Mapping::Open(path);
  if (auto& m = old; m && A(m->header()->capacity).load() == Capacity(w, h)) {
    // Re-initialised in place: processes that have it mapped keep following it.
    Header* hd = m->header();
    auto lock = WriterLock::Take(hd);
    if (!lock) return base::Fail(lock.error());
    if (A(hd->width).load() != static_cast<std::uint32_t>(w) || A(hd->height).load() != static_cast<std::uint32_t>(h)) {
      A(hd->width).store(static_cast<std::uint32_t>(w));
      A(hd->height).store(static_cast<std::uint32_t>(h));
      A(hd->generation).fetch_add(1);
    }
    Publish(*m, w, h, [&](std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) { FillBlack(y, u, v, w, h); });
    return DisplayWriter(std::move(*m));
  }
  auto m = CreateFile(path, w, h);
  if (!m) return base::Fail(m.error());
  if (old) {
    // Readers of the display this one replaced wake up and find it replaced.
    A(old->header()->wake).fetch_add(1, std::memory_order_release);
    FutexWakeAll(&old->header()->wake);
  }
  return DisplayWriter(std::move(*m));
}

base::Result<DisplayWriter> DisplayWriter::Open(const std::string& path) {
  auto m = Mapping::Open(path);
  if (!m) return base::Fail(m.error());
  return DisplayWriter(std::move(*m));
}

base::Status DisplayWriter::Render(const std::function<void(Frame&)>& draw) {
  Header* hd = map_.header();
  auto lock = WriterLock::Take(hd);
  if (!lock) return base::Fail(lock.error());
  const int w = static_cast<int>(A(hd->width).load()), h = static_cast<int>(A(hd->height).load());
  if (!frame_ || frame_->width() != w || frame_->height() != h) frame_.emplace(w, h);
  draw(*frame_);
  Publish(map_, w, h, [&](std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    std::memcpy(y, frame_->plane(0), static_cast<std::size_t>(w) * h);
    std::memcpy(u, frame_->plane(1), static_cast<std::size_t>(w / 2) * (h / 2));
    std::memcpy(v, frame_->plane(2), static_cast<std::size_t>(w / 2) * (h / 2));
  });
  return {};
}

base::Status DisplayWriter::Rotate() {
  Header* hd = map_.header();
  auto lock = WriterLock::Take(hd);
  if (!lock) return base::Fail(lock.error());
  const int w = static_cast<int>(A(hd->width).load()), h = static_cast<int>(A(hd->height).load());
  const int front = static_cast<int>(A(hd->front).load());
  const display_detail::Slot& cur = hd->slots[front];
  const bool have_picture = A(cur.width).load() == static_cast<std::uint32_t>(w) &&
                            A(cur.height).load() == static_cast<std::uint32_t>(h);
  A(hd->width).store(static_cast<std::uint32_t>(h));
  A(hd->height).store(static_cast<std::uint32_t>(w));
  A(hd->generation).fetch_add(1);
  const std::uint8_t* sy = map_.buffer(front);
  const std::uint8_t* su = sy + static_cast<std::size_t>(w) * h;
  const std::uint8_t* sv = su + static_cast<std::size_t>(w / 2) * (h / 2);
  Publish(map_, h, w, [&](std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    if (!have_picture) return FillBlack(y, u, v, h, w);
    TurnClockwise(sy, w, h, y);
    TurnClockwise(su, w / 2, h / 2, u);
    TurnClockwise(sv, w / 2, h / 2, v);
  });
  return {};
}

bool DisplayWriter::ReaderActiveWithin(std::chrono::nanoseconds d) const {
  const std::int64_t t = A(map_.header()->reader_active_ns).load(std::memory_order_relaxed);
  return t != 0 && MonotonicNanos() - t <= d.count();
}

int DisplayWriter::Width() const { return static_cast<int>(A(map_.header()->width).load()); }
int DisplayWriter::Height() const { return static_cast<int>(A(map_.header()->height).load()); }
std::uint64_t DisplayWriter::Generation() const { return A(map_.header()->generation).load(); }
std::uint64_t DisplayWriter::Seq() const { return A(map_.header()->seq).load(); }

base::Result<DisplayReader> DisplayReader::Open(const std::string& path) {
  auto m = Mapping::Open(path);
  if (!m) return base::Fail(m.error());
  return DisplayReader(std::move(*m));
}

DisplayView DisplayReader::Front() const {
  Header* hd = map_.header();
  const std::uint64_t cap = A(hd->capacity).load(std::memory_order_relaxed);
  for (int tries = 0;; ++tries) {
    // Retries only race a writer that flips twice meanwhile; a file scribbled over by someone else never
    // settles, and then there is no picture.
    if (tries > 0 && tries % 64 == 0) {
      if (tries >= 64 * 1024) return DisplayView{};
      std::this_thread::yield();
    }
    const int idx = static_cast<int>(A(hd->front).load(std::memory_order_acquire) & 1);
    display_detail::Slot& slot = hd->slots[idx];
    const std::uint64_t s1 = A(slot.seq).load(std::memory_order_acquire);
    if (s1 & kDrawing) continue;  // the front moved on since we read it and the writer took this one again
    DisplayView v;
    v.width = static_cast<int>(A(slot.width).load(std::memory_order_relaxed));
    v.height = static_cast<int>(A(slot.height).load(std::memory_order_relaxed));
    v.generation = A(slot.generation).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (A(slot.seq).load(std::memory_order_relaxed) != s1) continue;
    v.seq = s1;
    v.buffer = idx;
    // A writer gone wrong must not send a reader outside the mapping.
    if (!ValidSize(v.width, v.height) || PictureBytes(v.width, v.height) > cap) {
      v.width = v.height = 0;
      return v;
    }
    const std::uint8_t* y = map_.buffer(idx);
    v.planes[0] = y;
    v.planes[1] = y + static_cast<std::size_t>(v.width) * v.height;
    v.planes[2] = v.planes[1] + static_cast<std::size_t>(v.width / 2) * (v.height / 2);
    v.strides[0] = v.width;
    v.strides[1] = v.strides[2] = v.width / 2;
    return v;
  }
}

bool DisplayReader::Intact(const DisplayView& v) const {
  std::atomic_thread_fence(std::memory_order_acquire);
  return A(map_.header()->slots[v.buffer & 1].seq).load(std::memory_order_relaxed) == v.seq;
}

std::uint64_t DisplayReader::WaitFrame(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  Header* hd = map_.header();
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The wake word is read before seq: a frame published in between changes it, and the wait returns at once.
    const std::uint32_t word = A(hd->wake).load(std::memory_order_acquire);
    const std::uint64_t cur = A(hd->seq).load(std::memory_order_acquire);
    if (cur != seen) return cur;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return cur;
    FutexWait(&hd->wake, word, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    // Woken without a new frame: the display may have been removed.
    if (A(hd->seq).load(std::memory_order_acquire) == seen && A(hd->wake).load() != word && Replaced()) return seen;
  }
}

std::uint64_t DisplayReader::Seq() const { return A(map_.header()->seq).load(std::memory_order_acquire); }
std::uint64_t DisplayReader::Generation() const { return A(map_.header()->generation).load(std::memory_order_acquire); }

void DisplayReader::MarkActive() { A(map_.header()->reader_active_ns).store(MonotonicNanos(), std::memory_order_relaxed); }

base::Status RemoveDisplay(const std::string& path) {
  auto m = Mapping::Open(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "display: remove " + path));
  }
  if (m) {
    A(m->header()->wake).fetch_add(1, std::memory_order_release);
    FutexWakeAll(&m->header()->wake);
  }
  return {};
}

}  // namespace nolvo::emulator
