// eventlog/objectives/: the readers' base, audit objectives, audit categories and policy, access
// policies. It may use service/ and everything below it.
//
// The base of the event-log readers: everything the two readers share that is not reading. The
// service opens the reader (which loads the objectives and writes the audit policy they need),
// runs its passes on the service thread while the running flag is set, closes it, and hands it
// every delivered event so that the event's log position is saved.
//
// Per record a reader asks FastCheckObjective with what it knows before the expensive details
// (event ID, type, log), and only when that selects an objective CheckObjectives with the user
// name, message and source; a match becomes an event that SendEvent hands to the service.
//
// Threads: everything runs on the service thread except SaveBookmark (destination manager's
// thread) and the storage operations, which the console's pages call on request threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/logic/tribool.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include "eventlog/objectives/event_classification.h"
#include "eventlog/objectives/msg_cache.h"
#include "eventlog/objectives/objective_pattern.h"
#include "events/queues/offering.h"
#include "service/driver.h"

namespace Velun {
class Event;
class PositionTrail;
class Queue;
struct QueueMisses;
struct ReadPosition;
struct SavedReadPosition;
template <class T>
class EventBuffer;
class WindowsAgentConfiguration;
class FAM_RAM_POLICY;
struct ObjectiveRecord;
class AdvancedAuditPlan;
}  // namespace Velun

class Core {
 public:
  struct ObjectiveNode;
  // What one node of the objective list is made from (see AddToList).
  struct NodeArguments {
    std::int32_t bottom = 0;
    std::int32_t top = 0;
    const char* userText = nullptr;
    const char* generalText = nullptr;
    std::int32_t criticalityLevels[6] = {0, 4, 4, 4, 0, 1};
    std::int32_t generalExclude = 0;
    std::int32_t eventIdExclude = 0;
    std::int32_t userExclude = 0;
    std::int32_t userIsList = 0;
    std::int32_t eventTypeFlags = 0;
    std::int32_t logTypeFlags = 0;
    const char* sourceText = "*";
    std::int32_t sourceExclude = 0;
    std::int32_t generalRegex = 0;
    std::shared_ptr<const Velun::ObjectiveRegex> generalPattern;
    std::int32_t objectiveNumber = 0;
    // "*" for objectives; an access policy's general search value, its object path standing
    // between stars in generalText.
    std::string extraGeneralText = "*";
  };

  // Open results besides success.
  enum OpenResult : std::int32_t { OBJECTIVES_FAILED = 1, SUBSCRIPTION_FAILED = 2 };
  // The Windows errors of the three main logs' subscriptions, 0 for a log that subscribed.
  struct SubscriptionErrors {
    std::uint32_t application = 0;
    std::uint32_t system = 0;
    std::uint32_t security = 0;
  };

  // Reads Config.LeaveRetention (the settings' exceptions pass). A double of the service's tests
  // may pass no settings; everything that reads them then finds nothing.
  Core(Velun::WindowsAgentConfiguration* settings, Velun::EventCallback callback);
  virtual ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- Driven by the service -------------------------------------------------------------------
  virtual std::int32_t Open(SubscriptionErrors& errors) = 0;
  // One pass over every log; the USB notices first when a cache is given.
  virtual void ProcessEvents(Velun::EventBuffer<_msgcache>* usbCache) = 0;
  virtual void Close() = 0;
  virtual void UserCommand() {}
  // The delivery of an event is complete (every queue that took it has it): settles its entry in
  // its log's position trail, which moves the saved position as far as every destination allows
  // (see PositionTrail); destination manager's thread.
  virtual void SaveBookmark(const std::shared_ptr<Velun::Event>& event);
  // The stored position of a log by its log-type name (the only form a position is kept in):
  // what the status key holds, empty when none.
  std::string ReadBookmark(const std::string& logTypeName) const;
  // The same with the number and creation time of the record it lies after, when they were
  // stored with it (0 otherwise), and what was stored of the events that held it back.
  Velun::SavedReadPosition ReadSavedPosition(const std::string& logTypeName) const;
  // The names of the destinations whose queues hold the event, for a saved position that the
  // event holds back ("" when none or not known). Set by the service before the reader opens;
  // called on any thread that moves a position.
  using DeliveryHolders = std::function<std::string(const Velun::Event& event)>;
  void SetDeliveryHolders(DeliveryHolders holders);
  // The destination whose queue has the name, as the agent's log names destinations ("" when no
  // destination of the run has it). Set by the service before the reader opens.
  using DestinationNames = std::function<std::string(const std::string& queueName)>;
  void SetDestinationNames(DestinationNames names);
  // Whether the run has any destination to queue events for (none when each configured one is
  // left out). Set by the service before the reader opens.
  void SetDestinationsPresent(std::function<bool()> present) { destinationsPresent_ = std::move(present); }
  // Writes the positions still waiting: every one (at open, close and stop), or only those whose
  // 250 ms have passed (once per read pass). Any thread.
  void FlushBookmarks(bool all);
  // At the final stop, once every queued event is in the disk cache: each log's position
  // becomes what was read, so that the next start repeats nothing.
  void KeepReadPositions();
  virtual void Idle() {}

