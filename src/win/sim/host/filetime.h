// FILETIME arithmetic inside the simulated host.
#pragma once

#include <cstdint>
#include <ctime>

#include "win/types.h"

namespace win::sim {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// The low half goes first, matching the field order of FILETIME.
inline FILETIME toFileTime(std::uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

inline std::uint64_t ticksOf(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

inline FILETIME fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
  // Seconds before 1970 work through unsigned wraparound: -1 adds 2^64 - 10000000, which lands one
  // second below the epoch. Nanoseconds are cut to whole ticks, so 250 gives 2.
  return toFileTime(kUnixEpochAsFileTime + static_cast<std::uint64_t>(seconds) * 10000000ull +
                    static_cast<std::uint64_t>(nanoseconds) / 100);
}

}  // namespace win::sim
