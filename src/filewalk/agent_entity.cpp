/*
 * std::atomic cannot be copied, so the copy operations are written out by hand: copy construction
 * starts over at STATE_NEW, while assignment loads and stores the other's state.
 */
#include "filewalk/agent_entity.h"

#include "platform/common/uuid.h"

namespace Velun {

AgentEntity::AgentEntity() : uuid(generateUuid()) {}

AgentEntity::AgentEntity(const AgentEntity& other)
    : uuid(other.uuid), source(other.source), readOnly(other.readOnly), state(STATE_NEW) {}

AgentEntity& AgentEntity::operator=(const AgentEntity& other) {
  if (this != &other) {
    uuid = other.uuid;
    source = other.source;
    readOnly = other.readOnly;
    state = other.state.load();
  }
  return *this;
}

AgentEntity::~AgentEntity() = default;

}  // namespace Velun