  // ---- Event classification: the reader's event-ID groups (any event ID is in every group) -----
  virtual bool IsPrivilegeUseEvent(std::int32_t eventId) const;
  virtual bool IsDetailedTrackingEvent(std::int32_t eventId) const;
  virtual bool IsSystemEvent(std::int32_t eventId) const;
  virtual bool IsLogonEvent(std::int32_t eventId) const;
  virtual bool IsAccountLogonEvent(std::int32_t eventId) const;
  virtual bool IsAccountManagementEvent(std::int32_t eventId) const;
  virtual bool IsObjectAccessEvent(std::int32_t eventId) const;
  virtual bool IsFilteringEvent(std::int32_t eventId) const;
  virtual bool IsPolicyChangeEvent(std::int32_t eventId) const;
  virtual bool IsDirectoryServiceAccessEvent(std::int32_t eventId) const;
  virtual bool IsUSBEvent(std::int32_t eventId) const;
  virtual bool IsOtherObjectAccessEvent(std::int32_t eventId) const;
  // Records which audit categories an objective's event ID needs (the classic categories and,
  // for object access, category ObjectAccess; the event-channel reader marks subcategories).
  virtual bool SetAuditCategoriesForEvent(std::int32_t eventId, std::int32_t eventTypeBits);
  virtual std::uint32_t CheckLog(const std::u16string& logName, std::uint32_t leaveRetention) = 0;
  virtual void ResetAuditCategories();
  // Makes the classic category policy match the category words; false when the policy cannot be
  // opened, queried or written.
  virtual bool ApplyAuditPolicy();

  // ---- Matching (service thread) ---------------------------------------------------------------
  bool FastCheckObjective(std::int32_t eventId, std::int32_t eventTypeBit, std::int32_t logTypeBit);
  // Needs the FastCheckObjective of the same record. classic: the record comes from the classic
  // reader. The criticality is overwritten by the objective that takes the record.
  bool CheckObjectives(std::int32_t eventId, const char* userName, const char* message, const char* source,
                       std::int32_t (&criticality)[6], bool classic);

  // ---- Loading and the objective list ----------------------------------------------------------
  // Clears the audit state the agent manages, applies the access policies, loads the objectives
  // and writes the policy they need; the count of objectives and policies loaded.
  std::int32_t LoadObjectives(bool applyFileAudit);
  // Adds an access policy's nodes (and with FileAudit its audit entry); false with every invalid
  // field described in `error`.
  bool ApplyFRAMPolicy(const Velun::FAM_RAM_POLICY& policy, int number, std::string& error);
  void AddToList(const NodeArguments& arguments);
  void ResetCurrentNode();
  bool BuildMatchList();
  void ClearObjectives();
  std::size_t ObjectiveCount() const { return nodes_.size(); }
  const ObjectiveNode& Objective(std::size_t index) const { return *nodes_.at(index); }
  std::int32_t ObjectivesLoadResult() const { return objectivesLoadResult_; }
  void SetObjectivesLoadResult(std::int32_t result) { objectivesLoadResult_ = result; }

  // ---- Audit categories and the classic policy ---------------------------------------------------
  bool MapEventToAuditCategories(std::int32_t eventId, std::int32_t eventTypeBits);
  int SetAuditCategory(std::size_t category, std::int32_t eventTypeBits);
  std::uint32_t AuditCategoryFlags(std::size_t category) const { return categoryFlags_.at(category); }
  bool EnableObjectAccessCategory();
  // LSA writes of one category and of the auditing mode on an open policy handle; the LSA status,
  // or -1 for an index or option that is refused.
  long SetAuditCategoryOption(void* policyHandle, int category, int option);
  long ActivateAuditPolicy(void* policyHandle);

