/*
 * Cuts the bytes read from a followed file into messages at pattern matches, then sorts them
 * through filters into a queue. process() puts the path's carried text before the new bytes and
 * hands both to the virtual scan(), which fills messages_ and returns the unfinished rest.
 * applyFilters() comes next: it moves the kept messages to passed_ and clears messages_, and
 * front() and pop() then serve that queue. The new rest is left in result_; nothing here writes it
 * back to the watch path.
 */
#include "logaudit/watch_match.h"

#include <cstring>
#include <stdexcept>

#include <boost/regex.hpp>

#include "logaudit/number_text.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"
#include "base/logging.h"

namespace LogAudit {

// ---- LineEndPattern --------------------------------------------------------------------------

const std::string LineEndPattern::DEFAULT = R"(([\n\x00]))";

// The shortcut flag compares the spelling of the pattern, so an equivalent pattern written
// differently still goes through the engine.
LineEndPattern::LineEndPattern(const std::string& text)
    : text_(text), regex_(std::make_unique<boost::regex>(text, boost::regex::perl)), newlineOrNul_(text == DEFAULT) {}

// Defined here because the header only forward-declares boost::regex, and unique_ptr needs the
// complete type to delete it.
LineEndPattern::~LineEndPattern() = default;

bool LineEndPattern::find(std::string_view data, std::size_t from, std::size_t& start, std::size_t& length) const {
  if (newlineOrNul_) {
    // The default pattern is one byte of two: no need for the engine.
    for (std::size_t i = from; i < data.size(); ++i) {
      if (data[i] == '\n' || data[i] == '\0') {
        start = i;
        length = 1;
        return true;
      }
    }
    return false;
  }
  boost::cmatch match;
  const char* const begin = data.data();
  if (!boost::regex_search(begin + from, begin + data.size(), match, *regex_)) return false;
  // Group 1 may take no part in a match; then the whole match is the separator. Offsets count from
  // the start of data, not from `from`.
  const auto& separator = match.size() > 1 && match[1].matched ? match[1] : match[0];
  start = static_cast<std::size_t>(separator.first - begin);
  length = static_cast<std::size_t>(separator.second - separator.first);
  return true;
}

// The flag is mutable because splitters share the pattern as const; the exchange leaves it set, so
// they also share the one log entry.
bool LineEndPattern::firstFailure() const { return !std::exchange(failureLogged_, true); }

// ---- WatchMatch ------------------------------------------------------------------------------

namespace {

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// How long the UTF-8 sequence is that the byte leads; 0 for a byte that leads none.
std::size_t sequenceLengthOf(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The length of `head` to keep when the text goes on with `next`: all of it, unless it ends in
// the unfinished beginning of a character that `next` continues (see characterCut).
std::size_t characterCutBefore(std::string_view head, unsigned char next) {
  if (!isContinuationByte(next)) return head.size();
  // The lead is at most three bytes back; a piece that is nothing but the lead and its
  // continuation bytes is cut where it is, so that every piece holds something.
  for (std::size_t back = 1; back <= 3 && back < head.size(); ++back) {
    const auto c = static_cast<unsigned char>(head[head.size() - back]);
    if (isContinuationByte(c)) continue;
    // With "a", E2, 82 kept and AC next, the lead E2 is two back and needs three bytes, so only
    // "a" stays. A sequence already complete is not cut.
    return sequenceLengthOf(c) > back ? head.size() - back : head.size();
  }
  return head.size();
}

}  // namespace

std::size_t characterCut(std::string_view text, std::size_t limit) {
  // Returning here also keeps the read of text[limit] below within range.
  if (limit >= text.size()) return text.size();
  return characterCutBefore(text.substr(0, limit), static_cast<unsigned char>(text[limit]));
}

WatchMatch::WatchMatch(std::shared_ptr<WatchDirective> directive, std::shared_ptr<WatchPath> path,
                       std::uint32_t maxMessageSize)
    : maxMessageSize_(maxMessageSize), directive_(std::move(directive)), path_(std::move(path)) {}

WatchMatch::~WatchMatch() = default;

const MatchResult& WatchMatch::process(std::string_view bytes, std::uint64_t count) {
  result_.carried.clear();
  if (path_->carried.empty()) {
    scan(bytes, result_.carried);
  } else {
    std::string data;
    data.reserve(path_->carried.size() + bytes.size());
    data += path_->carried;
    data += bytes;
    scan(data, result_.carried);
  }
  // Counts everything gathered since applyFilters() last cleared messages_, not just what this
  // call added.
  result_.messageCount = messages_.size();
  result_.bytesRead = count;
  return result_;
}

// Filters are asked in order and the first KEEP or DROP settles the message. One that no active
// filter decides is not queued.
bool WatchMatch::applyFilters(const Filters& filters) {
  for (std::string& message : messages_) {
    for (const auto& filter : filters) {
      if (filter->state != Velun::AgentEntity::STATE_ACTIVE) continue;
      Filter::Decision decision = Filter::Decision::UNDECIDED;
      try {
        decision = filter->match(message);
      } catch (const std::runtime_error& error) {
        // A filter the engine cannot finish on this message does not lose it.
        if (filter->firstMatchFailure()) {
          VELUN_LOG("---", error) << "Failed to match filter " << filter->matchText << ": " << error.what()
                                  << " - message forwarded unfiltered";
        }
        decision = Filter::Decision::KEEP;
      }
      if (decision == Filter::Decision::KEEP) {
        passed_.push_back({std::move(message), filter});
        // The message has been moved from, so no later filter may look at it.
        break;
      }
      if (decision == Filter::Decision::DROP) break;
    }
  }
  messages_.clear();
  return !passed_.empty();
}

void WatchMatch::pop(bool& remaining) {
  if (!passed_.empty()) passed_.pop_front();
  remaining = !passed_.empty();
}

// ---- GenericMatch ----------------------------------------------------------------------------

std::optional<std::int32_t> linesPerMessageOf(const WatchDirective& directive) {
  const auto type = directive.getLineType();
  if (type.code != WatchDirective::LINE_FIXED) return 1;
  const auto number = parseDecimal(type.value);
  // The upper bound must be checked before the narrowing cast below.
  if (!number || *number < 1 || *number > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*number);
}

GenericMatch::GenericMatch(std::shared_ptr<const LineEndPattern> pattern, std::uint32_t maxMessageSize,
                           std::shared_ptr<WatchDirective> directive, std::shared_ptr<WatchPath> path,
                           std::int32_t linesPerMessage)
    : WatchMatch(std::move(directive), std::move(path), maxMessageSize),
      pattern_(std::move(pattern)),
      linesPerMessage_(linesPerMessage < 1 ? 1 : linesPerMessage) {}

// With two lines per message, "a\nb\nc" gathers "a\n", completes it to "a\nb", which is stored as
// "a b", and carries "c".
bool GenericMatch::scan(std::string_view data, std::string& carried) {
  std::string accumulator;
  std::size_t position = 0;
  std::int32_t lines = 0;
  std::size_t searches = 0;
  try {
    std::size_t start = 0;
    std::size_t length = 0;
    while (pattern_->find(data, position, start, length)) {
      // An empty match does not advance position; counting the searches against the data size ends
      // a loop that would otherwise never finish.
      if (++searches >= data.size()) break;
      // A separator at the very start ends no line and is not counted: "\na\nb\n" with two lines
      // per message still gives "a b".
      if (start == 0) {
        position = length;
        continue;
      }
      ++lines;
      if (lines < linesPerMessage_) {
        // The separator is kept in the gathered text, so that a group carried to the next read can
        // be split and counted again.
        accumulator.append(data, position, start + length - position);
        if (accumulator.size() >= maxMessageSize_) {
          std::string leftover;
          addMessage(accumulator, &leftover);
          accumulator = std::move(leftover);
        }
      } else if (accumulator.empty()) {
        addMessage(data.substr(position, start - position), nullptr);
        lines = 0;
      } else {
        accumulator.append(data, position, start - position);
        addMessage(accumulator, nullptr);
        accumulator.clear();
        lines = 0;
      }
      position = start + length;
    }
  } catch (const boost::regex_error& error) {
    // Caught before runtime_error, its base class. Messages cut so far stay, and the text from
    // position on is treated as the rest.
    if (pattern_->firstFailure()) VELUN_LOG("LogAudit", error) << "scan: threw regex_error : " << error.what();
  } catch (const std::runtime_error& error) {
    if (pattern_->firstFailure()) VELUN_LOG("LogAudit", error) << "scan: runtime_error : " << error.what();
  }
  std::string rest = std::move(accumulator);
  rest.append(data, position);
  // Full pieces go out now, so an endless line cannot make the carried text grow from read to
  // read.
  if (rest.size() >= maxMessageSize_) {
    std::string leftover;
    addMessage(rest, &leftover);
    rest = std::move(leftover);
  }
  if (final_) {
    addMessage(rest, nullptr);
    rest.clear();
  }
  carried = std::move(rest);
  return !messages_.empty();
}

void GenericMatch::addMessage(std::string_view text, std::string* leftover) {
  if (text.empty()) return;
  // Most messages are one line below the size limit: taken whole.
  if (text.size() <= maxMessageSize_ && std::memchr(text.data(), '\r', text.size()) == nullptr &&
      std::memchr(text.data(), '\n', text.size()) == nullptr) {
    if (leftover != nullptr) {
      if (text != " ") leftover->append(text);
    } else if (text != " ") {
      messages_.emplace_back(text);
    }
    return;
  }
  std::string piece;
  piece.reserve(std::min<std::size_t>(text.size(), maxMessageSize_));
  std::size_t count = 0;
  for (char c : text) {
    // Tested before a byte is added, so text exactly at the limit stays one piece: with limit 4,
    // "abcd" is one message and "abcdef" gives "abcd" and "ef".
    if (count == maxMessageSize_) {
      // A character the limit falls inside begins the next piece.
      const std::size_t cut = characterCutBefore(piece, static_cast<unsigned char>(c));
      std::string next = piece.substr(cut);
      piece.resize(cut);
      if (!piece.empty() && piece != " ") messages_.push_back(std::move(piece));
      piece = std::move(next);
      // Bytes moved over from a split character already count towards the new piece.
      count = piece.size();
    }
    if (c == '\r') continue;
    piece += c == '\n' ? ' ' : c;
    ++count;
  }
  if (leftover != nullptr) {
    if (piece != " ") leftover->append(piece);
  } else if (!piece.empty() && piece != " ") {
    messages_.push_back(std::move(piece));
  }
}

}  // namespace LogAudit
