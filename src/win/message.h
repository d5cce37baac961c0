// Message texts: FormatMessage.
#pragma once

#include "win/types.h"

namespace win {

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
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

// A message: the text given (FROM_STRING), or the text of messageId in a module's message table
// (FROM_HMODULE; a null module is the running program, win/module.h) and, failing that or alone,
// in the system's table (FROM_SYSTEM). The tables are English and answer every language id.
//
// The text's inserts %1 to %99 take their values from `arguments`, an array of DWORD_PTR
// (FORMAT_MESSAGE_ARGUMENT_ARRAY; the va_list form is not offered): a string pointer for "%n" and
// "%n!s!" (of the call's width; "!S!" the other), a number for a printf-style format such as
// "%n!lu!". As on Windows, the array must hold an entry for every insert the text names: the call
// cannot know its length. The escapes %%, %n, %r, %t, %b, %., %! and %0 are expanded. With
// FORMAT_MESSAGE_IGNORE_INSERTS the text comes back as it stands. A width in
// FORMAT_MESSAGE_MAX_WIDTH_MASK joins the text's own lines (only %n breaks a line); no width wraps.
//
// The result goes into buffer (size characters with the NUL), or with
// FORMAT_MESSAGE_ALLOCATE_BUFFER into a block allocated with LocalAlloc whose address is stored
// where buffer points (size: the least number of characters to allocate); release it with
// LocalFree. Returns the characters written without the NUL; 0 on failure with the last error
// ERROR_MR_MID_NOT_FOUND (no text for the id), ERROR_RESOURCE_TYPE_NOT_FOUND (the module has no
// message table), ERROR_INVALID_HANDLE (no loaded module), ERROR_INSUFFICIENT_BUFFER, or
// ERROR_INVALID_PARAMETER (unknown or conflicting flags, no buffer, an insert without arguments).
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     void* arguments);
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments);

}  // namespace win
