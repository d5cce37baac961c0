// UTF-8 <-> UTF-16 without loss, so that a name the system gave opens the same object again.
//
// A Windows name is UTF-16 that may hold unpaired surrogates, and a name the agent holds as
// UTF-8 may hold bytes that are no UTF-8 at all (a file name on a file system of bytes). Both
// cross over unchanged:
// - toWide writes each byte that is not part of a valid sequence as the lone surrogate
//   U+DC00 + byte (U+DC80..U+DCFF), which toNarrow writes back as that byte;
// - toNarrow writes any other unpaired surrogate in the generalised three-byte form of UTF-8
//   (U+D800 as ED A0 80), which toWide reads back as that surrogate as long as it stays unpaired
//   (else its bytes are taken one by one, as above).
// So toNarrow(toWide(bytes)) == bytes for any bytes, and toWide(toNarrow(units)) == units unless
// the units hold U+DC80..U+DCFF that spell valid UTF-8. Text that is valid UTF-8 (or UTF-16)
// converts as usual; the result of toNarrow is valid UTF-8 only where the units were valid UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace Velun {

std::u16string toWide(std::string_view text);
std::string toNarrow(std::u16string_view text);

}  // namespace Velun
