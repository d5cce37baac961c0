// The objective list: nodes in load order, their terms compiled as they are added.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/objectives/core.h"
#include "eventlog/objectives/objective_node.h"
#include "platform/common/wildcard.h"
#include "base/logging.h"
#include "service/console_mode.h"

namespace {

// The items of a comma-separated term list, each whole: a cut term would match other names than
// the operator wrote (the stored objective's bound bounds them).
std::vector<std::string_view> objectiveListItems(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    items.push_back(text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return items;
}

// Compiles the items (or the whole text as one term) and records their expressions joined by ",".
void compileObjectiveTerms(std::string_view text, bool list, std::vector<Velun::WildcardPattern>& patterns,
                           std::string& expressions) {
  const std::vector<std::string_view> items = list ? objectiveListItems(text) : std::vector<std::string_view>{text};
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) expressions += ',';
    expressions += Velun::wildcardToRegex(items[i], false);
    patterns.emplace_back(items[i]);
  }
}

}  // namespace

void Core::AddToList(const NodeArguments& a) {
  VELUN_LOG("Main", trace) << "AddToList(), bottom:" << a.bottom << ", top:" << a.top;
  if (a.userText == nullptr || a.generalText == nullptr) return;
  std::unique_ptr<ObjectiveNode> node(new (std::nothrow) ObjectiveNode());
  if (!node) {
    VELUN_LOG("Main", error) << "Memory Allocation exception: failed to add new audit policy to the list. The system "
                                "may be low on memory.";
    return;
  }
  node->bottom = a.bottom;
  node->top = a.top;
  std::memcpy(node->criticalityLevels, a.criticalityLevels, sizeof(node->criticalityLevels));
  node->generalExclude = a.generalExclude;
  node->excludeidflag = a.eventIdExclude;
  node->excludeflag = a.userExclude;
  node->userIsList = a.userIsList;
  node->eventTypeFlags = a.eventTypeFlags;
  node->logTypeFlags = a.logTypeFlags;
  node->sourceExclude = a.sourceExclude;
  node->generalRegex = a.generalRegex;
  node->generalPattern = a.generalPattern;
  node->objectiveNumber = a.objectiveNumber;

  const std::string_view user = a.userText;
  const std::string_view general = a.generalText;
  const std::string_view source = a.sourceText == nullptr ? std::string_view("*") : a.sourceText;
  node->anyUser = user == "*";
  node->anyGeneral = general == "***" && a.extraGeneralText == "*";
  node->anySource = source == "*";

  compileObjectiveTerms(user, a.userIsList != 0, node->userPatterns, node->userMatch);
  compileObjectiveTerms(source, source.find(',') != std::string_view::npos, node->sourcePatterns, node->sourceMatch);

  // The general term. Expressions are never cut: a cut expression can mean something else.
  const std::string generalExpression = Velun::wildcardToRegex(general, false);
  node->generalWildcard = Velun::WildcardPattern(general);
  const std::string& extra = a.extraGeneralText;
  if (extra != "*" && extra != "^.*$") {
    // An access policy: the record must name its object and match (or, excluded, not match) its
    // search term. The exclusion lives in the term, so the node itself forwards what is left.
    const std::string searched =
        a.generalRegex != 0 ? "^.*" + extra + ".*$" : Velun::wildcardToRegex(extra, true);
    node->generalMatch = "^.*(?=" + generalExpression + ")(?" + (a.generalExclude != 0 ? "!" : "=") + searched + ").*$";
    node->extraNegated = a.generalExclude != 0;
    node->generalExclude = 0;
    if (a.generalRegex != 0) {
      node->extra = ObjectiveNode::Extra::regex;
      node->extraRegex = a.generalPattern;
      node->generalRegex = 0;
      node->generalPattern = nullptr;
    } else {
      node->extra = ObjectiveNode::Extra::wildcard;
      node->extraWildcard = Velun::WildcardPattern("*" + extra + "*");
    }
  } else {
    node->generalMatch = generalExpression;
  }

  keys_.push_back({node->bottom, node->top, node->eventTypeFlags, node->logTypeFlags});
  nodes_.push_back(std::move(node));
}

void Core::ResetCurrentNode() {
  currentNode_ = 0;
  if (Velun::isConsoleMode()) VELUN_LOG("Main", trace) << "re-initialising currentnode to head";
}

bool Core::BuildMatchList() {
  matchList_.clear();
  if (objectivesLoadResult_ == 0) return true;
  try {
    matchList_.reserve(nodes_.size());
  } catch (const std::bad_alloc&) {
    VELUN_LOG("Main", error) << "Cannot allocate memory for our internal Audit Policy match list";
    return false;
  }
  return true;
}

void Core::ClearObjectives() {
  currentNode_ = 0;
  matchList_.clear();
  matchList_.shrink_to_fit();
  keys_.clear();
  nodes_.clear();
}
