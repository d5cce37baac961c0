// Code-page conversion: stringapiset. The simulated host's ANSI and OEM code pages are UTF-8.
#pragma once

#include "win/types.h"

namespace win {

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

using LPBOOL = BOOL*;

// Converts code-page text to UTF-16. A length of -1 takes the text up to and with its NUL. With
// an output size of 0 the result is the number of UTF-16 units needed; otherwise the number
// written, or 0 with the last error set (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER,
// ERROR_NO_UNICODE_TRANSLATION). Invalid sequences become U+FFFD unless MB_ERR_INVALID_CHARS.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);

// Converts UTF-16 text to the code page with the same conventions; unpaired surrogates become
// U+FFFD unless WC_ERR_INVALID_CHARS. For UTF-8 the default-character arguments must be null.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

}  // namespace win
