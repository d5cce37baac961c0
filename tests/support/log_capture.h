// Collects the log records written while it lives, for tests that check what was logged.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace Velun::test {

struct CapturedRecord {
  std::string channel;
  Severity severity;
  std::string message;
};

class LogCapture {
 public:
  // Lets every record through (level trace for all channels) unless keepLevels is true.
  explicit LogCapture(bool keepLevels = false);
  ~LogCapture();

  std::vector<CapturedRecord> records() const;
  // Records whose message contains the text.
  std::vector<CapturedRecord> matching(const std::string& text) const;
  bool contains(const std::string& text) const { return !matching(text).empty(); }
  void clear();
  // Called with each record as it is written, on the writing thread before its log call
  // returns: a test sees what the writer's state is when the line appears. It runs under the
  // capture's lock, so it must not call the capture.
  void onRecord(std::function<void(const CapturedRecord&)> hook);
  // The records at the severity or above, one line each, for a failure's message.
  std::string text(Severity from = Severity::info) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace Velun::test
