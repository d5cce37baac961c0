// velun-host reg: read and write the simulated registry.
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "command.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/registry/registry_sim.h"
#include "win/sim/host/text.h"

namespace Velun::HostTool::RegCommands {

namespace {

using namespace win;
using sim::utf16To8;
using sim::utf8To16;

// Reads and writes the simulated registry through the Windows registry calls, translating between
// command-line text and the bytes a value holds. encode turns a type and texts into a Value for
// writing; readValue and dataText go the other way for get and list. Paths pass through parsePath
// on the way in and display on the way out, and the results of registry calls go through check,
// which throws on failure. A command therefore runs straight down and stops at the first error,
// with UniqueHkey closing the keys opened so far. What was written before the error stays written.
constexpr std::string_view kUsage =
    "Usage: velun-host reg <command> [arguments]\n"
    "  get KEY NAME                 print a value's data (\"\" names the key's default value)\n"
    "  set KEY                      create the key and its missing parents\n"
    "  set KEY NAME TYPE [DATA...]  write a value; TYPE is sz, expand_sz, multi_sz (one DATA per\n"
    "                               string), dword or qword (decimal or 0x hex), binary (hex\n"
    "                               digits) or none\n"
    "  set-values KEY NAME TYPE DATA [KEY NAME TYPE DATA ...]\n"
    "                               write several single-data values in one run (texts may hold\n"
    "                               tabs and line breaks, as arguments)\n"
    "  list KEY [-r]                subkeys (ending in \"\\\") and values (name, type and data\n"
    "                               separated by tabs); with -r the whole tree, each key under\n"
    "                               a [path] line\n"
    "  delete KEY [NAME]            delete the value, or the key with everything below it\n"
    "  protect KEY [on|off|show]    make the key and everything below it read-only to the agent\n"
    "                               (on, the default), writable again (off), or show the state\n"
    "KEY is a full path such as HKLM\\SOFTWARE\\Kovarent\\AuditService; the roots are HKLM, HKCU,\n"
    "HKCR, HKU and HKCC or their full names.\n";

// The data is kept as the raw bytes of the registry, with closing zeros for text and little-endian
// order for numbers. It may have any length, whatever the type says, so readers must check the
// size.
struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

sim::RegistryPath parsePath(const std::string& text) {
  auto path = sim::parseRegistryPath(text);
  if (!path) throw UsageError("not a registry key path: '" + text + "'");
  return *path;
}

// A root alone has an empty subKey and is shown without a trailing backslash.
std::string display(const sim::RegistryPath& path) {
  const std::string root = sim::registryRootName(path.root);
  return path.subKey.empty() ? root : root + "\\" + path.subKey;
}

// Failures of the registry are thrown as runtime_error and not as UsageError, so main prints only
// the message and exits with 1. The arguments are built on success too, so they must be valid
// either way.
void check(LSTATUS rc, std::string_view what, const std::string& subject) {
  if (rc != ERROR_SUCCESS) throw std::runtime_error(std::string(what) + " " + subject + ": " + explainError(rc));
}

// The caller owns the returned key, which closes when the UniqueHkey goes out of scope. A path
// with an empty subKey opens the root itself.
UniqueHkey openKey(const sim::RegistryPath& path, REGSAM access) {
  UniqueHkey key;
  check(RegOpenKeyExW(path.root, utf8To16(path.subKey).c_str(), 0, access, key.put()), "cannot open", display(path));
  return key;
}

std::u16string wideText(const std::vector<BYTE>& data) {
  // Dividing by two drops an odd last byte: 5 bytes give 2 characters. The copy must use the size
  // of text and not of data, or that byte would be written past the characters.
  std::u16string text(data.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
  return text;
}

std::vector<std::string> multiStrings(const std::vector<BYTE>& data) {
  std::vector<std::string> strings;
  const std::u16string text = wideText(data);
  std::size_t start = 0;
  while (start < text.size()) {
    // min covers a last string without its closing zero, where find returns npos. For a, 0, b, 0,
    // 0 the turns take "a" from 0 to 1 and "b" from 2 to 3; at 4 start and end are equal and the
    // loop stops.
    const std::size_t end = std::min(text.find(u'\0', start), text.size());
    if (end == start) break;  // the empty string ends the list
    strings.push_back(utf16To8(std::u16string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return strings;
}

std::string hex(const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const BYTE b : data) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string typeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      // Types without a name here keep their number, so that list can still show the value;
      // dataText prints their data as hex.
      return "REG_TYPE_" + std::to_string(type);
  }
}

// A number in decimal when the data has its size, else the bytes.
template <typename Number>
std::string numberText(const std::vector<BYTE>& data) {
  // A value may be stored as a number type with the wrong size. Showing its bytes tells the user
  // so, where copying sizeof(Number) bytes could read past the data.
  if (data.size() != sizeof(Number)) return hex(data);
  Number n = 0;
  std::memcpy(&n, data.data(), sizeof(n));
  return std::to_string(n);
}

// The data as text; multi-strings joined by the separator.
std::string dataText(const Value& v, std::string_view separator) {
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      const std::u16string text = wideText(v.data);
      // Text ends at the first zero, and anything stored after it is not shown. Without a zero
      // find returns npos, and substr then takes the whole text.
      return utf16To8(std::u16string_view(text).substr(0, text.find(u'\0')));
    }
    case REG_MULTI_SZ: {
      std::string out;
      // An empty out marks the first string, which works because multiStrings stops at an empty
      // string and so does not return one.
      for (const std::string& s : multiStrings(v.data)) out += (out.empty() ? "" : std::string(separator)) + s;
      return out;
    }
    case REG_DWORD:
      return numberText<DWORD>(v.data);
    case REG_QWORD:
      return numberText<QWORD>(v.data);
    default:
      return hex(v.data);
  }
}

// The first call passes no buffer and only learns the size; the second fetches the data. If the
// value grows between the two, the second call fails and check throws. If it shrinks, the last
// resize cuts the buffer to what was really read.
Value readValue(HKEY key, const std::u16string& name, const std::string& subject) {
  Value v;
  DWORD size = 0;
  check(RegQueryValueExW(key, name.c_str(), nullptr, &v.type, nullptr, &size), "cannot read", subject);
  v.data.resize(size);
  check(RegQueryValueExW(key, name.c_str(), nullptr, &v.type, v.data.data(), &size), "cannot read", subject);
  v.data.resize(size);
  return v;
}

Value encode(const std::string& typeText, std::span<const std::string> data) {
  std::string type;
  // tolower is defined only for values of unsigned char and EOF, so a char that may be negative is
  // cast first.
  for (const char c : typeText) type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // With the prefix removed, the names that list prints work as input too: REG_DWORD becomes
  // reg_dword and then dword.
  if (type.starts_with("reg_")) type.erase(0, 4);
  Value v;
  // Adds one closing zero and stores the characters as bytes, two for each.
  auto text = [&](std::u16string s) {
    s.push_back(u'\0');
    v.data.resize(s.size() * 2);
    std::memcpy(v.data.data(), s.data(), v.data.size());
  };
  // Copies the low bytes of the 64-bit number, so max must fit into bytes. As a dword, 258 is
  // stored as 02 01 00 00.
  auto number = [&](std::uint64_t max, std::size_t bytes) {
    if (data.size() != 1) throw UsageError(type + " takes one number");
    const std::uint64_t n = parseNumber(data[0], max, type + " value");
    v.data.resize(bytes);
    std::memcpy(v.data.data(), &n, bytes);  // little-endian, as the registry stores numbers
  };
  if (type == "sz" || type == "expand_sz") {
    if (data.size() > 1) throw UsageError(type + " takes one text");
    v.type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    // Without DATA the value is empty text, stored as its closing zero alone, which is 2 bytes.
    text(data.empty() ? u"" : utf8To16(data[0]));
  } else if (type == "multi_sz") {
    v.type = REG_MULTI_SZ;
    std::u16string all;
    for (const std::string& s : data) {
      // An empty string marks the end of the list, so one in the middle would hide the strings
      // after it from readers.
      if (s.empty()) throw UsageError("multi_sz strings cannot be empty");
      all += utf8To16(s);
      all.push_back(u'\0');
    }
    // Each string already has its own zero, and text adds the one that ends the list: "a" and "b"
    // become a, 0, b, 0, 0, which is 10 bytes.
    text(all);
  } else if (type == "dword") {
    v.type = REG_DWORD;
    number(0xFFFFFFFFull, 4);
  } else if (type == "qword") {
    v.type = REG_QWORD;
    number(~0ull, 8);
  } else if (type == "binary" || type == "none") {
    v.type = type == "binary" ? REG_BINARY : REG_NONE;
    std::string digits;
    // The arguments are joined before they are cut into pairs, so digits may be split among them
    // freely: "0A ff" and "0Aff" both give two bytes. The evenness is tested on the joined digits.
    for (const std::string& s : data) digits += s;
    if (digits.size() % 2 != 0) throw UsageError("binary data needs two hex digits per byte");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      // The prefix makes parseNumber read the pair as hex: "10" becomes 0x10, which is 16 and not
      // ten.
      v.data.push_back(static_cast<BYTE>(parseNumber("0x" + digits.substr(i, 2), 0xFF, "hex byte")));
    }
  } else {
    throw UsageError("unknown value type '" + typeText + "'");
  }
  return v;
}

int get(std::span<const std::string> args, std::ostream& out) {
  if (args.size() != 2) throw UsageError("get takes a key and a value name");
  const sim::RegistryPath path = parsePath(args[0]);
  const UniqueHkey key = openKey(path, KEY_QUERY_VALUE);
  const Value v = readValue(key.get(), utf8To16(args[1]), display(path) + " value '" + args[1] + "'");
  // Strings of a multi_sz go on separate lines here, whereas list must keep a value on one row.
  out << dataText(v, "\n") << "\n";
  return kExitOk;
}

int set(std::span<const std::string> args) {
  // Two arguments would be a key and a value name without a type, which is neither of the two
  // forms. The test also lets the code below use args[2] and subspan(3) once a single argument is
  // dealt with.
  if (args.size() == 2 || args.empty()) throw UsageError("set takes a key, or a key, a value name, a type and data");
  const sim::RegistryPath path = parsePath(args[0]);
  UniqueHkey key;
  // The key is created before the type and data are looked at, so a bad value still leaves the new
  // key behind.
  check(RegCreateKeyExW(path.root, utf8To16(path.subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, key.put(), nullptr),
        "cannot create", display(path));
  if (args.size() == 1) return kExitOk;
  const Value v = encode(args[2], args.subspan(3));
  check(
      RegSetValueExW(key.get(), utf8To16(args[1]).c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())),
      "cannot write", display(path) + " value '" + args[1] + "'");
  return kExitOk;
}

// Many values at once: a test that configures sixteen destinations pays for one process, not
// sixty-four.
int setValues(std::span<const std::string> args) {
  if (args.empty() || args.size() % 4 != 0) throw UsageError("set-values takes groups of a key, a name, a type and data");
  // set gets exactly four arguments, so each value has one DATA. The count is checked before the
  // first write, but a failure in a later group does not undo the earlier ones: with 8 arguments
  // and a bad second type, the first value stays.
  for (std::size_t i = 0; i < args.size(); i += 4) set(args.subspan(i, 4));
  return kExitOk;
}

// Prints one key and, if recursive, its subtree, parents before children. The caller keeps
// ownership of key, and path serves only for headings and messages.
void listKey(HKEY key, const std::string& path, bool recursive, std::ostream& out) {
  DWORD maxSubKey = 0;
  DWORD maxValueName = 0;
  check(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &maxSubKey, nullptr, nullptr, &maxValueName, nullptr,
                         nullptr, nullptr),
        "cannot read", path);
  if (recursive) out << "[" << path << "]\n";
  std::vector<std::u16string> subkeys;
  // The lengths from RegQueryInfoKeyW leave out the closing zero, hence the extra character. One
  // buffer serves both loops, so it has the size of the longer kind: 12 and 20 give 21.
  std::vector<char16_t> name(std::max(maxSubKey, maxValueName) + 1);
  for (DWORD i = 0;; ++i) {
    // length goes in as the room in the buffer and comes out as the length of the name, so it must
    // be set anew on each turn, or a short name would leave too little room for the next.
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS rc = RegEnumKeyExW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    check(rc, "cannot list", path);
    // The names are collected first because the subkeys are opened only after this key's values
    // are printed; otherwise those values would appear under a child's heading.
    subkeys.emplace_back(name.data(), length);
  }
  if (!recursive) {
    for (const auto& sub : subkeys) out << utf16To8(sub) << "\\\n";
  }
  for (DWORD i = 0;; ++i) {
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS rc = RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    check(rc, "cannot list", path);
    const std::u16string valueName(name.data(), length);
    const Value v = readValue(key, valueName, path);
    // The separator is a backslash and the digit 0 as visible characters, so the strings of a
    // multi_sz stay on one row.
    out << (valueName.empty() ? "(default)" : utf16To8(valueName)) << "\t" << typeName(v.type) << "\t"
        << dataText(v, "\\0") << "\n";
  }
  if (!recursive) return;
  for (const auto& sub : subkeys) {
    UniqueHkey child;
    const std::string childPath = path + "\\" + utf16To8(sub);
    // Each child is opened relative to its parent and closed at the end of its turn, so only the
    // keys on the current branch are open at one time.
    check(RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, child.put()), "cannot open", childPath);
    listKey(child.get(), childPath, true, out);
  }
}

