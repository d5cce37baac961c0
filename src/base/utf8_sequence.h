#pragma once

namespace Velun {

// The length of the valid UTF-8 sequence that begins at p (before end); else, negated, the
// length of its maximal invalid part (its lead and the continuation bytes that fit, at least
// one byte), which one U+FFFD replaces. Overlong forms, surrogates and values above U+10FFFF
// are invalid.
int utf8SequenceAt(const unsigned char* p, const unsigned char* end);

}  // namespace Velun
