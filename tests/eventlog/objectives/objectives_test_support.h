// A reader for the objective tests: the reader base with the event-channel reader's event groups
// and categories, over the settings the test gives (or none).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eventlog/objectives/core.h"
#include "eventlog/objectives/event_classification.h"
#include "eventlog/objectives/msg_cache.h"
#include "eventlog/objectives/objective_pattern.h"

namespace Velun::test {

class ObjectiveReader : public Core {
 public:
  explicit ObjectiveReader(WindowsAgentConfiguration* settings = nullptr, bool classicIds = false,
                           EventCallback callback = {})
      : Core(settings, std::move(callback)) {
    UseClassification(classicIds ? classicEventClassification() : channelEventClassification());
  }
  std::int32_t Open(SubscriptionErrors&) override { return 0; }
  void ProcessEvents(EventBuffer<_msgcache>*) override {}
  void Close() override { ClearObjectives(); }
  std::uint32_t CheckLog(const std::u16string&, std::uint32_t) override { return 1; }
  using Core::SendEvent;
};

// An objective node as a test writes it: texts held by the description itself.
struct NodeText {
  std::int32_t bottom = ANY_EVENT_ID;
  std::int32_t top = 0;
  std::string user = "*";
  std::string general = "***";
  std::string source = "*";
  std::int32_t criticality = 0;  // the first level; the others keep their defaults
  std::int32_t userExclude = 0;
  std::int32_t generalExclude = 0;
  std::int32_t eventIdExclude = 0;
  std::int32_t sourceExclude = 0;
  std::int32_t eventTypes = 255;
  std::int32_t logTypes = 255;
  std::string regex;          // a regular-expression general term when not empty
  std::string extra = "*";    // an access policy's search term beside its object path
};

// Adds the nodes in order and marks the objectives as loaded.
inline void addNodes(Core& reader, const std::vector<NodeText>& nodes) {
  for (const NodeText& text : nodes) {
    Core::NodeArguments arguments;
    arguments.bottom = text.bottom;
    arguments.top = text.top;
    arguments.userText = text.user.c_str();
    arguments.userIsList = text.user.find(',') != std::string::npos ? 1 : 0;
    // An access policy keeps its object path as the general text and its expression beside it.
    arguments.generalText = text.regex.empty() || text.extra != "*" ? text.general.c_str() : text.regex.c_str();
    arguments.criticalityLevels[0] = text.criticality;
    arguments.userExclude = text.userExclude;
    arguments.generalExclude = text.generalExclude;
    arguments.eventIdExclude = text.eventIdExclude;
    arguments.sourceExclude = text.sourceExclude;
    arguments.eventTypeFlags = text.eventTypes;
    arguments.logTypeFlags = text.logTypes;
    arguments.sourceText = text.source.c_str();
    if (!text.regex.empty()) {
      std::string error;
      arguments.generalRegex = 1;
      arguments.generalPattern = ObjectiveRegex::compile(text.regex, error);
    }
    arguments.extraGeneralText = text.extra;
    reader.AddToList(arguments);
  }
  reader.SetObjectivesLoadResult(static_cast<std::int32_t>(nodes.size()));
  reader.BuildMatchList();
}

}  // namespace Velun::test
