// One node of the objective list: an event-ID range of one objective or access policy, with its
// terms compiled when the objectives load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eventlog/objectives/core.h"
#include "eventlog/objectives/objective_pattern.h"

struct Core::ObjectiveNode {
  // The term an access policy adds beside its object path.
  enum class Extra { none, wildcard, regex };

  std::int32_t bottom = 0;  // ANY_EVENT_ID: every event ID
  std::int32_t top = 0;
  std::int32_t criticalityLevels[6] = {0, 4, 4, 4, 0, 1};
  std::int32_t excludeflag = 0;     // a matching user excludes the record
  std::int32_t generalExclude = 0;  // a matching general term excludes the record
  std::int32_t excludeidflag = 0;   // the node's event IDs are excluded
  std::int32_t generalRegex = 0;    // the general term is generalPattern
  std::shared_ptr<const Velun::ObjectiveRegex> generalPattern;
  std::int32_t eventTypeFlags = 0;
  std::int32_t logTypeFlags = 0;
  // The terms as anchored expressions, for the diagnostic lines; matching uses the compiled ones.
  std::string userMatch;
  std::int32_t userIsList = 0;
  std::string generalMatch;
  std::string sourceMatch;
  std::int32_t sourceExclude = 0;
  std::int32_t objectiveNumber = 0;
  bool anyUser = false;
  bool anyGeneral = false;
  bool anySource = false;

  std::vector<Velun::WildcardPattern> userPatterns;
  Velun::WildcardPattern generalWildcard;
  std::vector<Velun::WildcardPattern> sourcePatterns;
  Extra extra = Extra::none;
  bool extraNegated = false;
  Velun::WildcardPattern extraWildcard;
  std::shared_ptr<const Velun::ObjectiveRegex> extraRegex;
};
