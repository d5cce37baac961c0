// velun-host evt: the host's event channels: write records (XML, or a publisher's template),
// list and clear channels, the publishers and their message modules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>

#include "command.h"
#include "win/error.h"
#include "win/eventlog.h"
#include "win/evt.h"
#include "win/registry.h"
#include "win/sim/eventlog/event_channels.h"
#include "win/sim/eventlog/event_record.h"
#include "win/sim/eventlog/event_store.h"
#include "win/sim/eventlog/message_store.h"
#include "win/sim/host/text.h"

namespace Velun::HostTool::EvtCommands {

namespace {

constexpr std::string_view kUsage =
    "Usage: velun-host evt <command> [arguments]\n"
    "  write CHANNEL FILE|-\n"
    "         write the Event elements of an XML file (or standard input: one event, an <Events>\n"
    "         list or events one after another) into the channel; prints how many and their ids\n"
    "  template PROVIDER ID [--version N] [--write] [FIELD=VALUE ...]\n"
    "         the XML of a record of the publisher's event ID, its fields filled with example\n"
    "         values or the ones given; --write writes it into the event's channel and prints its id\n"
    "  list CHANNEL [--xml] [--after N] [--count N]\n"
    "         the records: id, time created, provider, event id, level, task (or their XML)\n"
    "  clear CHANNEL   empty the channel (the log-cleared record follows, as on Windows)\n"
    "  channels        the channels of the registry: name, records, oldest id, next id, bytes\n"
    "  publishers      the publishers with a manifest\n"
    "  message MODULE ID [TEXT]\n"
    "         show, or with TEXT set, a message of a message module (C:\\Windows\\System32\\x.dll)\n";

// The text of a file of records, hundreds of megabytes for a bulk write: read into one buffer of
// the file's size, never zero-filled or grown (a file that grows meanwhile goes on in blocks);
// standard input is read in blocks.
class RecordText {
 public:
  // Leaves view_ pointing at the complete text, held either in buffer_ (the usual case) or in
  // copy_ (standard input, or a file that grew). Failures throw std::runtime_error, and the
  // descriptor is closed first where one is open.
  explicit RecordText(const std::string& file) {
    if (file == "-") {
      readBlocks(std::cin);
      return;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + file);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot read " + file);
    }
    // One byte more than the size, so that a full buffer tells the file grew.
    const std::size_t room = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1;
    buffer_ = std::make_unique_for_overwrite<char[]>(room);
    std::size_t size = 0;
    // A read may deliver less than asked, so the loop goes on until end of file or a full buffer.
    // A 10-byte file gets room for 11: the first read brings 10, the next brings 0, and size stays
    // below room. An interrupted read is simply repeated.
    while (size < room) {
      const ssize_t n = ::read(fd, buffer_.get() + size, room - size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        throw std::runtime_error("cannot read " + file);
      }
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    view_ = std::string_view(buffer_.get(), size);
    // A full buffer means there may be more, so reading resumes at the offset already reached. The
    // bytes must be copied before buffer_ is released, because view_ still points into it;
    // readBlocks then sets view_ anew.
    if (size == room) {
      std::ifstream in(file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(size));
      copy_.assign(view_);
      buffer_.reset();
      readBlocks(in);
    }
  }

  // The view refers to memory owned by this object, so it must not be used after the object is
  // gone.
  std::string_view text() const { return view_; }

 private:
  // Appends to whatever copy_ already holds, so it serves both a fresh stream and the rest of a
  // file that grew. For 1.5 MiB the first block is filled, the second receives 524288 bytes, and
  // the final resize cuts the unused half.
  void readBlocks(std::istream& in) {
    constexpr std::size_t kBlock = 1 << 20;
    std::size_t size = copy_.size();
    for (;;) {
      copy_.resize(size + kBlock);
      in.read(copy_.data() + size, static_cast<std::streamsize>(kBlock));
      // gcount is added before the stream state is tested, because the last, short block also puts
      // the stream into a failed state.
      size += static_cast<std::size_t>(in.gcount());
      if (!in) break;
    }
    // Reaching the end sets the eof and fail bits, which is the normal way out of the loop; only
    // bad signals a real read error.
    if (in.bad()) throw std::runtime_error("a read failed");
    copy_.resize(size);
    view_ = copy_;
  }