  // ---- The advanced (subcategory) policy -------------------------------------------------------
  // Plans every subcategory off; the following calls plan what the objectives need, and
  // CommitAdvancedAuditPolicy writes each subcategory that differs, once.
  void ClearAdvancedAuditPolicy();
  bool ApplyAdvancedAuditPolicy(const boost::property_tree::ptree& objective);
  bool EnableObjectAccessAuditing();
  // Plans the bits (0x10 success, 0x08 failure, as objectives name them) for a subcategory by its
  // display name; for readers that know which object-access subcategories an event needs.
  void WantSubcategory(const std::string& name, std::int32_t eventTypeBits);
  bool CommitAdvancedAuditPolicy();

  // ---- Stored objectives and access policies (any thread) ----------------------------------------
  // The numbers (from 1) of the family's keys (prefix + N) in the section, ascending, past any
  // gap: what the loader loads and the pages list.
  std::vector<int> StoredNumbers(const std::string& section, const std::string& prefix) const;
  int ReadObjective(int number, Velun::ObjectiveRecord& record, bool applyFileAudit);
  int WriteObjective(int number, Velun::ObjectiveRecord& record);
  std::uint16_t ReadAdvObjective(int number, boost::property_tree::ptree& objective);
  void WriteAdvObjective(int number, const boost::property_tree::ptree& objective);
  boost::logic::tribool ReadFAMPolicy(int index, Velun::FAM_RAM_POLICY& policy, std::string& error);
  boost::logic::tribool ReadRAMPolicy(int index, Velun::FAM_RAM_POLICY& policy, std::string& error);
  boost::logic::tribool ParseFRAMPolicy(const std::string& value, Velun::FAM_RAM_POLICY& policy, std::string& error);
  void SaveFAMPolicy(int index, Velun::FAM_RAM_POLICY& policy, bool removeOld);
  void SaveRAMPolicy(int index, Velun::FAM_RAM_POLICY& policy, bool removeOld);
  bool RemoveFRAMPolicy(int index, const std::string& newPath, bool registry);
  void WriteFRAMPolicy(const std::string& section, int index, const Velun::FAM_RAM_POLICY& policy);
  bool SetPolicyValue(const std::string& section, const std::string& object, int index);

  // ---- Log sizes, truncation markers and events ----------------------------------------------------
  void SetLogRetention(const std::vector<std::u16string>& logNames);
  void ReadTruncateList(std::vector<std::string>& list);
  // The message of a record as its event carries it: tabs as spaces, cut at the truncation markers.
  void PrepareMessage(_msgcache& record) const;
  bool CheckPermissions();
  // The counter the next matching event is stamped with; never 0 or 4294967295.
  std::uint32_t ReaderCounter() const { return readerCounter_; }
  void AdvanceReaderCounter();

  // The reader's objective categories (set by the reader's constructor).
  const Velun::EventClassification* Classification() const { return classification_; }
  // The ID text of a category slot (Logon_Logoff, Reboot_Events, ...); empty when the reader has
  // no such category.
  const std::string& CategoryIdText(std::size_t slot) const;
  const std::vector<std::string>& TruncateList() const { return truncateList_; }

  // Set by the service before the passes start.
  std::string hostAddress;
  bool useUTC = false;
  bool critAudit = false;
  // Cleared by a stop, shutdown or restart request; the pass loop tests it once per turn.
  std::atomic<bool> running{false};

 protected:
  // Hands a made event to the service; false when the queues refuse it (taken by a queue that is
  // full now still counts as taken). Throws std::bad_function_call without a callback.
  bool SendEvent(const std::shared_ptr<Velun::Event>& event);
  // Offers an event the queues refused again each time a queue signals room (at least every
  // moment) until one takes it or the reader stops: whether one took it. Full queues are the
  // pace of the delivery: the record goes in as soon as they take events again. A full queue
  // waited for beside one with room holds the reader as long as the queues wait for it; when no
  // queue has room for two seconds (scaled: every destination away), the reader leaves the
  // record to be read again later.
  bool SendEventAgain(const std::shared_ptr<Velun::Event>& event);
  // The first refusal of a spell says why the records wait: the queues are full, or no
  // destination takes events at all, which each left-out destination's WARNING has said already.
  void SayRefusal(const char* channel, const char* cacheFull) const;

