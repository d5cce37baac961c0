// Text helpers of the event renderings and of the event classes: the CEF and LEEF escapes, the
// line-break neutralisation that keeps one event on one line, and the RFC 5424 header fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Velun {

// CEF escaping: in header mode "|" becomes "\|"; a backslash always becomes two; outside header
// mode "=" becomes "\="; CR and LF each become one space.
std::string escapeCefValue(std::string_view text, bool headerMode);
void appendCefEscaped(std::string& out, std::string_view text, bool headerMode);

// LEEF header fields (vendor, product, version, event id): "|" becomes "\|", a backslash two
// backslashes, CR and LF a space, so that a field never ends the header early.
void appendLeefHeaderEscaped(std::string& out, std::string_view text);
// LEEF attribute values: TAB (the attribute separator), CR and LF become a space.
void appendLeefValue(std::string& out, std::string_view text);
// key "=" value TAB, the value escaped as an attribute value.
std::string leefAttribute(std::string_view key, std::string_view value);
void appendLeefAttribute(std::string& out, std::string_view key, std::string_view value);

// Appends the text with every CR and LF replaced by a space.
void writeSingleLine(std::string& out, std::string_view text);

// Appends a field taken from a record (a name, a message, a log line) to a line whose fields are
// joined by the delimiter: CR and LF become blanks, and so does every character where the
// delimiter would begin, counting the delimiter that follows the field; where the delimiter
// begins with a blank, "_" takes such a character's place. A collector splitting the line at
// the delimiter finds the fields as they were written.
void appendDelimitedField(std::string& out, std::string_view text, std::string_view delimiter);
// The same for what is already in `text` from `from` on (line breaks left as they are).
void neutraliseDelimiter(std::string& text, std::size_t from, std::string_view delimiter);
// Replaces every CR and LF from `from` on by a space.
void neutraliseLineBreaks(std::string& text, std::size_t from = 0);

// An RFC 5424 header field: "-" when empty, otherwise at most maxLength characters of
// printable US-ASCII (33 to 126), every other byte written as "_".
void appendSyslogHeaderField(std::string& out, std::string_view text, std::size_t maxLength);

// Unsigned decimal without any allocation.
void appendDecimal(std::string& out, std::uint64_t value);

}  // namespace Velun