int list(std::span<const std::string> args, std::ostream& out) {
  // The size is tested before args[1] is read, and the check below then refuses a second argument
  // that is not the switch.
  const bool recursive = args.size() == 2 && (args[1] == "-r" || args[1] == "--recursive");
  if (args.empty() || args.size() > 2 || (args.size() == 2 && !recursive)) throw UsageError("list takes a key and -r");
  const sim::RegistryPath path = parsePath(args[0]);
  const UniqueHkey key = openKey(path, KEY_READ);
  listKey(key.get(), display(path), recursive, out);
  return kExitOk;
}

int remove(std::span<const std::string> args) {
  if (args.empty() || args.size() > 2) throw UsageError("delete takes a key and a value name");
  const sim::RegistryPath path = parsePath(args[0]);
  if (args.size() == 2) {
    const UniqueHkey key = openKey(path, KEY_SET_VALUE);
    check(RegDeleteValueW(key.get(), utf8To16(args[1]).c_str()), "cannot delete",
          display(path) + " value '" + args[1] + "'");
    return kExitOk;
  }
  // HKLM alone parses to an empty subKey, which would aim the tree delete at the root itself.
  if (path.subKey.empty()) throw UsageError("a root key cannot be deleted");
  check(RegDeleteTreeW(path.root, utf8To16(path.subKey).c_str()), "cannot delete", display(path));
  return kExitOk;
}

