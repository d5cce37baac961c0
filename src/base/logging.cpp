/*
 * Filters log records by severity and channel, builds the ones that pass and writes each to
 * std::clog as one escaped line. A level change builds a new FilterState and installs it as the
 * Boost.Log core filter, together with an atomic floor. A LogRecord asks the floor first, then the
 * core filter through its thread's logger; its text goes to the sinks when the object is
 * destroyed. The sink formats the line through formatAgentLogRecord, which shares escapeLogText
 * with the text appended outside the formatter.
 */
#include "base/logging.h"

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>

#include "base/agent_log_formatter.h"
#include "base/escaped_log_text.h"
#include "base/utf8_sequence.h"

namespace Velun {

namespace logging = boost::log;
using boost::log::trivial::severity_level;

namespace {

constexpr const char* kSeverityNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};
constexpr const char* kSeverityUpper[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};

// What the core filter currently lets through. Replaced whole, never changed in place, so the
// filter installed in the core and the quick check below can read it without a lock.
struct FilterState {
  // False: `global` alone decides and `channels` is ignored. True: the reverse, and `global` is
  // ignored.
  bool channelMode = false;
  Severity global = Severity::trace;
  std::map<std::string, Severity, std::less<>> channels;

  // In channel mode a channel without an entry is silent at every severity: with only Logging:info
  // set, a fatal record of channel Network is refused.
  bool accepts(std::string_view channel, Severity severity) const {
    if (!channelMode) return severity >= global;
    auto it = channels.find(channel);
    return it != channels.end() && severity >= it->second;
  }
};

struct FilterControl {
  std::mutex mutex;  // serialises level changes; the readers take snapshots
  std::shared_ptr<const FilterState> state = std::make_shared<FilterState>();
  // Outlives a switch to a global level: set A:debug, then a global error, then B:info, and
  // A:debug is in force again beside B.
  std::map<std::string, Severity, std::less<>> channelThresholds;
  // The lowest severity any channel may pass: rejects most disabled records with one load.
  std::atomic<int> floor{0};
};

FilterControl& control() {
  static FilterControl instance;
  return instance;
}

// Called with the control mutex held, since it replaces the shared state. The floor must never lie
// above a level the filter accepts, or the quick check would drop wanted records. In channel mode
// it starts one above fatal and sinks to the lowest entry: A:info (2) and B:error (4) give 2.
void install(std::shared_ptr<const FilterState> state) {
  int floor = static_cast<int>(state->global);
  if (state->channelMode) {
    floor = static_cast<int>(Severity::fatal) + 1;
    for (const auto& [name, level] : state->channels) floor = std::min(floor, static_cast<int>(level));
  }
  // The filter holds its own shared_ptr, so a state lives as long as a filter that reads it.
  // Severity must be extracted as severity_level, the type threadLogger records with; under
  // another type nothing is found and the record is refused.
  logging::core::get()->set_filter([state](const logging::attribute_value_set& values) {
    const auto severity = logging::extract<severity_level>("Severity", values);
    if (!severity) return false;
    if (!state->channelMode) return static_cast<int>(*severity) >= static_cast<int>(state->global);
    const auto channel = logging::extract<std::string>("Channel", values);
    return channel && state->accepts(*channel, static_cast<Severity>(*severity));
  });
  // Moved only now: the floor and the filter's copy above still needed the pointer.
  control().state = std::move(state);
  control().floor.store(floor, std::memory_order_relaxed);
}

// Exact, lower-case match: "INFO" gives none. The position in the table is cast to the severity,
// so the table must keep the order of the enumerators.
std::optional<Severity> severityFromName(std::string_view name) {
  for (int i = 0; i < 6; ++i) {
    if (name == kSeverityNames[i]) return static_cast<Severity>(i);
  }
  return std::nullopt;
}

// The text the level conversion reports for a name that is not a severity.
constexpr const char* kBadConversion = "bad lexical cast: source type value could not be interpreted as target";

void logInvalidLevel(const std::string& text) {
  VELUN_LOG("Logging", fatal) << "Invalid logging level given:" << text << kBadConversion;
}

// The whole text must be a number: "3x" and a value too large for long long give none. from_chars
// takes no leading plus, so it is skipped here; a lone "+" still fails.
std::optional<long long> wholeNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+' && text.size() > 1) ++begin;
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

using ChannelLogger = logging::sources::severity_channel_logger<severity_level, std::string>;

// One logger per thread, because this Boost logger type does no locking and opening a record with
// a channel changes the logger.
ChannelLogger& threadLogger() {
  thread_local ChannelLogger logger;
  return logger;
}

}  // namespace

