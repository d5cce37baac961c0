// Text pieces of the integrity change events: the two time forms of a file time and the escape
// that keeps a foreign text (a file or value name, an owner) one field of one line in a
// delimited rendering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace FIM {

// "YYYY-MM-DDTHH:MM:SS" of the time (seconds since 1970) read as UTC.
void appendIsoTime(std::string& out, std::int64_t seconds);
// "YYYY-Mon-DD HH:MM:SS" of the time on the local wall clock, with the zone offset in force at
// that time (a summer time shown in winter keeps its summer offset).
void appendDisplayTime(std::string& out, std::int64_t seconds);

// The text as one field between delimiters: control characters, bytes that are not part of
// valid UTF-8 and "<" become "<xNN>" (two lower-case hex digits), an escape no Windows name can
// hold, and the delimiter is kept out as in every delimited rendering (a blank, or "_" for a
// delimiter beginning with a blank, where it would begin), so the field can neither end the line
// nor split into two fields, nor read as another path.
void appendEventField(std::string& out, std::string_view text, std::string_view delimiter);

// A name (of a file, a value, an owner) as the other renderings show it: itself when it is valid
// UTF-8 without a "<"; else in `scratch`, each byte that is not part of valid UTF-8, and each
// "<", written "<xNN>" as the delimited field shows it. A file system of bytes may name a file
// with any bytes; shown so, the name keeps a JSON body valid UTF-8 and stays apart from the
// names that differ from it. Control characters stay (a JSON body escapes them by its own rule;
// the CEF and LEEF paths escape them as the delimited field does).
std::string_view shownName(std::string_view name, std::string& scratch);

// The CEF extension of a change event: source, action and criticality of the header's last
// fields, then the object's path, the host and, as the message, the change's fields joined by
// "|" (built by `fields`).
void appendChangeCef(std::string& out, std::string_view source, std::string_view action, std::uint32_t criticality,
                     std::string_view objectName, std::string_view host, const std::string& fields);
// The LEEF attributes of a change event; `fields` joined by tabs end the line as its message.
void appendChangeLeef(std::string& out, std::string_view source, std::uint32_t criticality, std::string_view host,
                      std::string_view objectName, const std::string& fields);

}  // namespace FIM
