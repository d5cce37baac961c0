// The configured facts of the simulated Windows host (names, version, edition, identifiers),
// kept in host.db and changed with "velun-host host set".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace win::sim {

// The names of the facts, their defaults and meanings (for the control tool's listing).
struct HostFactInfo {
  const char* name;
  const char* description;
};
const std::vector<HostFactInfo>& hostFactNames();

// The fact's value: the stored one, else its default. A default that identifies this host
// (volume serial, machine SID) is generated once and stored, so it stays the same; names
// derived from the Linux host name follow it until set. Throws std::invalid_argument for an
// unknown name.
std::string hostFact(std::string_view name);
unsigned long hostFactNumber(std::string_view name);

// Stores a value (an empty value restores the default). Throws std::invalid_argument for an
// unknown name or a value that the fact does not take.
void setHostFact(std::string_view name, std::string_view value);

// Every fact with its current value, in the order of hostFactNames.
std::vector<std::pair<std::string, std::string>> hostFacts();

}  // namespace win::sim