struct LogRecord::Impl {
  // Must stay declared before `stream`, which attaches to it on construction.
  logging::record record;
  logging::record_ostream stream;
  explicit Impl(logging::record&& r) : record(std::move(r)), stream(record) {}
};

LogRecord::LogRecord(const char* channel, Severity severity, bool forwarded) {
  // Reads one atomic and returns before any logger or string is made: with the floor at warning
  // (3), an info record (2) ends here.
  if (static_cast<int>(severity) < control().floor.load(std::memory_order_relaxed)) return;
  auto& logger = threadLogger();
  logging::record record = logger.open_record(
      (logging::keywords::channel = std::string(channel), logging::keywords::severity = static_cast<severity_level>(severity)));
  // A refused record leaves impl_ empty; the destructor then does nothing, and stream() must not
  // be called.
  if (!record) return;
  // Added after filtering, so the core filter never sees it. Forwarded records lack the attribute
  // altogether.
  if (!forwarded) record.attribute_values().insert(UNFORWARDED_ATTRIBUTE, logging::attributes::make_attribute_value(true));
  impl_ = std::make_unique<Impl>(std::move(record));
}

LogRecord::~LogRecord() {
  if (!impl_) return;
  // The order matters: the flush moves buffered text into the record's message, and the stream
  // must let go of the record before it is moved to the core.
  impl_->stream.flush();
  impl_->stream.detach_from_record();
  threadLogger().push_record(std::move(impl_->record));
}

std::ostream& LogRecord::stream() { return impl_->stream.stream(); }

void addCommonLogAttributes() { logging::add_common_attributes(); }

void setLogFormat(const std::string& osName, const std::string& version) {
  // Supplies the TimeStamp attribute that the line format reads.
  addCommonLogAttributes();
  using Backend = logging::sinks::text_ostream_backend;
  auto backend = boost::make_shared<Backend>();
  // std::clog is not ours to delete, hence the null deleter.
  backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
  backend->auto_flush(true);
  auto sink = boost::make_shared<logging::sinks::synchronous_sink<Backend>>(backend);
  sink->set_formatter([formatter = AgentLogFormatter(osName, version)](const logging::record_view& record,
                                                                       logging::formatting_ostream& out) {
    formatter(record, out.stream());
  });
  // Each call adds a further sink, so a second call would print every line twice.
  logging::core::get()->add_sink(sink);
}

void setLoggingLevel(const std::string& channel, Severity severity) {
  // Judged by the filter still in force, so a change away from fatal goes unsaid. The number is
  // the enumerator's: info shows as 2, though severityFromLevel takes 3 for it.
  VELUN_LOG("Logging", info) << "Setting logging level to " << channel << (channel.empty() ? "" : ":")
                             << static_cast<int>(severity);
  std::lock_guard lock(control().mutex);
  auto next = std::make_shared<FilterState>();
  if (channel.empty()) {
    next->global = severity;
  } else {
    control().channelThresholds[channel] = severity;
    next->channelMode = true;
    next->channels = control().channelThresholds;
  }
  install(std::move(next));
}

// Tries a number, then channel:severity pairs, then a bare name. "3" sets info for all channels;
// "Network:debug" sets channel mode.
bool setLoggingLevels(const std::string& specification) {
  if (const auto number = wholeNumber(specification)) {
    setLoggingLevel("", severityFromLevel(*number));
    return true;
  }
  if (specification.find(':') != std::string::npos) {
    static const boost::regex pairPattern("([a-zA-Z]+):([a-zA-Z]+)(?:,){0,1}");
    const boost::sregex_iterator first(specification.begin(), specification.end(), pairPattern), end;
    // Without a single channel:severity pair the text names no level at all: the filter stays
    // as it is rather than switching to channel mode with the logging channel alone.
    if (first == end) {
      logInvalidLevel(specification);
      return false;
    }
    // Comes first so that the invalid-level message below passes the channel filter; a pair naming
    // Logging later overrides it.
    setLoggingLevel("Logging", Severity::info);
    for (auto it = first; it != end; ++it) {
      const std::string name = (*it)[2].str();
      const auto severity = severityFromName(name);
      if (!severity) {
        logInvalidLevel(name);
        // Pairs before the bad one stay applied: "A:info,B:loud,C:debug" sets A, returns false and
        // never reaches C.
        return false;
      }
      setLoggingLevel((*it)[1].str(), *severity);
    }
    return true;
  }
  const auto severity = severityFromName(specification);
  if (!severity) {
    logInvalidLevel(specification);
    return false;
  }
  setLoggingLevel("", *severity);
  return true;
}

