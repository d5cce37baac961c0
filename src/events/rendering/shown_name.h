// How events show a name that comes from outside (a file's path, a registry value's path, an
// owner): so that it stays one field of one line, keeps a JSON body valid UTF-8 and never reads
// as another name. Each byte that is not part of valid UTF-8, and each "<", is written "<xNN>"
// (two lower-case hex digits): "<" cannot be part of a Windows file name, so the escape never
// reads as a name or a folder (a backslash escape right after a separator would), and a "<" that
// a name does hold (a registry name, a file on a drive of bytes) is escaped itself. The integrity
// changes and the log module's events show every name so.
#pragma once

#include <string>
#include <string_view>

namespace Velun {

// What is escaped besides bytes that are no UTF-8 and "<". A registry value's name may hold a
// backslash, which in a path would read as a separator: shown as "<x5c>", the value "a\b" of a
// key stays apart from the value "b" of its subkey "a".
enum class NameEscape { PLAIN, BACKSLASH };

// The text as one field between delimiters: control characters become "<xNN>" too, and the
// delimiter is kept out as in every delimited rendering (a blank, or "_" for a delimiter
// beginning with a blank, where it would begin), so the field can neither end the line nor split
// into two fields, nor read as another path.
void appendEventField(std::string& out, std::string_view text, std::string_view delimiter,
                      NameEscape escape = NameEscape::PLAIN);

// A name as the other renderings show it: itself when nothing in it needs escaping (no copy);
// else in `scratch`, escaped. Control characters but DEL stay (a JSON body escapes them by its
// own rule, which leaves DEL as it is; the CEF and LEEF paths take lineName).
std::string_view shownName(std::string_view name, std::string& scratch, NameEscape escape = NameEscape::PLAIN);
void appendShownName(std::string& out, std::string_view name, NameEscape escape = NameEscape::PLAIN);

// A name already shown (shownName) with its control characters escaped too, for a path that a
// CEF or LEEF attribute carries: their own escapes leave control characters as they are.
std::string_view lineName(std::string_view shown, std::string& scratch);

}  // namespace Velun