  std::unique_ptr<char[]> buffer_;
  std::string copy_;
  std::string_view view_;
};

// Returns the exit code along with printing, so that callers can report and leave in one
// statement.
int fail(std::ostream& err, const std::string& what, win::DWORD code) {
  err << "velun-host evt: " << what << ": " << explainError(code) << "\n";
  return kExitFailed;
}

// The text is loaded completely before the store is called, so an unreadable file changes nothing.
// The store's answer has two kinds of failure: a Windows error code, or a description of bad XML.
// The second also reports how many records were written, since that number need not be zero.
int write(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) throw UsageError("write takes a channel and a file");
  const RecordText text(args[1]);
  const auto result = win::sim::EventStore::instance().writeXml(args[0], text.text());
  if (result.error != win::ERROR_SUCCESS) return fail(err, args[0], result.error);
  if (!result.badXml.empty()) {
    err << "velun-host evt: " << args[1] << ": " << result.badXml << " (" << result.written << " records written)\n";
    return kExitFailed;
  }
  out << result.written << " records";
  // The range of ids is printed only when something was written, as in "3 records (41-43)".
  if (result.written > 0) out << " (" << result.first << "-" << result.last << ")";
  out << "\n";
  return kExitOk;
}

// Builds a record from the publisher's definition of the event, then either prints its XML or
// writes it. The options are parsed before the event is looked up, because --version takes part in
// the lookup.
int templateCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) throw UsageError("template takes a provider and an event id");
  const auto publisher = win::sim::messages::loadPublisher(args[0]);
  if (!publisher) {
    err << "velun-host evt: no publisher '" << args[0] << "'\n";
    return kExitFailed;
  }
  const auto id = static_cast<std::uint16_t>(parseNumber(args[1], 0xFFFF, "event id"));
  // Stays empty without --version, which tells findEvent that no particular version was asked for;
  // 0 could not serve for that, as it is a value the option accepts.
  std::optional<std::uint8_t> version;
  bool writeIt = false;
  std::map<std::string, std::string> values;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--write") {
      writeIt = true;
    } else if (args[i] == "--version" && i + 1 < args.size()) {
      version = static_cast<std::uint8_t>(parseNumber(args[++i], 255, "version"));
    } else if (const std::size_t eq = args[i].find('='); eq != std::string::npos && eq > 0) {
      // Splits at the first equals sign, so "Path=a=b" sets Path to "a=b". A field given twice
      // keeps the last value, and an empty name is refused.
      values[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    } else {
      throw UsageError("not FIELD=VALUE: '" + args[i] + "'");
    }
  }
  const auto* definition = win::sim::messages::findEvent(*publisher, id, version);
  if (definition == nullptr) {
    err << "velun-host evt: " << publisher->name << " has no event " << id << "\n";
    return kExitFailed;
  }
  win::sim::EventRecord r;
  r.provider = publisher->name;
  r.providerGuid = publisher->guid;
  r.eventId = id;
  // A message id may carry the event id in its low 16 bits and further bits above. With id 7036
  // (0x1B7C) and message 0x40001B7C the low half matches, so the qualifiers become 0x4000. If the
  // low half differs, the qualifiers are left alone.
  if (definition->message > 0xFFFF && (definition->message & 0xFFFF) == id) {
    r.qualifiers = static_cast<std::uint16_t>(definition->message >> 16);
  }
  r.version = definition->version;
  r.level = definition->level;
  r.task = definition->task;
  r.opcode = definition->opcode;
  r.keywords = definition->keywords;
  r.channel = definition->channel;
  // Values are stored in the order of the definition, not of the command line. Each given value is
  // removed from the map once used, so whatever is left afterwards names a field the event does
  // not have.
  for (const win::sim::messages::Field& f : definition->fields) {
    const auto given = values.find(f.name);
    r.values.push_back({f.name, given != values.end() ? given->second : f.example});
    if (given != values.end()) values.erase(given);
  }
  // This check comes before both rendering and writing, so a misspelt field name never produces a
  // record.
  if (!values.empty()) throw UsageError("event " + std::to_string(id) + " has no field '" + values.begin()->first + "'");
  if (!writeIt) {
    out << win::sim::renderEventXml(r) << "\n";
    return kExitOk;
  }
  // The span refers to r itself, not to a copy, because the id printed below is read back from r
  // after the write.
  const win::DWORD error = win::sim::EventStore::instance().write(r.channel, std::span(&r, 1));
  if (error != win::ERROR_SUCCESS) return fail(err, r.channel, error);
  out << r.recordId << "\n";
  return kExitOk;
}

int list(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) throw UsageError("list takes a channel");
  bool xml = false;
  std::uint64_t after = 0;
  // The largest 64-bit value serves as "no limit"; --count replaces it, and --count 0 skips the
  // loop and prints nothing.
  std::uint64_t count = ~std::uint64_t{0};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--xml") {
      xml = true;
    } else if (args[i] == "--after" && i + 1 < args.size()) {
      after = parseNumber(args[++i], ~std::uint64_t{0}, "record id");
    } else if (args[i] == "--count" && i + 1 < args.size()) {
      count = parseNumber(args[++i], ~std::uint64_t{0}, "count");
    } else {
      throw UsageError("unknown option '" + args[i] + "'");
    }
  }
  auto& store = win::sim::EventStore::instance();
  const auto channel = store.channel(args[0]);
  if (!channel) return fail(err, args[0], win::ERROR_EVT_CHANNEL_NOT_FOUND);
  // Reads in batches of at most 1000 so that a large channel is not held in memory at once. With
  // --count 2500 the batches are up to 1000, 1000 and 500. An empty batch means there are no
  // further records.
  while (count > 0) {
    const auto batch = store.read(*channel, after, static_cast<std::size_t>(std::min<std::uint64_t>(count, 1000)));
    if (batch.empty()) break;
    for (const auto& event : batch) {
      const win::sim::EventRecord& r = event->record;
      if (xml) {
        out << win::sim::renderEventXml(r) << "\n";
      } else {
        // Level and task are optional in a record; a dash fills the column so that the number of
        // columns stays the same.
        out << r.recordId << "\t" << win::sim::systemTimeText(r.timeCreated) << "\t" << r.provider << "\t" << r.eventId
            << "\t" << (r.level ? std::to_string(*r.level) : "-") << "\t" << (r.task ? std::to_string(*r.task) : "-")
            << "\n";
      }
    }
    // The last id of this batch is where the next read continues. Without this step the same
    // records would be returned again.
    after = batch.back()->record.recordId;
    count -= batch.size();
  }
  return kExitOk;
}

