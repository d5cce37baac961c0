/*
 * Converts text between UTF-8 and UTF-16, with the ANSI and OEM code pages treated as UTF-8 too.
 * Both directions check their arguments, build the whole result in a string and hand it to one
 * shared ending that either reports the size or copies. The caller's buffer is therefore untouched
 * when a call fails. Empty input is refused, so a return of 0 means failure, with the reason in
 * the last error.
 */
#include "win/code_page.h"

#include <string>

#include "win/error.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isUtf8(UINT codePage) { return codePage == CP_UTF8 || codePage == CP_ACP || codePage == CP_OEMCP; }

// Expects a code point up to 0x10FFFF that is no surrogate; the caller replaces lone surrogates
// first. U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The shared ending of both conversions: measure, or copy when the output holds it all.
template <typename Char>
int deliver(const std::basic_string<Char>& text, Char* out, int size) {
  const auto needed = static_cast<int>(text.size());
  // Sizes count Char units, not bytes. A size of 0 is a query, and out may be null then.
  if (size == 0) return needed;
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.begin(), text.end(), out);
  return needed;
}

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
  if (!isUtf8(CodePage) || (dwFlags & ~MB_ERR_INVALID_CHARS) != 0 || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
      cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is counted and converted too: "abc" gives 4 units, while an explicit
  // length of 3 gives 3 and no terminator.
  const std::size_t n =
      cbMultiByte == -1 ? std::char_traits<char>::length(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
  const auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  std::u16string out;
  out.reserve(n);
  // The loop has no step of its own: it relies on decodeUtf8 to move i forward, on malformed input
  // as well.
  for (std::size_t i = 0; i < n;) {
    char32_t cp = 0;
    if (!sim::decodeUtf8(s, n, i, cp)) {
      if (dwFlags & MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
    }
    if (cp > 0xFFFF) {
      // U+1F600 becomes 0xF600 here; its upper ten bits give D83D and its lower ten DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return deliver(out, lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  // A substitute character can't be chosen or reported, so both of the last pointers must be null.
  if (!isUtf8(CodePage) || (dwFlags & ~WC_ERR_INVALID_CHARS) != 0 || lpWideCharStr == nullptr || cchWideChar == 0 ||
      cchWideChar < -1 || cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
      lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::size_t n =
      cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
  std::string out;
  // Only a starting size: a single unit can need up to three bytes, and the string grows as
  // needed.
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = lpWideCharStr[i];
    // The i + 1 < n test comes before the look ahead, so a high surrogate at the very end counts
    // as unpaired.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && lpWideCharStr[i + 1] >= 0xDC00 && lpWideCharStr[i + 1] <= 0xDFFF) {
      // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (dwFlags & WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
    }
    appendUtf8(out, cp);
  }
  return deliver(out, lpMultiByteStr, cbMultiByte);
}

}  // namespace win
