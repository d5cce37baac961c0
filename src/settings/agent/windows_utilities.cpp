/*
 * Three independent helpers that keep no state between calls: a version test, the text form of a
 * SID built directly from its bytes, and the expansion of environment references. Failures come
 * back as false or empty text.
 */
#include "settings/agent/windows_utilities.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win_registry.h"
#include "win/environment.h"
#include "win/error.h"
#include "win/sysinfo.h"

bool IsWindowsVersionAbove4() {
  // The top bit of the version word marks a system outside the NT family.
  if ((win::GetVersion() & 0x80000000u) != 0) return false;
  win::OSVERSIONINFOEXW information{};
  // The call requires the structure's size to be filled in beforehand.
  information.dwOSVersionInfoSize = sizeof information;
  if (!win::GetVersionExW(&information)) return false;
  // Windows NT 4.0 reports 4 and fails the test; Windows 2000 reports 5 and passes.
  return information.dwMajorVersion > 4;
}

bool SidToString(win::PSID sid, char* buffer, win::DWORD* length) {
  if (sid == nullptr || length == nullptr || !win::IsValidSid(sid)) return false;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  const unsigned count = bytes[1];
  // An upper bound: prefix, hexadecimal authority and terminator take 19 characters, a
  // subauthority at most 11 with its dash. S-1-5-32-544 has two, so 52 are asked for though 13
  // suffice.
  const win::DWORD needed = 28 + 12 * count;
  // A null buffer serves as a size query.
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    win::SetLastError(win::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  // The six authority bytes are big-endian. With the top two zero the value fits 32 bits and is
  // written in decimal; otherwise all six appear in hexadecimal.
  const unsigned char* authority = bytes + 2;
  std::string text = "S-1-";
  char part[32];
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
    // Subauthorities start at byte 8; memcpy reads them without relying on alignment.
    std::memcpy(&subAuthority, bytes + 8 + 4 * i, sizeof subAuthority);
    text += "-" + std::to_string(subAuthority);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

std::string expandEnvironmentText(const std::string& text) {
  const std::u16string source = Velun::utf8ToWide(text);
  std::u16string buffer(260, u'\0');
  // The first call tells the size needed when the text grew beyond the buffer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const win::DWORD length =
        win::ExpandEnvironmentStringsW(source.c_str(), buffer.data(), static_cast<win::DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length <= buffer.size()) {
      // The returned length counts the terminator: a 300-character result gives 301, which the
      // second pass then fits exactly.
      buffer.resize(length - 1);
      return Velun::wideToUtf8(buffer);
    }
    buffer.assign(length, u'\0');
  }
  // Reached when the text outgrew the second buffer too, as when a variable changed between the
  // calls.
  return {};
}
