/*
 * Answers whether the system is newer than Windows major version 4, and writes a binary SID as
 * S-1- text into a caller's buffer.
 */
#include "settings/windows_utilities.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "win/error.h"
#include "win/sysinfo.h"

bool IsWindowsVersionAbove4() {
  // The top bit of the version word marks a system outside the NT family.
  if ((win::GetVersion() & 0x80000000u) != 0) return false;
  win::OSVERSIONINFOEXW information{};
  // GetVersionExW reads this size to tell which structure it was given, and fails without it.
  information.dwOSVersionInfoSize = sizeof information;
  if (!win::GetVersionExW(&information)) return false;
  return information.dwMajorVersion > 4;
}

bool SidToString(win::PSID sid, char* buffer, win::DWORD* length) {
  if (sid == nullptr || length == nullptr || !win::IsValidSid(sid)) return false;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  const unsigned count = bytes[1];
  // An upper bound, not the exact length: prefix 4, authority at most 14, each sub-authority at
  // most 11 and the terminator 1 make 19 + 11 * count. Two sub-authorities ask for 52, and a
  // smaller buffer is refused even if the text would fit.
  const win::DWORD needed = 28 + 12 * count;
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    win::SetLastError(win::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  const unsigned char* authority = bytes + 2;
  std::string text = "S-1-";
  char part[32];
  // The authority is six big-endian bytes; decimal is used when the upper two are zero, so the
  // value fits 32 bits.
  if (authority[0] != 0 || authority[1] != 0) {
    std::snprintf(part, sizeof part, "0x%02hx%02hx%02hx%02hx%02hx%02hx", static_cast<unsigned short>(authority[0]),
                  static_cast<unsigned short>(authority[1]), static_cast<unsigned short>(authority[2]),
                  static_cast<unsigned short>(authority[3]), static_cast<unsigned short>(authority[4]),
                  static_cast<unsigned short>(authority[5]));
  } else {
    const unsigned long value = (static_cast<unsigned long>(authority[2]) << 24) |
                                (static_cast<unsigned long>(authority[3]) << 16) |
                                (static_cast<unsigned long>(authority[4]) << 8) | authority[5];
    std::snprintf(part, sizeof part, "%lu", value);
  }
  text += part;
  for (unsigned i = 0; i < count; ++i) {
    std::uint32_t subAuthority = 0;
    std::memcpy(&subAuthority, bytes + 8 + 4 * i, sizeof subAuthority);
    text += "-" + std::to_string(subAuthority);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}
