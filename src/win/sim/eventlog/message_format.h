// The expansion of message texts as FormatMessage and EvtFormatMessage do it: inserts %1 to %99
// (with an optional printf-style format between "!" marks, "!s!" when none), the escapes %% (a
// percent sign), %n (a line break that stays), %r, %t, %b (carriage return, tab, blank), %.
// and %! (the character itself), and %0 (ends the text without its line break). Line breaks
// written in the text stay unless the maximum-width form asks for them to go.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace win::sim {

struct Expanded {
  std::string text;
  bool unresolved = false;  // an insert had no value (it stays as written)
};

// The value of insert n (1-based) formatted by its specification ("s", "d", "lu", ...); nothing
// when the caller has no value for it.
using InsertSource = std::function<std::optional<std::string>(unsigned n, std::string_view format)>;

// With ignoreInserts the text is given back as it stands, inserts and escapes alike, ready for a
// later expansion; with joinLines the line breaks written in the text become blanks and only %n
// breaks a line.
Expanded expandMessage(std::string_view text, const InsertSource& insert, bool ignoreInserts, bool joinLines);

// A printf-style format of one insert applied to a number: the flags, width and precision digits
// and one of d i u x X o c (with an optional l, ll, h, I64 or I32 size); nothing for another form.
std::optional<std::string> formatNumber(std::string_view format, std::uint64_t value);

}  // namespace win::sim
