// The JSON body of a Windows event record made from its XML, in one pass over the parsed text:
// the members go straight into a JSON body, the parse and the body reuse their memory from one
// record to the next, and nothing is copied from one tree into another.
//
// The members are those the record's property tree has: the attributes of "Event"; "System" with
// one member per element (an element with attributes becomes an object of them, its text beside
// them under its own name; an empty element without attributes is left out) and, unless times are
// rendered in UTC, "TimeCreated.LocalTime"; "Data" from "EventData" (a data item named by its
// Name attribute) or else "UserData", repeated names turned into arrays; "Data.EventLogCounter".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Velun {

class JsonBody;

// Event XML is a handful of levels deep; deeper text is refused before it is parsed.
inline constexpr int kMaxEventXmlDepth = 64;

// The body of the record's XML, in a body this thread reuses, which points into the XML or this
// thread's parse of it (valid while the XML stays as it is, until the next call). Throws
// boost::property_tree::xml_parser_error for text that does not parse or nests too deeply, and a
// std::runtime_error ("No such node (...)") when the record lacks "Event", "Event.System" or, when
// local times are wanted, "System.TimeCreated.SystemTime".
JsonBody& buildXmlEventBody(const std::string& xml, bool useUTC, std::uint32_t eventLogCounter);

// The deepest element nesting of the text, counted from its tags. Quoted ">" and CDATA may make
// the count too high, never too low, which only errs towards refusing.
int eventXmlDepth(std::string_view xml);

// The local time of an XML SystemTime ("2024-01-05T12:04:05.1234567Z" or "2024-01-05", read as
// UTC) in the ISO form with the zone's offset, the fraction only when not zero; empty for a text
// that is not such a time.
std::string eventXmlLocalTime(std::string_view systemTime);

}  // namespace Velun
