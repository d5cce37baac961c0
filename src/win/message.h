// The system message table: FormatMessage.
#pragma once

#include "win/types.h"

namespace win {

inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;

constexpr DWORD MAKELANGID(WORD primary, WORD sub) { return static_cast<DWORD>(sub) << 10 | primary; }

// Copies the system's text for messageId, with its own "\r\n", into buffer and NUL-terminates
// it. Only FORMAT_MESSAGE_FROM_SYSTEM is offered; the texts hold no inserts, so `arguments` is
// not read. The table is English and answers every language id.
// Returns the characters written without the NUL; 0 on failure with the last error
// ERROR_MR_MID_NOT_FOUND (no text for the code), ERROR_INSUFFICIENT_BUFFER (text and NUL do
// not fit in size characters) or ERROR_INVALID_PARAMETER (other flags, no buffer).
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, void* arguments);
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments);

}  // namespace win
