// eventlog/readers/: the event-channel and classic readers and the Windows event record. They may
// use eventlog/objectives/, service/ and everything below them.
//
// The reader of the event channels (Windows versions with the event-channel interface): one
// subscription per log with a signal event and a bookmark, read in batches, each record checked
// against the objectives and handed to the service.
//
// Positions: a log's bookmark advances with every handled record. The saved position follows
// the log's position trail (PositionTrail): it stays before the oldest record whose event a
// queue still holds, and is written at most every 250 ms per log and at close, so a crash may
// repeat the records of that window but never loses one. A subscription restarted after a
// failure resumes after the last handled record, kept in memory, so that records already queued
// are not queued twice; a reopen in the same process resumes after the last record read.
//
// A subscription after a saved position is strict: when the position's record is gone (the log
// wrapped past it, or was cleared) the reader says how many records it could not read and goes
// on from the oldest record. A log cleared and written past the position's record number is
// told by the times: its oldest record is newer than the position's record. Records
// overwritten while the reader reads (its record numbers jump) are counted too.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eventlog/objectives/core.h"
#include "eventlog/readers/classic_details.h"
#include "eventlog/readers/log_registry.h"
#include "eventlog/readers/queue_refusals.h"
#include "service/event_buffer.h"
#include "base/timing.h"
#include "win/evt.h"
#include "win/guid.h"
#include "win/handle.h"

class WindowsAgentEvent;

namespace Velun {

struct ReadPosition;
struct SavedReadPosition;

class Core08 : public Core {
 public:
  using StandardLog = ::Velun::StandardLog;
  static const std::vector<StandardLog>& standardLogs();

  // Throws std::runtime_error when the event-channel library or one of its entry points is missing.
  Core08(WindowsAgentConfiguration* settings, bool enableEventXml, EventCallback callback);
  ~Core08() override;

  std::int32_t Open(SubscriptionErrors& errors) override;
  void ProcessEvents(EventBuffer<_msgcache>* usbCache) override;
  void Close() override;
  std::uint32_t CheckLog(const std::u16string& logName, std::uint32_t leaveRetention) override;

  // Object access is audited per subcategory here: besides the classic categories, an event ID
  // marks the object-access subcategories it needs, and applying the policy sets each marked or
  // no longer needed subcategory with auditpol.exe after the classic categories.
  bool SetAuditCategoriesForEvent(std::int32_t eventId, std::int32_t eventTypeBits) override;
  void ResetAuditCategories() override;
  bool ApplyAuditPolicy() override;

  // One object-access subcategory and the event types the objectives want audited for it
  // (0x10 success, 0x08 failure).
  struct Subcategory {
    win::GUID guid{};
    std::string name;  // as the system names it, at most 127 characters
    std::uint32_t flags = 0;
  };
  // The object-access subcategories in the system's order, read on first use.
  const std::vector<Subcategory>& subcategories();

  // The logs besides the standard ones: the event-log service's other logs, then the channels
  // that are not standard or already listed (names compared whole, ignoring case); none when
  // either key cannot be read.
  static std::vector<std::string> customLogs();

  // The event type of a record's level and keywords: the objectives' bit and its text.
  static std::int32_t eventTypeBit(std::uint8_t level, bool hasLevel, std::uint64_t keywords, const char*& text);

  // The event-channel entry points (channel_api.h).
  struct Api;

  bool isSubscribed(const std::string& logName) const;
  // The bookmark text after the log's last handled record (what a restart resumes after).
  std::u16string resumePoint(const std::string& logName) const;

  // How many passes in a row without a signal (each waits about 10 ms for one) make a forced
  // check of the next standard log, which catches a notice the host missed: 1000 by default,
  // about 10 seconds. Apart from the timing scale, because that wait must stay long enough for
  // the host's signal to arrive while the forced checks come sooner.
  void setForcedCheckPasses(std::uint32_t passes) { forcedCheckPasses_ = passes; }

 private:
  struct Log;
  enum class RecordResult { Handled, Failed };
  // A record's number and creation time (100-ns units since 1601).
  struct RecordMark {
    std::uint64_t record = 0;
    std::uint64_t time = 0;
  };

