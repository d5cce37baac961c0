// What the event-channel reader's sources share: the entry points it uses, resolved by name from
// "wevtapi.dll" once per reader (the reader runs where the library may be missing and must say
// so rather than fail to start), and its per-log state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "eventlog/objectives/position_trail.h"
#include "eventlog/readers/log_fill.h"
#include "eventlog/readers/windows_agent_event.h"
#include "events/queues/hold_back_account.h"
#include "win/handle.h"
#include "win/types.h"
#include "eventlog/readers/channel_reader.h"
#include "win/evt.h"
#include "win/module.h"

namespace Velun {

struct Core08::Api {
  win::HMODULE library = nullptr;
  win::EvtCloseFn close = nullptr;
  win::EvtFormatMessageFn formatMessage = nullptr;
  win::EvtUpdateBookmarkFn updateBookmark = nullptr;
  win::EvtOpenPublisherMetadataFn openPublisherMetadata = nullptr;
  win::EvtRenderFn render = nullptr;
  win::EvtNextFn next = nullptr;
  win::EvtSubscribeFn subscribe = nullptr;
  win::EvtQueryFn query = nullptr;
  win::EvtCreateBookmarkFn createBookmark = nullptr;
  win::EvtCreateRenderContextFn createRenderContext = nullptr;
  // How full a log is (LogFill): looked up without complaint, a reader without them holds back
  // for full queues as long as they are not stalled.
  win::EvtOpenLogFn openLog = nullptr;
  win::EvtGetLogInfoFn getLogInfo = nullptr;
  win::EvtOpenChannelConfigFn openChannelConfig = nullptr;
  win::EvtGetChannelConfigPropertyFn getChannelConfigProperty = nullptr;

  Api() = default;
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
  ~Api() {
    if (library != nullptr) win::FreeLibrary(library);
  }

  // False (with the missing name logged) when the library or an entry point is missing.
  bool load();
};

struct Core08::Log {
  std::string name;
  std::u16string wideName;
  std::string typeName;
  std::u16string wideTypeName;
  std::int32_t typeBit = LOG_TYPE_CUSTOM;
  win::EVT_HANDLE subscription = nullptr;
  win::EVT_HANDLE bookmark = nullptr;
  win::UniqueHandle signal;
  std::uint32_t counter = 0;
  // The log's reading position on its way to the status key (kept by the reader base).
  std::shared_ptr<PositionTrail> trail;
  // The position after the last handled record: where a restart resumes.
  ReadPosition resume;
  // The number and creation time of the last handled record (the one the bookmark names); 0
  // while none was handled since the subscription began without a known position.
  std::uint64_t lastRecord = 0;
  std::uint64_t lastTime = 0;
  // The highest record number found lost (overwritten before it was read), so that a loss is
  // counted once; and the records found lost but not said yet (0 when none): a loss is said once
  // the reader handles a record again (or closes), so that a log wrapping while the reader waits
  // for full queues gives one warning, not one for every time it tries again.
  std::uint64_t lostThrough = 0;
  std::uint64_t unsaidFrom = 0;
  std::uint64_t unsaidThrough = 0;
  // After a crash: the last record the run before had read, and the records up to it that
  // destinations missed then. Read again, such a record passes those destinations over.
  std::uint64_t rereadThrough = 0;
  MissedRecords missedBefore;
  // Set when the log's saved position no longer names a record of it (cleared or wrapped): a
  // subscription starts at the oldest record until a record of the log is handled.
  bool fromOldest = false;
  // Set while the position after the last handled record (resume) is not stored yet.
  bool positionPending = false;
  // Set while the bookmark holds records handled after `resume` was rendered (records no
  // objective wanted are not rendered one by one).
  bool resumeStale = false;
  // How close the log is to overwriting records not read yet (see RefreshHoldingBack).
  LogFill fill;
  // Its waits for full queues, counted apart from the other logs' (see Offering::readFrom).
  HoldBackAccount::Source holdBack;
  // A log that lost its subscription: when to try again, and whether that was said.
  std::optional<std::chrono::steady_clock::time_point> retryAt;
  bool retryReported = false;
};

}  // namespace Velun
