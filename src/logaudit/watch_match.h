// Message splitting: one splitter per read of one followed file turns the bytes read, after the
// text carried over from the previous read, into complete messages and gives back the
// incomplete rest. It then passes every message through the module's filters; the kept ones
// wait in its queue, each with the filter that kept it, until the driver's hand-over has taken
// them. A splitter whose hand-over was refused is kept and offered again.
//
// Splitters are made, run and consumed on the driver's thread; they have no lock of their own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "logaudit/filter.h"

namespace LogAudit {

class WatchDirective;
class WatchPath;

struct MatchResult {
  std::uint64_t messageCount = 0;
  std::string carried;
  std::uint64_t bytesRead = 0;
};

struct PassedMessage {
  std::string message;
  std::shared_ptr<const Filter> filter;
};

// The pattern that ends lines or separator-delimited messages, compiled once per watch. Its
// first capture group is the separator.
class LineEndPattern {
 public:
  // The default: a newline or a NUL byte.
  static const std::string DEFAULT;

  // Throws boost::regex_error when the text does not compile.
  explicit LineEndPattern(const std::string& text);
  ~LineEndPattern();
  LineEndPattern(const LineEndPattern&) = delete;
  LineEndPattern& operator=(const LineEndPattern&) = delete;

  // The next separator at or after `from` (that position counts as the start of the text for
  // anchors): its start and length. False when there is none. Throws what the engine throws.
  bool find(std::string_view data, std::size_t from, std::size_t& start, std::size_t& length) const;
  const std::string& text() const { return text_; }
  // True the first time only: a search failure is logged once per pattern.
  bool firstFailure() const;

 private:
  std::string text_;
  std::unique_ptr<boost::regex> regex_;
  bool newlineOrNul_;
  mutable bool failureLogged_ = false;
};

// Where a message longer than its limit is cut: at the limit, or before the UTF-8 character the
// limit falls inside (its lead byte and continuation bytes go to the next message). Bytes that
// are no UTF-8 are cut at the limit.
std::size_t characterCut(std::string_view text, std::size_t limit);

class WatchMatch {
 public:
  WatchMatch(std::shared_ptr<WatchDirective> directive, std::shared_ptr<WatchPath> path, std::uint32_t maxMessageSize);
  virtual ~WatchMatch();
  WatchMatch(const WatchMatch&) = delete;
  WatchMatch& operator=(const WatchMatch&) = delete;

  // Splits the data: complete messages are appended, the incomplete rest goes to `carried`.
  // True when there are messages.
  virtual bool scan(std::string_view data, std::string& carried) = 0;

  // The followed file is complete (it was renamed away or replaced and is read to its end): the
  // rest of this read is a message too, when it can be one.
  void setFinal(bool final) { final_ = final; }

  // Splits the watch path's carried text followed by the new bytes.
  const MatchResult& process(std::string_view bytes, std::uint64_t count);
  const MatchResult& result() const { return result_; }
  // Queues every message that a filter keeps; true when the queue is not empty.
  bool applyFilters(const Filters& filters);
  // The first queued message, or null.
  const PassedMessage* front() const { return passed_.empty() ? nullptr : &passed_.front(); }
  // The same, for a hand-over that moves the message into its event and back when refused.
  PassedMessage* frontMutable() { return passed_.empty() ? nullptr : &passed_.front(); }
  // Removes the first; `remaining` tells whether entries are left.
  void pop(bool& remaining);
  std::size_t queued() const { return passed_.size(); }

  std::shared_ptr<WatchDirective> getDirective() const { return directive_; }
  std::shared_ptr<WatchPath> getWatchPath() const { return path_; }
  // The messages of the last scan, before the filters ran.
  const std::vector<std::string>& messages() const { return messages_; }

 protected:
  std::vector<std::string> messages_;
  std::uint32_t maxMessageSize_;
  bool final_ = false;

 private:
  std::shared_ptr<WatchDirective> directive_;
  std::shared_ptr<WatchPath> path_;
  std::deque<PassedMessage> passed_;
  MatchResult result_;
};

// Lines or separator-delimited blocks, grouped by the directive's line count.
class GenericMatch : public WatchMatch {
 public:
  GenericMatch(std::shared_ptr<const LineEndPattern> pattern, std::uint32_t maxMessageSize,
               std::shared_ptr<WatchDirective> directive, std::shared_ptr<WatchPath> path, std::int32_t linesPerMessage);
  bool scan(std::string_view data, std::string& carried) override;

 private:
  // Cuts the text into messages of at most the maximum size: CR dropped, LF as one space, no
  // message of exactly one space. With a leftover, the last piece goes there instead.
  void addMessage(std::string_view text, std::string* leftover);

  std::shared_ptr<const LineEndPattern> pattern_;
  std::int32_t linesPerMessage_;
};

// The lines per message of a directive: its line value for the fixed-lines type, else 1. A value
// that is not wholly a decimal number of at least 1 gives nothing.
std::optional<std::int32_t> linesPerMessageOf(const WatchDirective& directive);

}  // namespace LogAudit