  bool SubscribeLog(Log& log);
  // Where a subscription resumes: after the last handled record (a restart), after the last
  // record read (a reopen in this process), after the saved position; empty for the first read.
  SavedReadPosition resumePosition(Log& log);
  // The first read of a log: the place after its newest record (with the bookmark there), or
  // before its first one when it holds none, becomes its position and is saved at once, so that
  // the records written from now on are read after a crash even while none of them is
  // delivered. False when that place cannot be found.
  bool startPosition(Log& log, ReadPosition& start);
  // The log's position names no record of it any more: it is read from its oldest record on.
  static void readFromOldest(Log& log, const std::optional<RecordMark>& oldest);
  // Subscribes from the origin (the log's oldest record, or the records written from now on) with
  // a new empty bookmark.
  bool subscribeWithNewBookmark(Log& log, win::DWORD origin);
  bool subscribeAtOldest(Log& log) { return subscribeWithNewBookmark(log, win::EvtSubscribeStartAtOldestRecord); }
  // The number and creation time of the log's oldest record; nothing when it has none or it
  // cannot be read.
  std::optional<RecordMark> probeOldest(Log& log);
  // The number and creation time of a record; nothing when they cannot be rendered.
  std::optional<RecordMark> markOf(win::EVT_HANDLE record);
  // The saved position's record is gone: counts what the log lost past it, telling apart the
  // records a run before this one had read (which only the destinations that held the position
  // back may miss) from those never read.
  void reportLostPosition(Log& log, const SavedReadPosition& saved, const std::optional<RecordMark>& oldest);
  void reportCleared(const Log& log, const ReadPosition& from);
  // Records after `seen` up to the one before `next` were overwritten unread: said with the
  // next record handled (sayLoss).
  void reportOverwritten(Log& log, std::uint64_t seen, std::uint64_t next);
  void sayLoss(Log& log);
  // Checks a record's number against the last one handled (gaps, a clear).
  void noteRecordNumber(Log& log, std::uint64_t recordId);
  // The record is handled: its number and time go with the bookmark; a loss found before it is
  // said now.
  void handledRecord(Log& log, std::uint64_t recordId, std::uint64_t createdAt);
  void CloseSubscription(Log& log);
  void restartSubscription(Log& log, std::uint32_t status);
  // The queues refused a record: its subscription restarts before it and the log's turn ends.
  void endTurnOnRefusal(Log& log);
  void serveLog(Log& log, EventBuffer<_msgcache>* usbCache);
  // For the log being served (LogFill): how many records it holds at most and how many of them
  // were written after the last one handled, and the number of its newest record; false when
  // the interface cannot tell.
  bool readFill(Log& log, std::uint64_t& held, std::uint64_t& unread, std::uint64_t& newest);
  void RefreshHoldingBack() override;
  void BacklogFollows() override;
  // Queues the waiting USB device notices that an objective takes; false when the queues are
  // full (the notice stays first in the cache).
  bool ProcessUsbMessages(EventBuffer<_msgcache>& cache);
  RecordResult ProcessRecord(win::EVT_HANDLE record, Log& log);
  bool FillRecordDetails(_msgcache& raw, win::EVT_HANDLE record, const win::EVT_VARIANT* values,
                   std::optional<timing::TimePoint>& created);
  // The record's message from its publisher into the raw record (a buffer of the reader's when it
  // is longer than the record's own); false when it could not be formatted.
  bool FormatEventMessage(_msgcache& raw, win::EVT_HANDLE metadata, win::EVT_HANDLE record,
                         const std::u16string& provider);
  bool RenderEventUser(_msgcache& raw, win::EVT_HANDLE record);
  // The name of the task, as the publisher formats it for the record (empty when it has none);
  // kept for the pass with the publisher's metadata.
  const std::string& taskName(win::EVT_HANDLE metadata, win::EVT_HANDLE record, std::uint16_t task);
  std::string RenderEventXml(win::EVT_HANDLE record);
  win::EVT_HANDLE publisher(const std::u16string& name);
  void ClosePublisherCache();
  void savePosition(Log& log);
  // The text of a bookmark; empty when it cannot be rendered.
  std::u16string renderBookmark(win::EVT_HANDLE bookmark);
  // A record read again after a crash passes over the destinations that missed it before.
  void passOverMissedBefore(Log& log, Velun::Event& event, std::uint64_t recordId);
  // Renders `resume` from the bookmark when records were handled since it was rendered.
  void refreshResume(Log& log);
  void LoadObjectAccessSubcategories();
  // Writes Config.AdvancedAudit as the LSA's "scenoapplylegacyauditpolicy" value.
  void SetAdvancedAuditOption();

  std::unique_ptr<Api> api_;
  bool enableEventXml_;
  std::vector<Log> logs_;
  win::EVT_HANDLE systemContext_ = nullptr;
  win::EVT_HANDLE valuesContext_ = nullptr;
  std::map<std::u16string, win::EVT_HANDLE> publishers_;
  std::map<std::u16string, win::EVT_HANDLE>::iterator lastPublisher_ = publishers_.end();  // the last one asked for
  std::map<std::pair<win::EVT_HANDLE, std::uint16_t>, std::string> taskNames_;  // of the publishers above
  AccountNameCache accounts_;
  std::size_t nextLog_ = 0;  // where the round-robin over signalled logs goes on
  Log* serving_ = nullptr;   // the log whose records are offered now
  std::uint32_t invalidDataCount_ = 0;
  QueueRefusals queueRefusals_;
  // Kept from record to record: the renderings and texts of a record go straight into them.
  std::vector<std::byte> renderBuffer_;
  std::vector<win::EVT_VARIANT> userBuffer_;
  std::u16string formatBuffer_;
  std::vector<char> longMessage_;
  std::u16string bookmarkBuffer_;
  std::u16string xmlBuffer_;
  std::optional<std::vector<Subcategory>> subcategories_;  // built once per reader
  bool auditOptionChanged_ = false;
  std::uint32_t forcedCheckPasses_ = 1000;
};

}  // namespace Velun