int protect(std::span<const std::string> args, std::ostream& out) {
  // The default also applies when there are no arguments at all, so the next check must test for
  // that before args[0] is read.
  const std::string mode = args.size() == 2 ? args[1] : "on";
  if (args.empty() || args.size() > 2 || (mode != "on" && mode != "off" && mode != "show")) {
    throw UsageError("protect takes a key and on, off or show");
  }
  const sim::RegistryPath path = parsePath(args[0]);
  const UniqueHkey key = openKey(path, KEY_READ);
  if (mode == "show") {
    bool own = false;
    bool effective = false;
    check(sim::registryKeyProtection(key.get(), own, effective), "cannot read", display(path));
    // The key's own mark is tested first: a key that is marked itself and also lies below a marked
    // one shows as plain read-only. The longer text is left for protection that comes only from
    // above.
    out << (own ? "read-only" : effective ? "read-only (from a key above)" : "writable") << "\n";
    return kExitOk;
  }
  check(sim::protectRegistryKey(key.get(), mode == "on"), "cannot change", display(path));
  return kExitOk;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream&) {
  if (args.empty()) throw UsageError("a command is missing");
  const std::string& command = args[0];
  const auto rest = args.subspan(1);
  if (command == "get") return get(rest, out);
  if (command == "set") return set(rest);
  if (command == "set-values") return setValues(rest);
  if (command == "list") return list(rest, out);
  if (command == "delete") return remove(rest);
  if (command == "protect") return protect(rest, out);
  throw UsageError("unknown command '" + command + "'");
}

const CommandGroup kGroup{"reg", "read and write registry keys and values", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::RegCommands
