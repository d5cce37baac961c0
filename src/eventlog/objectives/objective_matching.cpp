// Matching a record against the loaded objectives: the quick check on what a reader knows before
// it expands a record, then the full match of the selected objectives' terms.
#include <cstring>
#include <exception>
#include <string>

#include "eventlog/objectives/core.h"
#include "eventlog/objectives/objective_node.h"
#include "base/logging.h"
#include "service/console_mode.h"

// Decides in two steps whether a record meets a loaded objective. The quick check needs only the
// event ID and the type bits: it walks keys_, which runs parallel to nodes_, and collects the
// fitting nodes in matchList_. CheckObjectives then tests the user, message and source texts
// against that list, so it must follow the quick check for the same record while the nodes are
// still alive, as the list holds plain pointers. CheckObjective evaluates one node and reports
// matched terms through its found flags, which lets its caller drop a record even when the node
// was not accepted.
bool Core::FastCheckObjective(std::int32_t eventId, std::int32_t eventTypeBit, std::int32_t logTypeBit) {
  if (objectivesLoadResult_ == 0) return false;
  matchList_.clear();
  ResetCurrentNode();
  try {
    // Only the low 16 bits of an event ID name the event; the rest are qualifiers.
    const std::int32_t id = eventId & 0xFFFF;
    const bool verbose = Velun::isConsoleMode();
    for (std::size_t i = 0; i < keys_.size(); ++i, ++currentNode_) {
      const NodeKey& key = keys_[i];
      // Both ends of the range are inclusive. Event 0xC0001234 gives id 0x1234 = 4660, which fits
      // a key of 4600 to 4660 but not one that starts at 4661.
      if (key.bottom != Velun::ANY_EVENT_ID && (id < key.bottom || id > key.top)) continue;
      if (verbose) {
        VELUN_LOG("Main", trace) << "FCO: Checking event " << eventId << " against " << key.top << " and etype "
                                 << eventTypeBit << " against " << key.eventTypeFlags << " and stype " << logTypeBit
                                 << " sourcename " << key.logTypeFlags;
      }
      // Both masks must share a bit with the record: type bit 4 passes flags 6, but log bit 2
      // against flags 5 gives 0 and the node is left out. A key with a zero mask selects nothing.
      if ((eventTypeBit & key.eventTypeFlags) != 0 && (logTypeBit & key.logTypeFlags) != 0)
        matchList_.push_back(nodes_[i].get());
    }
  } catch (const std::exception&) {
    VELUN_LOG("Main", error) << "FastCheckObjective: Error encountered!";
    VELUN_LOG("Main", error) << " EventID is " << eventId << " etype is " << eventTypeBit << "  stype is "
                             << logTypeBit;
    return false;
  }
  return !matchList_.empty();
}

// An excluding node ends the walk with false, even after an earlier node was accepted. The three
// texts are kept as views, so the caller's strings must stay unchanged during the call; a null one
// is marked missing.
bool Core::CheckObjectives(std::int32_t eventId, const char* userName, const char* message, const char* source,
                           std::int32_t (&criticality)[6], bool classic) {
  if (objectivesLoadResult_ == 0) return false;
  bool matched = false;
  ResetCurrentNode();
  userText_.assign(userName);
  messageText_.assign(message);
  sourceText_.assign(source);
  const bool verbose = Velun::isConsoleMode();
  for (const ObjectiveNode* node : matchList_) {
    std::int32_t userFound = 0;
    std::int32_t generalFound = 0;
    std::int32_t sourceFound = 0;
    if (verbose) VELUN_LOG("Main", debug) << "begin MatchCount: " << 0;
    bool accepted = false;
    // Caught per node, so one failing node does not stop the others. Found flags set before the
    // exception still count in the exclusion test below.
    try {
      accepted = CheckObjective(*node, eventId, classic, userFound, generalFound, sourceFound, criticality);
    } catch (const std::exception&) {
      VELUN_LOG("Main", error) << "CheckObjective CRASH";
    }
    // The first three tests need only the one term to have matched, whereas excludeidflag needs
    // the whole node accepted.
    const bool excluded = (node->excludeflag != 0 && userFound != 0) ||
                          (node->generalExclude != 0 && generalFound != 0) ||
                          (node->sourceExclude != 0 && sourceFound != 0) ||
                          (accepted && node->excludeidflag != 0);
    if (excluded) {
      if (verbose) VELUN_LOG("Main", debug) << "Excluding this event";
      return false;
    }
    if (accepted) {
      matched = true;
      if (verbose) VELUN_LOG("Main", debug) << "Checkobjective: node found";
      // With critAudit set the walk goes on, so a later node can still exclude the record or
      // replace the criticality levels; otherwise the first accepted node settles the result.
      if (!critAudit) return true;
    }
  }
  return matched;
}

