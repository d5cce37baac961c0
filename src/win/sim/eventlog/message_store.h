// The message tables and publisher metadata the host keeps (host.db, facility "message
// tables"): message modules by their Windows path, as the registry's message-file values and
// publishers name them, and the publishers with a manifest (their events, templates and tasks).
// Seeded with the Security-auditing publisher and its modules, written from the public
// documentation of its events; more can be added for tests and through velun-host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "win/types.h"

namespace win::sim::messages {

inline constexpr const char* kFacility = "message tables";

// "C:\Windows\System32\adtschema.dll" in its comparison form (upper case, "\" separators); a bare
// file name stands for the file in C:\Windows\System32.
std::string moduleKey(std::string_view windowsPath);

struct Module {
  std::string path;
  std::unordered_map<DWORD, std::string> texts;  // language 1033
};

// The module's messages as stored now; null when the host has no module at that path.
std::shared_ptr<const Module> loadModule(std::string_view windowsPath);
// Whether the host has a module at that path.
bool hasModule(std::string_view windowsPath);
// Adds or replaces a module's message (the module is made when missing) or removes the module.
void setMessage(std::string_view windowsPath, DWORD id, std::string_view text);
void replaceModule(std::string_view windowsPath, const std::vector<std::pair<DWORD, std::string>>& texts);
void removeModule(std::string_view windowsPath);
// The modules' paths.
std::vector<std::string> modulePaths();

// One event of a publisher's manifest: how it is classified, which message formats it and the
// names of its template's fields with example values (for velun-host evt template).
struct Field {
  std::string name;
  std::string example;
};
struct EventDefinition {
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint8_t level = 0;
  std::uint16_t task = 0;
  std::uint8_t opcode = 0;
  std::uint64_t keywords = 0;
  DWORD message = 0;
  std::string channel;
  std::vector<Field> fields;
};

struct Publisher {
  std::string name;
  std::string guid;
  std::string resourceFile;   // the module of its messages
  std::string parameterFile;  // the module of its parameter strings ("%%1833"), may be empty
  std::vector<EventDefinition> events;
  std::unordered_map<std::uint16_t, DWORD> tasks;  // task value -> message id
};

std::optional<Publisher> loadPublisher(std::string_view name);
std::vector<std::string> publisherNames();
// The definition of an event of the publisher (the highest version when version is empty).
const EventDefinition* findEvent(const Publisher& publisher, std::uint16_t id, std::optional<std::uint8_t> version);

// The generation of the facility: a module's cached texts are stale once it moved.
std::uint64_t generation();

}  // namespace win::sim::messages
