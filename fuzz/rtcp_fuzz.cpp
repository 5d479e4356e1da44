// RTCP from a viewer as the session reads it (GStreamer's RTCP buffer parser and our reading of PLI, FIR and REMB).
//
// Input: one compound RTCP packet, as it arrives.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge/session.h"
#include "fuzz_check.h"

// GStreamer starts once, before the first input, so that its lasting allocations are not blamed on one.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::uint8_t rr[] = {0x80, 201, 0, 1, 0, 0, 0, 1};
  (void)nolvo::bridge::parseViewerRTCP(rr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto f = nolvo::bridge::parseViewerRTCP(std::span<const std::uint8_t>(data, size));
  FUZZ_CHECK(!f.any || size >= 4);
  FUZZ_CHECK(f.pli >= 0 && f.fir >= 0);
  // Each feedback message is a packet of its own, at least a header and two SSRCs long.
  FUZZ_CHECK(static_cast<std::size_t>(f.pli + f.fir) + f.remb.size() <= size / 12);
  for (auto bps : f.remb) FUZZ_CHECK(bps >= 0);
  return 0;
}