  // Sets the terms of the reader's offers: whether holding back for a full queue would now cost
  // records (the log being read is about to overwrite records not read yet; see LogFill) and
  // whether it offers a backlog, looking at the log at most every few tens of milliseconds. The
  // readers call it as they offer records, and before each offer while they wait.
  virtual void RefreshHoldingBack() {}
  // No queue took a record for a while (every destination away): the records the log holds when
  // the reader comes back to it waited for every destination, and are offered as a backlog.
  virtual void BacklogFollows() {}
  // Says, once, what the destinations of the run before missed of the log and had not said when
  // that run ended without a stop (the unsaid counts its last save kept); the log's saved misses
  // (by its log-type name) keep their records and lose those counts first.
  void SayMissesOfEndedRun(const std::string& logTypeName, const std::string& logName,
                           const std::vector<Velun::QueueMisses>& missed);
  // The position trail of a log by its log-type name, made on first use; it outlives the
  // reader's opens and closes.
  std::shared_ptr<Velun::PositionTrail> Trail(const std::u16string& logTypeName);
  // The reader's event-ID groups and categories.
  void UseClassification(const Velun::EventClassification& classification) { classification_ = &classification; }

  Velun::WindowsAgentConfiguration* settings_;
  // The terms of the reader's offers (its thread's alone): the log it serves now, whether the
  // records it reaches are a backlog, whether holding back now loses records.
  Velun::Offering offering_;
  std::uint32_t leaveRetention_ = 0;
  std::vector<std::string> truncateList_;
  std::uint32_t furtherLogCount_ = 0;
  std::uint32_t logCount_ = 0;
  std::vector<std::u16string> logTypeNames_;
  std::vector<std::u16string> logNames_;
  std::uint16_t timeoutCounter_ = 0;
  std::uint16_t forcedCheckIndex_ = 0;

 private:
  // What the quick check reads of each node, kept together so that a record's pass over every
  // objective touches one small array.
  struct NodeKey {
    std::int32_t bottom;
    std::int32_t top;
    std::int32_t eventTypeFlags;
    std::int32_t logTypeFlags;
  };
  struct LoadSwitches;

  bool inGroup(Velun::EventGroup group, std::int32_t eventId) const;
  bool CheckObjective(const ObjectiveNode& node, std::int32_t eventId, bool classic, std::int32_t& userFound,
                      std::int32_t& generalFound, std::int32_t& sourceFound, std::int32_t (&criticality)[6]);
  bool generalTermMatches(const ObjectiveNode& node, std::int32_t& found);
  // The search of an objective's expression in the message; a search that gives up is logged
  // and counts as found.
  bool regexTermMatches(const Velun::ObjectiveRegex& pattern);
  bool loadAdvancedObjective(int number, const LoadSwitches& switches);
  bool loadClassicObjective(int number, Velun::ObjectiveRecord& record, const LoadSwitches& switches);
  int loadAccessPolicies(bool registry, const LoadSwitches& switches);
  // Plans each subcategory as its classic category word asks (classic objectives).
  void followClassicCategories();
  boost::logic::tribool readAccessPolicy(const std::string& section, int index, Velun::FAM_RAM_POLICY& policy,
                                         std::string& error);
  void saveAccessPolicy(const std::string& section, int index, Velun::FAM_RAM_POLICY& policy, bool removeOld);
  // Takes the agent's entries off the object of stored policy `index` when it is deleted (empty
  // new path) or moves to another object; with a replacing policy on the same object, all but the
  // entry that one asks for.
  bool removeStoredPolicyEntries(int index, bool registry, const std::string& newPath,
                                 const Velun::FAM_RAM_POLICY* replacement);

  Velun::EventCallback callback_;
  std::function<bool()> destinationsPresent_;
  const Velun::EventClassification* classification_ = nullptr;
  std::int32_t objectivesLoadResult_ = 0;
  std::uint32_t readerCounter_ = 1;
  std::array<std::uint32_t, Velun::AUDIT_CATEGORY_COUNT> categoryFlags_{};
  std::unique_ptr<Velun::AdvancedAuditPlan> advancedPlan_;
  std::vector<std::shared_ptr<Velun::PositionTrail>> Trails() const;
  // A destination's misses are being said: the trails of every reader that saved some of them
  // as unsaid write again first (PositionTrail::missesTaken).
  static void MissesTaken(Velun::Queue& queue);

  struct SavedPositions;
  std::unique_ptr<SavedPositions> positions_;

  // The objective list in load order, the quick check's keys in the same order, and the nodes
  // the quick check selected for the current record.
  std::vector<std::unique_ptr<ObjectiveNode>> nodes_;
  std::vector<NodeKey> keys_;
  std::vector<const ObjectiveNode*> matchList_;
  std::size_t currentNode_ = 0;
  // The record's fields as the current full match sees them (buffers reused record after record).
  Velun::MatchText userText_;
  Velun::MatchText messageText_;
  Velun::MatchText sourceText_;
};