int clear(std::span<const std::string> args, std::ostream& err) {
  if (args.size() != 1) throw UsageError("clear takes a channel");
  // Success prints nothing, which is why this command is given only the error stream.
  const win::DWORD error = win::sim::EventStore::instance().clear(args[0]);
  return error == win::ERROR_SUCCESS ? kExitOk : fail(err, args[0], error);
}

// Returns the names of the direct subkeys below HKEY_LOCAL_MACHINE. A key that cannot be opened
// gives an empty list and no error, so callers cannot tell it from a key without subkeys.
std::vector<std::string> subkeys(const char* path) {
  std::vector<std::string> names;
  win::UniqueHkey key;
  if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path, 0, win::KEY_READ, key.put()) != win::ERROR_SUCCESS) return names;
  char name[512];
  for (win::DWORD i = 0;; ++i) {
    // RegEnumKeyExA takes the buffer's capacity in size and overwrites it with the length of the
    // name, so it has to be set again for each subkey.
    win::DWORD size = sizeof(name);
    // Running out of subkeys is reported as an error code too, so this is also the regular end of
    // the loop.
    if (win::RegEnumKeyExA(key.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr) != win::ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

int channels(std::span<const std::string> args, std::ostream& out) {
  if (!args.empty()) throw UsageError("channels takes no arguments");
  // Names from both registry keys are merged without regard to case. emplace keeps an existing
  // entry, so a channel found under both keeps the spelling from kEventLogKey. The map also puts
  // the output in order of the folded names.
  std::map<std::string, std::string> names;  // folded -> as spelt
  for (const char* key : {win::sim::kEventLogKey, win::sim::kChannelsKey}) {
    for (const std::string& name : subkeys(key)) {
      std::string upper = name;
      // toupper is undefined for negative values other than EOF, and char may be signed, hence the
      // detour through unsigned char.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      names.emplace(upper, name);
    }
  }
  auto& store = win::sim::EventStore::instance();
  for (const auto& [folded, name] : names) {
    const auto state = store.channel(name);
    // A registry name for which the store has no channel is left out of the listing.
    if (!state) continue;
    out << state->name << "\t" << state->count << "\t" << state->oldest << "\t" << state->next << "\t" << state->bytes
        << "\n";
  }
  return kExitOk;
}

int publishers(std::span<const std::string> args, std::ostream& out) {
  if (!args.empty()) throw UsageError("publishers takes no arguments");
  for (const std::string& name : win::sim::messages::publisherNames()) out << name << "\n";
  return kExitOk;
}

// The number of arguments selects the action: three set the text and print nothing, two look it
// up. Both forms share the id parsing, which accepts hexadecimal and the full 32 bits.
int message(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2 && args.size() != 3) throw UsageError("message takes a module, an id and maybe a text");
  const auto id = static_cast<win::DWORD>(parseNumber(args[1], 0xFFFFFFFF, "message id"));
  if (args.size() == 3) {
    win::sim::messages::setMessage(args[0], id, args[2]);
    return kExitOk;
  }
  const auto module = win::sim::messages::loadModule(args[0]);
  // With no module the iterator is only a placeholder. The null test below comes first and
  // short-circuits, so it is never compared or dereferenced; decltype does not evaluate its
  // operand.
  const auto it = module == nullptr ? decltype(module->texts)::const_iterator{} : module->texts.find(id);
  if (module == nullptr || it == module->texts.end()) {
    err << "velun-host evt: " << args[0] << " has no message " << id << "\n";
    return kExitFailed;
  }
  out << it->second;
  // A message text may already end in a line break; adding one only when it is missing avoids a
  // blank line.
  if (!it->second.ends_with('\n')) out << "\n";
  return kExitOk;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) throw UsageError("a command is missing");
  // The command word is dropped here, so in the handlers args[0] is the first real argument and
  // their size checks count arguments alone.
  const auto rest = args.subspan(1);
  if (args[0] == "write") return write(rest, out, err);
  if (args[0] == "template") return templateCommand(rest, out, err);
  if (args[0] == "list") return list(rest, out, err);
  if (args[0] == "clear") return clear(rest, err);
  if (args[0] == "channels") return channels(rest, out);
  if (args[0] == "publishers") return publishers(rest, out);
  if (args[0] == "message") return message(rest, out, err);
  throw UsageError("unknown command '" + args[0] + "'");
}

const CommandGroup kGroup{"evt", "the event channels: write, list and clear records", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::EvtCommands
