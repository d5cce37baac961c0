// One log filter: it keeps or drops the messages its pattern matches as a whole, and gives a
// kept message's event its six criticality values. The module's filters are tried in list order;
// the first that decides wins. Stored in the settings as one text value (section "Filter", key
// "Filter" and its number).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "filewalk/agent_entity.h"
#include "settings/store/settings.h"

namespace LogAudit {

class Filter : public Velun::AgentEntity {
 public:
  enum MatchType : std::int32_t { INCLUDE = 0, EXCLUDE = 1 };
  enum class Decision { KEEP, DROP, UNDECIDED };
  using Criticalities = std::array<std::uint32_t, 6>;

  // Criticality 0,4,4,4,0,1; include; wildcard "*" (every message).
  Filter();
  // Shares the compiled expression; the copy is new.
  Filter(const Filter& other);
  ~Filter() override;

  // Compiles the expression from matchText: as it stands when useRegex, else as a wildcard.
  // Throws boost::regex_error when it does not compile.
  void compile();
  // The decision for one message. A match too complex for the engine throws
  // std::runtime_error; the caller decides what that means.
  Decision match(const std::string& message) const;
  // The stored text; a double quote of the match text is written twice.
  std::string toString() const;

  // The text of the compiled expression (what a regular-expression filter was compiled from, or
  // the expression a wildcard became); the match text while none is compiled.
  std::string expressionText() const;

  // True the first time only: the caller logs a matching failure of this filter once.
  bool firstMatchFailure() const { return !matchFailureLogged_.exchange(true); }

  Criticalities criticality{0, 4, 4, 4, 0, 1};
  bool useRegex = false;
  std::int32_t matchType = INCLUDE;
  std::string matchText = "*";

 private:
  std::shared_ptr<const boost::regex> pattern_;
  bool matchesAll_ = false;
  mutable std::atomic<bool> matchFailureLogged_{false};
};

using Filters = std::vector<std::shared_ptr<Filter>>;

// The filter the module uses when none is configured: criticality 1,6,6,6,3,3, include "*",
// active, from the local source.
std::shared_ptr<Filter> makeDefaultFilter();

// Parses one stored value (section, key) and appends the filter; false when the value is skipped
// (silently when it does not have the stored form). The settings lock proves the store's mutex
// is held.
bool parseFilter(const std::string& text, const Velun::Settings& settings, const Velun::Settings::Lock& lock,
                 const std::string& section, const std::string& key, Filters& list);

// Whether the value has the stored form (written or older); a matching failure is logged with
// the given prefix and answers false.
bool isStoredFilterForm(const std::string& text);

}  // namespace LogAudit
