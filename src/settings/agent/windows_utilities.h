// Windows helpers of the settings, the event-log code and the Windows audit pages.
#pragma once

#include <string>

#include "win/security.h"
#include "win/types.h"

// Whether the system is of the NT family with a major version above 4.
bool IsWindowsVersionAbove4();

// The SID as "S-1-<authority>-<sub>-...". *length holds the buffer's size in characters; when it
// is too small it becomes the size needed (28 + 12 per subauthority), the last error
// ERROR_INSUFFICIENT_BUFFER and the answer false. False for an invalid SID.
bool SidToString(win::PSID sid, char* buffer, win::DWORD* length);

// The text with its %VARIABLE% references expanded (UTF-8 in and out); empty when the
// expansion fails.
std::string expandEnvironmentText(const std::string& text);
