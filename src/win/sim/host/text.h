// UTF-8 / UTF-16 conversion inside the simulated host (the layer needs no helper from above it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace win::sim {

// Decodes one character of UTF-8 at i, advancing i. An invalid sequence (an overlong form, a
// surrogate, a value above U+10FFFF, a stray or missing continuation byte) gives false and
// advances past its longest valid-looking start, at least one byte.
bool decodeUtf8(const unsigned char* s, std::size_t n, std::size_t& i, char32_t& cp);

// Invalid sequences are left out: an overlong "/" or "." never becomes one.
std::u16string utf8To16(std::string_view text);
std::string utf16To8(std::u16string_view text);
// The local name of a Windows file name, without loss: the host's file names are bytes, and a
// byte of a name that is no UTF-8 stands in UTF-16 as the lone surrogate U+DC00 + byte
// (U+DC80..U+DCFF), which becomes that byte again here; any other unpaired surrogate takes the
// generalised three-byte form of UTF-8. The agent's own conversion writes names that way, so a
// name it found opens the same file, whatever its bytes.
std::string fileNameTo8(std::u16string_view text);
std::size_t wideLength(const char16_t* text);

}  // namespace win::sim
