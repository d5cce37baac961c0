// The message modules and publishers a fresh host has: the Security-auditing publisher with the
// events the audit objectives name, the event-log service's own publisher (log cleared), the
// service control manager's, and the parameter strings of the security events. Written from the
// public documentation of these events: the message texts follow the documented layout of each
// event, the field names and orders its documented template.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "win/types.h"

namespace win::sim::messages {

struct SeedText {
  DWORD id;
  std::string_view text;
};

struct SeedModule {
  std::string_view path;
  std::span<const SeedText> texts;
};

struct SeedEvent {
  std::uint16_t id;
  std::uint8_t version;
  std::uint8_t level;
  std::uint16_t task;
  std::uint8_t opcode;
  std::uint64_t keywords;
  DWORD message;
  // "Name=example" entries, each ended by a line feed that does not follow a carriage return (an
  // example may hold "\r\n" line breaks of its own).
  std::string_view fields;
  std::string_view text;
  std::string_view channel = {};  // empty: the publisher's channel
};

struct SeedTask {
  std::uint16_t task;
  DWORD message;
  std::string_view name;
};

struct SeedPublisher {
  std::string_view name;
  std::string_view guid;
  std::string_view resourceFile;
  std::string_view parameterFile;
  std::string_view channel;
  std::span<const SeedEvent> events;
  std::span<const SeedTask> tasks;
};

std::span<const SeedModule> seedModules();
std::span<const SeedPublisher> seedPublishers();

}  // namespace win::sim::messages
