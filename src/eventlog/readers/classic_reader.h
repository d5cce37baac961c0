// The reader of the classic event-log interface (Windows versions before the event channels):
// the six standard logs and every further log registered with the event-log service, read
// record by record from a reading position that is the number of the next record to read.
//
// A log's position advances past a record once the record is dealt with (skipped, not wanted or
// queued); a refused record ends the log's pass there and is read again. The position is kept
// as decimal text under the log-type name in the status key, the same form the position save
// writes after delivery.
#pragma once

#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/objectives/core.h"
#include "eventlog/readers/classic_details.h"
#include "eventlog/readers/log_registry.h"
#include "eventlog/readers/classic_record.h"
#include "eventlog/readers/queue_refusals.h"
#include "win/types.h"

namespace Velun {

class Core03 : public Core {
 public:
  // The logs every classic reader reads, with their log-type names and bits.
  using StandardLog = ::Velun::StandardLog;
  static const std::vector<StandardLog>& standardLogs();

  Core03(WindowsAgentConfiguration* settings, EventCallback callback);
  ~Core03() override;

  std::int32_t Open(SubscriptionErrors& errors) override;
  void ProcessEvents(EventBuffer<_msgcache>* usbCache) override;
  void Close() override;
  std::uint32_t CheckLog(const std::u16string& logName, std::uint32_t leaveRetention) override;

  // The logs registered under the event-log service key that are not standard logs (names
  // compared whole, ignoring case).
  static std::vector<std::string> furtherLogs();
  // "LOG_TYPE_" and the name upper-cased with blanks as "_".
  static std::string furtherLogTypeName(const std::string& name);

  // The next record number the log will be read from; nothing for a log not in the table.
  std::optional<std::uint32_t> position(const std::string& logName) const;
  bool isOpen(const std::string& logName) const;

  // One record: the quick check, the details, the full match and the hand-over. False when the
  // hand-over was refused or no objective is loaded (the record is to be read again).
  bool ProcessRecord(_msgcache& raw, const ClassicRecord& record, std::size_t logIndex);

 private:
  struct Log;

  bool OpenLog(Log& log);
  void CloseLog(Log& log);
  void reopenLog(Log& log);
  void readLog(Log& log);
  void RefreshHoldingBack() override;
  void BacklogFollows() override;
  void savePosition(Log& log);
  // Sleeps the production delay (scaled), in slices, returning early when the running flag goes.
  void pause(std::chrono::milliseconds delay) const;
  void queueCorruptionWarning(const Log& log);

  std::vector<Log> logs_;
  ClassicMessageOptions messageOptions_;
  AccountNameCache accounts_;
  // Where the line ends of the record being detailed were (kept for its allocation).
  std::vector<std::uint32_t> messageLineEnds_;
  std::vector<std::byte> buffer_;
  std::uint32_t readErrors_ = 0;
  QueueRefusals queueRefusals_;
  Log* serving_ = nullptr;  // the log whose records are offered now
};

}  // namespace Velun
