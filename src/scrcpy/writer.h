// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// The writer side of the capture framing, shared by both producers (the WDA runner emulator and the
// simulator video helper).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "scrcpy/packet.h"

namespace nolvo::scrcpy {

// Prepares an accepted connection for pushing packets: no-delay on, the broken-pipe signal suppressed where
// the platform has a per-socket option for it (SO_NOSIGPIPE on macOS; Linux suppresses it per write), and,
// when send_timeout is above zero, a send timeout so a stalled peer fails the write instead of blocking it.
base::Status ConfigureWriterSocket(int fd, std::chrono::milliseconds send_timeout = std::chrono::milliseconds{0});

// Bytes still waiting in the socket's send queue (SIOCOUTQ on Linux, SO_NWRITE on macOS).
base::Result<std::size_t> UnsentBytes(int fd);

// Writes one packet: the 12-byte header (flags ORed with pts masked to 62 bits, big-endian length) and the
// payload in one gathered write, continued after partial writes and retried after signals. Never raises
// SIGPIPE on Linux; on macOS the socket needs ConfigureWriterSocket first. An empty payload or one above
// 32 MiB is refused without writing anything. Any other failure may leave part of the packet written:
// the connection is then misaligned and must be dropped.
base::Status WritePacket(int fd, std::uint64_t flags, std::uint64_t pts, std::span<const std::uint8_t> payload);
base::Status WritePacket(int fd, const Packet& p);

}  // namespace nolvo::scrcpy
