// The base of every entry of a monitoring module's configuration lists (log watch directives,
// log filters, integrity scan directives): a permanent identity, the settings source the stored
// entry came from, whether that source lets the agent change it, and the entry's state.
//
// Every stored entry ends with "state=" and "uuid=" fields; the owners' parsers set the fields
// directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Velun {

class AgentEntity {
 public:
  enum State : std::int32_t { STATE_OFF = 0, STATE_ACTIVE = 1, STATE_NEW = 2 };

  // A fresh random (version 4) uuid, no source, writable, state new. Throws std::runtime_error
  // when the random source fails.
  AgentEntity();
  // Same uuid, source and read-only flag; a copy is always new.
  AgentEntity(const AgentEntity& other);
  // Takes the other's uuid, source, read-only flag and state.
  AgentEntity& operator=(const AgentEntity& other);
  virtual ~AgentEntity();

  std::string uuid;
  std::string source;
  bool readOnly = false;
  // Read by the modules' worker threads while the settings' write-back activates new entries.
  std::atomic<std::int32_t> state{STATE_NEW};
};

}  // namespace Velun