// Runs against the enumerators: a higher level means more output. Negative levels and those above
// 8 give trace.
Severity severityFromLevel(long long level) {
  switch (level) {
    case 0: return Severity::fatal;
    case 1: return Severity::error;
    case 2: return Severity::warning;
    case 3: return Severity::info;
    case 4: case 5: case 6: case 7: case 8: return Severity::debug;
    default: return Severity::trace;
  }
}

std::string severityName(Severity severity) { return severityName(static_cast<int>(severity)); }

std::string severityName(int severity) {
  return (severity >= 0 && severity <= 5) ? kSeverityUpper[severity] : "TRACE";
}

// Unlike severityName, a value out of range keeps its number: 7 gives "7", not "TRACE".
std::string severityText(int severity) {
  return (severity >= 0 && severity <= 5) ? kSeverityNames[severity] : std::to_string(severity);
}

AgentLogFormatter::AgentLogFormatter(std::string osName, std::string version)
    : osName_(std::move(osName)), version_(std::move(version)) {}

void AgentLogFormatter::operator()(const logging::record_view& record, std::ostream& out) const {
  formatAgentLogRecord(record, out, osName_, version_);
}

void formatAgentLogRecord(const logging::record_view& record, std::ostream& out, const std::string& osName,
                          const std::string& version) {
  const auto& values = record.attribute_values();
  out << '[' << osName << ' ' << version << "][";
  if (const auto time = logging::extract<boost::posix_time::ptime>("TimeStamp", values)) {
    out << boost::posix_time::to_simple_string(*time);
  }
  out << "][";
  if (const auto channel = logging::extract<std::string>("Channel", values)) out << *channel;
  out << "][";
  if (const auto severity = logging::extract<severity_level>("Severity", values)) {
    out << severityText(static_cast<int>(*severity));
  }
  out << "] ";
  if (const auto message = logging::extract<std::string>("Message", values)) writeEscapedLogText(out, *message);
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (a lead byte of 0x80 or more), or 0
// when the bytes there are no UTF-8.
std::size_t logTextSequenceLength(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const int length = utf8SequenceAt(p + i, p + text.size());
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// Hands the text to `put` in runs: clean runs as they are, each control character as its escape,
// and each byte that is no UTF-8 (a file name's stray byte, a binary registry value) as "\xNN",
// so that the log stays text that grep and an editor read as such.
template <class Put>
void escapeLogText(std::string_view text, Put&& put) {
  static constexpr char hex[] = "0123456789abcdef";
  // Start of the run not yet handed to `put`.
  std::size_t clean = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) continue;
    std::size_t length = 0;
    if (c >= 0x80) {
      length = logTextSequenceLength(text, i);
      // C1 controls arrive as two bytes of UTF-8: 0xC2 and 0x80 to 0x9F.
      const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      if (length != 0 && !c1) {
        // Skips the rest of a valid character, which stays in the clean run; the loop adds the
        // last step.
        i += length - 1;
        continue;
      }
    }
    put(text.substr(clean, i - clean));
    if (length == 2) {
      const auto code = static_cast<unsigned char>(text[++i]);
      const char escaped[] = {'\\', 'u', '0', '0', hex[code >> 4], hex[code & 0xF]};
      put(std::string_view(escaped, sizeof(escaped)));
    } else if (c == '\n') {
      put("\\n");
    } else if (c == '\r') {
      put("\\r");
    } else if (c == '\t') {
      put("\\t");
    } else {
      const char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
      put(std::string_view(escaped, sizeof(escaped)));
    }
    // `i` is on the last byte escaped, so the next run starts after it.
    clean = i + 1;
  }
  put(text.substr(clean));
}

}  // namespace

void writeEscapedLogText(std::ostream& out, std::string_view text) {
  escapeLogText(text, [&out](std::string_view run) { out.write(run.data(), static_cast<std::streamsize>(run.size())); });
}

void appendEscapedLogText(std::string& out, std::string_view text) {
  escapeLogText(text, [&out](std::string_view run) { out.append(run); });
}

}  // namespace Velun