bool Core::regexTermMatches(const Velun::ObjectiveRegex& pattern) {
  Velun::RegexSearchFailure failure;
  const bool found = pattern.search(messageText_, failure);
  if (!failure.failed) return found;
  // A search that gives up counts as a match: an include objective then forwards the record
  // instead of dropping it unseen, an exclude objective drops it. Every such record is logged.
  if (failure.engineError) {
    VELUN_LOG("Main", error) << "ERROR : user match 2 : regex_error : " << failure.text;
  } else {
    VELUN_LOG("Main", error) << "ERROR : user match 2 : runtime_error " << failure.text;
  }
  return true;
}

bool Core::generalTermMatches(const ObjectiveNode& node, std::int32_t& found) {
  bool matches = false;
  if (node.generalRegex != 0) {
    // ObjectiveRegex::compile returns null for an expression it rejects; a null pattern here
    // matches nothing.
    matches = node.generalPattern != nullptr && regexTermMatches(*node.generalPattern);
  } else if (node.anyGeneral) {
    matches = true;
  } else {
    matches = node.generalWildcard.matches(messageText_);
    if (matches && node.extra != ObjectiveNode::Extra::none) {
      const bool searched = node.extra == ObjectiveNode::Extra::regex
                                ? node.extraRegex != nullptr && regexTermMatches(*node.extraRegex)
                                : node.extraWildcard.matches(messageText_);
      // The extra term only narrows a wildcard match. If the wildcard fits and the extra term is
      // absent, searched is false, so a negated term keeps the match and a plain one cancels it.
      matches = node.extraNegated ? !searched : searched;
    }
  }
  found = matches ? 1 : 0;
  return matches;
}

// The found flags must come in as zero, because an early return leaves the flags of the terms not
// yet reached untouched.
bool Core::CheckObjective(const ObjectiveNode& node, std::int32_t eventId, bool classic, std::int32_t& userFound,
                          std::int32_t& generalFound, std::int32_t& sourceFound, std::int32_t (&criticality)[6]) {
  (void)eventId;
  (void)classic;
  if (userText_.missing() || messageText_.missing()) {
    VELUN_LOG("Main", trace) << "CheckObjective: No Username or Match Term supplied";
    return false;
  }
  const bool verbose = Velun::isConsoleMode();
  if (verbose) {
    VELUN_LOG("Main", debug) << "CheckObjective ([" << node.generalMatch << "," << node.excludeidflag << ","
                             << node.excludeflag << "," << node.userMatch << "," << node.sourceMatch << ","
                             << node.sourceExclude << "]," << eventId << "," << userText_.text() << ","
                             << messageText_.text() << "," << sourceText_.text() << ")";
  }

  bool user = false;
  // A list matches when one of its patterns does, and an empty list matches nobody. Outside a list
  // only the first pattern counts, and anyUser makes even that unnecessary.
  if (node.userIsList != 0) {
    for (const Velun::WildcardPattern& pattern : node.userPatterns) {
      user = pattern.matches(userText_);
      if (user) break;
    }
  } else {
    user = node.anyUser || (!node.userPatterns.empty() && node.userPatterns.front().matches(userText_));
  }
  userFound = user ? 1 : 0;
  if (verbose) {
    VELUN_LOG("Main", trace) << "Match->excludeflag: " << node.excludeflag
                             << " Match->excludeidflag: " << node.excludeidflag;
    VELUN_LOG("Main", trace) << "usermatch: " << user;
  }
  // An include term must match to go on, an exclude term must not. Returning here keeps
  // generalFound at 0, so a general exclusion applies only once the user term has let the node
  // through.
  if (node.excludeflag == 0 ? !user : user) return false;

  const bool general = generalTermMatches(node, generalFound);
  if (node.generalExclude == 0 ? !general : general) return false;

  bool source = false;
  // anySource is read inside the loop, so a node without source patterns has no source match.
  for (const Velun::WildcardPattern& pattern : node.sourcePatterns) {
    source = node.anySource || pattern.matches(sourceText_);
    if (source) break;
  }
  sourceFound = source ? 1 : 0;
  // criticality is a reference to an array, so sizeof covers all six values, 24 bytes; as a
  // pointer parameter it would yield only the pointer's size.
  if (node.sourceExclude == 0 && source) std::memcpy(criticality, node.criticalityLevels, sizeof(criticality));
  // Needs real matches, so a node with excludeflag or generalExclude set is never accepted; it can
  // only exclude through its found flags.
  return user && general && source;
}
