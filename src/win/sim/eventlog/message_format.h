// The expansion of message texts as FormatMessage and EvtFormatMessage do it: inserts %1 to %99
// (with an optional printf-style format between "!" marks, "!s!" when none), the escapes %% (a
// percent sign), %n (a line break that stays), %r, %t, %b (carriage return, tab, blank), %.
// and %! (the character itself), and %0 (ends the text without its line break). Line breaks
// written in the text stay unless the maximum-width form asks for them to go.
//
// A text is read once into a template of plain pieces and inserts, which can be expanded again
// and again (a publisher's message for every record of its event).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win::sim {

struct Expanded {
  std::string text;
  bool unresolved = false;  // an insert had no value (it stays as written)
};

// Appends the value of insert n (1-based) formatted by its printf-style format ("s", "d", "lu", ...) to
// `out`; false, with `out` untouched, when the caller has no value for it.
using InsertSource = std::function<bool(unsigned n, std::string_view format, std::string& out)>;

class MessageTemplate {
 public:
  // With ignoreInserts the text is given back as it stands, inserts and escapes alike, ready for a
  // later expansion; with joinLines the line breaks written in the text become blanks and only %n
  // breaks a line.
  MessageTemplate(std::string_view text, bool ignoreInserts, bool joinLines);

  // Appends the expanded text to `out`; true when every insert had a value.
  bool expandInto(const InsertSource& insert, std::string& out) const;
  // The same with any callable of InsertSource's form (none for a text without inserts), called
  // directly: a publisher's message is expanded for every record.
  template <typename Insert>
  bool expandWith(const Insert& insert, std::string& out) const {
    bool resolved = true;
    for (const Piece& piece : pieces_) {
      if (piece.insert == 0) {
        out.append(piece.text);
      } else if (!insert(piece.insert, std::string_view(piece.format), out)) {
        resolved = false;
        out.append(piece.text);
      }
    }
    return resolved;
  }
  // The plain text's length, what an expansion needs at least.
  std::size_t plainSize() const { return plainSize_; }

 private:
  struct Piece {
    std::string text;    // plain text, or the insert as written (kept when it has no value)
    unsigned insert = 0;  // 0 for plain text
    std::string format;
  };
  void plain(std::string_view text);
  std::vector<Piece> pieces_;
  std::size_t plainSize_ = 0;
};

// A text expanded once.
Expanded expandMessage(std::string_view text, const InsertSource& insert, bool ignoreInserts, bool joinLines);

// A printf-style format of one insert applied to a number: the flags, width and precision digits
// and one of d i u x X o c (with an optional l, ll, h, I64 or I32 size); nothing for another form.
std::optional<std::string> formatNumber(std::string_view format, std::uint64_t value);

}  // namespace win::sim
