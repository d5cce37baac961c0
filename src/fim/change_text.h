// Text pieces of the integrity change events: the two time forms of a file time and the CEF and
// LEEF parts. Names are shown as every event shows them (events/rendering/shown_name.h).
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

// The CEF extension of a change event: source, action and criticality of the header's last
// fields, then the object's path, the host and, as the message, the change's fields joined by
// "|" (built by `fields`).
void appendChangeCef(std::string& out, std::string_view source, std::string_view action, std::uint32_t criticality,
                     std::string_view objectName, std::string_view host, const std::string& fields);
// The LEEF attributes of a change event; `fields` joined by tabs end the line as its message.
void appendChangeLeef(std::string& out, std::string_view source, std::uint32_t criticality, std::string_view host,
                      std::string_view objectName, const std::string& fields);

}  // namespace FIM
