/*
 * Builds the silent-install INI text from the local registry key and sends it to a private file or
 * the console. runSilentInstallExport() opens the output, finds the install folder and service
 * account, loads the settings and exports them to a tree, asks for passwords unless the account is
 * LocalSystem, then writes the sections in turn. Plain values come straight from the registry and
 * encrypted ones from the exported tree, so the export has to run before any section is written.
 * Typed passwords sit in buffers that wipe themselves, and a temporary output file is removed when
 * the job stops early.
 */
#include "program/frame/silent_export.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <openssl/crypto.h>

#include "constants/defaults.h"
#include "constants/settings_names.h"
#include "platform/common/private_file.h"
#include "base/logging.h"
#include "platform/common/aes256_cipher.h"
#include "settings/store/key_material.h"
#include "settings/store/ptree_source.h"
#include "settings/store/registry_source.h"
#include "settings/store/settings_tree.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/console.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/registry.h"
#include "win/service_control.h"

namespace Velun {

namespace {

constexpr const char* kExportChannel = "---";
// Also the name under which serviceAccount() opens the service, so changing it changes more than
// the printed text.
constexpr const char* kProductName = "Velun";
constexpr const char* kLocalSystem = "LocalSystem";
// Used under HKEY_LOCAL_MACHINE, both for the raw enumeration of a section and for the
// RegistrySource that loads the settings, so the two read the same values.
const std::string kSettingsKey = "SOFTWARE\\Kovarent\\AuditService";
// The sections appear in the file in this order. Keep the count equal to the list: a larger count
// would leave null pointers at the end, and the export loop would turn them into section names.
constexpr std::array<const char*, 13> kExportSections = {"Config", "Network", "AdvObjective", "Objective", "FAM",
                                                         "RAM",    "Log",     "Filter",       "FIM",       "RIM",
                                                         "Remote", "VDQ",     "Certificate"};
// Values of "Config" that belong to this machine alone.
constexpr std::array<const char*, 4> kMachineValues = {"HostIP", "HostGUID", "Clientname", "UpgradePath"};
// A registry value larger than this is not a setting (and would not fit the installer's lines).
constexpr win::DWORD kExportValueLimit = 1 << 20;

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes only the start of b and would run past a
  // shorter one. The casts matter too: tolower() is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A text that, written between the quotes of one line, keeps the line one line: no line break of
// any kind (Python's reader splits at a lone carriage return too) and no NUL. Quotes inside it
// cannot end the line or open a section: the value runs to the line's last quote.
bool isOneLineText(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; }

// A value name that reads back as the same name: one line, no delimiter of the reader, and not
// mistaken for a section, a comment or a continuation.
bool isPlainValueName(std::string_view name) {
  // The empty test comes first because front() and back() below need at least one character. "="
  // and ":" would end the name early, so "a=b" would read back as the name "a".
  if (name.empty() || !isOneLineText(name) || name.find_first_of("=:[]") != std::string::npos) return false;
  const unsigned char first = static_cast<unsigned char>(name.front());
  // A leading blank would read as a continuation of the line before, and a blank at either end
  // would be stripped by the reader, giving a different name.
  return first != ';' && first != '#' && !std::isspace(first) && !std::isspace(static_cast<unsigned char>(name.back()));
}

// clear() alone only resets the length and leaves the characters in memory, so they are
// overwritten first. OPENSSL_cleanse is used because a plain memset before the release may be
// optimised away.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// A typed secret in a fixed buffer, wiped when it goes.
template <std::size_t N>
struct SecretBuffer {
  // Starts as all zeros and has to stay NUL-terminated, since c_str() and the comparison stop at
  // the first NUL. A buffer of N therefore holds at most N - 1 characters.
  std::array<char, N> text{};
  ~SecretBuffer() { clear(); }
  void clear() { OPENSSL_cleanse(text.data(), text.size()); }
  const char* c_str() const { return text.data(); }
  bool operator==(const SecretBuffer& other) const { return std::strcmp(text.data(), other.text.data()) == 0; }
};

// Closes the handle when it goes out of scope; null is allowed and skipped. Do not copy one, as
// both copies would close the same handle.
struct ServiceHandle {
  win::SC_HANDLE handle;
  ~ServiceHandle() {
    if (handle != nullptr) win::CloseServiceHandle(handle);
  }
};

// One registry value of a settings section as the enumeration gives it.
struct SectionValue {
  std::string name;
  win::DWORD type = 0;
  std::vector<unsigned char> data;
  std::string text() const {
    const auto* begin = reinterpret_cast<const char*>(data.data());
    // Registry text may be stored with or without its terminating NUL, so the search is bounded by
    // the data size: the bytes "ab\0" and "ab" both give "ab".
    return std::string(begin, std::find(begin, begin + data.size(), '\0'));
  }
};

// Calls visit for every value of the section's key, in the key's order; false when the key could
// not be opened or described.
bool forEachSectionValue(const std::string& section, const std::function<void(const SectionValue&)>& visit) {
  const std::string path = kSettingsKey + "\\" + section;
  win::UniqueHkey key;
  if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.put()) != win::ERROR_SUCCESS) {
    return false;
  }
  // These lengths only size the first buffers. The key is not locked, so a longer value can still
  // turn up while the loop runs.
  win::DWORD longestName = 0;
  win::DWORD longestValue = 0;
  if (win::RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName,
                            &longestValue, nullptr, nullptr) != win::ERROR_SUCCESS) {
    return false;
  }
  // The longest name is reported without its terminating NUL, while RegEnumValueA needs room for
  // it, hence the extra one. The extra data byte also keeps the buffer from being empty.
  std::vector<char> name(longestName + 1);
  std::vector<unsigned char> data(longestValue + 1);
  for (win::DWORD index = 0;; ++index) {
    SectionValue value;
    // Both lengths go in as capacities and come back as the sizes used, so they are set again on
    // each pass.
    win::DWORD nameLength = static_cast<win::DWORD>(name.size());
    win::DWORD size = static_cast<win::DWORD>(data.size());
    const win::LSTATUS status =
        win::RegEnumValueA(key.get(), index, name.data(), &nameLength, nullptr, &value.type, data.data(), &size);
    if (status == win::ERROR_MORE_DATA && name.size() < kExportValueLimit && data.size() < kExportValueLimit) {
      // The key changed since it was described, or its text takes more bytes here than there.
      name.resize(std::max<std::size_t>(name.size() * 2, 256));
      // Growth at least doubles and also covers the size just reported: with 10 bytes held and 600
      // needed, the largest of 20, 601 and 256 gives 601.
      data.resize(std::max<std::size_t>({data.size() * 2, std::size_t{size} + 1, 256}));
      // Cancels the loop's increment so that the same value is read again. At index 0 the unsigned
      // counter wraps round and the increment brings it back to 0.
      --index;
      continue;
    }
    if (status == win::ERROR_NO_MORE_ITEMS) break;
    if (status != win::ERROR_SUCCESS) {
      VELUN_LOG(kExportChannel, error) << "RegToSilentInstall: the values of [" << section
                                       << "] could not all be read: error " << status;
      // The values visited so far are kept and the function still returns true; false is kept for
      // a key that could not be opened or described.
      break;
    }
    value.name.assign(name.data(), std::min<std::size_t>(nameLength, name.size()));
    value.data.assign(data.begin(), data.begin() + std::min<std::size_t>(size, data.size()));
    visit(value);
  }
  return true;
}

bool isAgentKey(const std::string& section, const std::string& name) {
  return section == SECTION_CONFIG && equalsNoCase(name, KEY_AGENT_KEY);
}

// The exported settings' text for an encrypted value; the registry text (logged) on a tree error.
std::string exportedSecret(const SettingsPTreeSource& exported, const std::string& section, const SectionValue& value) {
  try {
    // get() throws when the path is missing or the text cannot be converted. Both exception types
    // derive from ptree_error, so the handler for that base type has to stay last.
    return exported.tree().get<std::string>(settingsPath(section + "." + value.name));
  } catch (const boost::property_tree::ptree_bad_path& e) {
    VELUN_LOG(kExportChannel, error) << "RegToSilentInstall: Key doesn't exist: " << e.what();
  } catch (const boost::property_tree::ptree_bad_data& e) {
    VELUN_LOG(kExportChannel, error) << "RegToSilentInstall: Key invalid: " << e.what();
  } catch (const boost::property_tree::ptree_error& e) {
    VELUN_LOG(kExportChannel, error) << "RegToSilentInstall: Key not found: " << e.what();
  }
  return value.text();
}

// The line of one value; empty when the value is left out (each reason logged).
std::string sectionLine(const std::string& section, const SectionValue& value, const SettingsPTreeSource& exported,
                        const Settings& settings) {
  const bool config = section == SECTION_CONFIG;
  // Other types, such as REG_EXPAND_SZ, REG_MULTI_SZ and REG_BINARY, have no form in the file.
  if (value.type != win::REG_SZ && value.type != win::REG_DWORD) {
    VELUN_LOG(kExportChannel, info) << "RegToSilentInstall: [" << section << "] " << value.name
                                    << " left out: values of type " << value.type << " are not exported";
    return {};
  }
  if (!isPlainValueName(value.name)) {
    VELUN_LOG(kExportChannel, warning) << "RegToSilentInstall: [" << section << "] " << value.name
                                       << " left out: the name cannot stand in the file as it is";
    return {};
  }
  if (value.type == win::REG_DWORD) {
    // The size is checked before the copy because the stored type does not guarantee four bytes; a
    // shorter value would make memcpy read past the data.
    if (value.data.size() != sizeof(win::DWORD)) {
      VELUN_LOG(kExportChannel, warning) << "RegToSilentInstall: [" << section << "] " << value.name
                                         << " left out: a number of " << value.data.size() << " bytes";
      return {};
    }
    win::DWORD number = 0;
    std::memcpy(&number, value.data.data(), sizeof(number));
    // The file describes an agent still to be installed, so this flag is written as 0 whatever the
    // registry holds.
    if (config && equalsNoCase(value.name, "Installed")) number = 0;
    // Numbers are written bare and texts in quotes: a DWORD of 5 named Level gives Level=5, while
    // the text "high" gives Level="high".
    return value.name + "=" + std::to_string(number) + "\n";
  }
  if (config && std::any_of(kMachineValues.begin(), kMachineValues.end(),
                            [&value](const char* name) { return equalsNoCase(value.name, name); })) {
    return {};
  }
  std::string text = settings.isEncryptedKey(section, value.name) ? exportedSecret(exported, section, value) : value.text();
  if (section == "AdvObjective") {
    // Objective texts are written over several lines; the installer takes them as one.
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }), text.end());
  }
  if (!isOneLineText(text)) {
    VELUN_LOG(kExportChannel, warning) << "RegToSilentInstall: [" << section << "] " << value.name
                                       << " left out: its text holds a line break";
    return {};
  }
  return value.name + "=\"" + text + "\"\n";
}

std::string hexToBytes(const std::string& hex) {
  std::string bytes;
  // Takes two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. A single digit left at
  // the end is ignored, and std::stoi throws if a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Falls back to the default folder, with a warning, when the record cannot be opened, the value
// cannot be read or is not text, or the text would break its line.
std::string installFolder() {
  const std::string fallback(DEFAULT_INSTALL_FOLDER);
  const InstallLocation location = readInstallLocation();
  if (!location.recordOpened) {
    VELUN_LOG(kExportChannel, warning) << "Unable to query the Install Location, defaulting to \"" << fallback << "\"";
    return fallback;
  }
  if (location.status != win::ERROR_SUCCESS || (location.type != win::REG_SZ && location.type != win::REG_EXPAND_SZ)) {
    VELUN_LOG(kExportChannel, warning) << "Unable to read the Install Location (error " << location.status << ", type "
                                       << location.type << "), defaulting to \"" << fallback << "\"";
    return fallback;
  }
  // A double quote is refused here as well because the folder is written between quotes in the Dir
  // line.
  if (!isOneLineText(location.text) || location.text.find('"') != std::string::npos) {
    VELUN_LOG(kExportChannel, warning) << "The Install Location cannot stand in the file, defaulting to \"" << fallback
                                       << "\"";
    return fallback;
  }
  return location.text;
}

// Each failure returns LocalSystem, and the caller then asks for no passwords and writes an empty
// one. A service that cannot be queried therefore still gives a complete file.
std::string serviceAccount() {
  // Reading a service's configuration needs no more than a connection to the manager.
  const ServiceHandle manager{win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT)};
  if (manager.handle == nullptr) {
    VELUN_LOG(kExportChannel, error) << "Unable to connect to Service Manager";
    return kLocalSystem;
  }
  const ServiceHandle service{win::OpenServiceA(manager.handle, kProductName, win::SERVICE_QUERY_CONFIG)};
  if (service.handle == nullptr) {
    VELUN_LOG(kExportChannel, error) << "Unable to connect to Service: " << kProductName;
    return kLocalSystem;
  }
  // QueryServiceConfigA fills in a structure with pointers, so the memory is made of 64-bit words
  // to be aligned for it. 8192 bytes is the largest size the call accepts. The strings lie in this
  // same buffer, which is why the account is copied out before returning.
  std::vector<std::uint64_t> buffer(8192 / sizeof(std::uint64_t));
  auto* config = reinterpret_cast<win::LPQUERY_SERVICE_CONFIGA>(buffer.data());
  win::DWORD needed = 0;
  if (!win::QueryServiceConfigA(service.handle, config, 8192, &needed)) {
    VELUN_LOG(kExportChannel, error) << "Unable to query the service parameter: Code=" << win::GetLastError();
    return kLocalSystem;
  }
  if (config->lpServiceStartName == nullptr || config->lpServiceStartName[0] == '\0') return kLocalSystem;
  std::string account(config->lpServiceStartName, strnlen(config->lpServiceStartName, 511));
  if (!isOneLineText(account) || account.find('"') != std::string::npos) {
    VELUN_LOG(kExportChannel, error) << "The service account cannot stand in the file; LocalSystem is written";
    return kLocalSystem;
  }
  return account;
}

// Drops the line end (and NULs) the console left at the end of an entry.
template <std::size_t N>
void trimEntry(SecretBuffer<N>& entry) {
  // Works backwards from the first NUL, so "abc\r\n" loses both characters and becomes "abc".
  // Blanks are kept, as they may belong to the password.
  std::size_t length = strnlen(entry.text.data(), N);
  while (length > 0 && (entry.text[length - 1] == '\r' || entry.text[length - 1] == '\n')) entry.text[--length] = '\0';
}

// Asks for a secret twice until both entries agree; false when the input ends first.
template <std::size_t N>
bool askTwice(SilentExportConsole& console, const std::string& prompt, SecretBuffer<N>& entry, bool allowEmpty) {
  SecretBuffer<N> again;
  // There is no limit on attempts: the loop ends with two matching entries that are allowed, or
  // with the end of the input.
  for (;;) {
    console.out() << prompt << std::flush;
    if (!console.readLine(entry.text.data(), N)) return false;
    console.out() << "\n\nPlease re-enter the password: " << std::flush;
    if (!console.readLine(again.text.data(), N)) return false;
    trimEntry(entry);
    trimEntry(again);
    if (entry == again && (allowEmpty || entry.text[0] != '\0')) return true;
    // Equal entries get this far only when both are empty and an empty password is not allowed, so
    // the comparison is enough to choose the message.
    console.out() << (entry == again ? "\n\n### ERROR: The password may not be empty, please try again. ###\n"
                                     : "\n\n### ERROR: Passwords did not match, please try again. ###\n");
    // Both buffers are wiped before the next try, so a shorter entry does not leave the tail of a
    // longer one behind it.
    entry.clear();
    again.clear();
  }
}

// Where the file goes: a private temporary file renamed over the name at the end, so that the
// file is never readable by others, not even while it is written, and a link planted at the
// name is replaced rather than followed.
class ExportOutput {
 public:
  explicit ExportOutput(const std::string& name) {
    // Without a name the descriptor stays empty and toFile() is false, which sends the text to the
    // console. A temporary file that cannot be created ends the same way, after a logged error.
    if (name.empty()) return;
    target_ = win::toNativePath(name);
    descriptor_ = createPrivateTemporary(target_, temporary_);
    if (!descriptor_) {
      VELUN_LOG(kExportChannel, error) << "Failed to open output file, results will be printed to screen instead.\n";
    }
  }
  ~ExportOutput() {
    // Reached with an open descriptor when the job returns before finish(), for example when the
    // settings cannot be read; the unfinished temporary file is then removed.
    if (descriptor_) {
      descriptor_.close();
      std::error_code ignored;
      std::filesystem::remove(temporary_, ignored);
    }
  }
  bool toFile() const { return static_cast<bool>(descriptor_); }
  // Writes the whole text and puts the file in place; false (logged) when that fails.
  bool finish(const std::string& text) {
    std::size_t written = 0;
    // The file is closed before the rename, and a failed close counts as a failed write, so an
    // incomplete text does not replace an existing file.
    const bool complete = descriptor_.writeAll(text, written) && descriptor_.close();
    std::error_code error;
    if (complete) std::filesystem::rename(temporary_, target_, error);
    if (!complete || error) {
      VELUN_LOG(kExportChannel, error) << "The silent-install file " << target_.string() << " could not be written: "
                                       << (error ? error.message() : std::strerror(errno));
      std::error_code ignored;
      std::filesystem::remove(temporary_, ignored);
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  FileDescriptor descriptor_;
};

// The name may be joined to the switch or follow it: "-xout.ini" and "-x out.ini" both give
// "out.ini". A following argument that starts with "-" is taken as another switch and leaves the
// name empty.
std::string outputName(int argc, char** argv, int switchIndex) {
  const char* argument = argv[switchIndex];
  std::string name;
  if (std::strlen(argument) > 2) {
    name = argument + 2;
  } else if (switchIndex + 1 < argc && argv[switchIndex + 1][0] != '-') {
    name = argv[switchIndex + 1];
  }
  if (name.size() > 511) name.resize(511);
  return name;
}

// Ties the echo to a scope, so it comes back on the early returns too when the input ends during a
// prompt. The console is held by reference and has to outlive this object.
class ConsoleEchoOff {
 public:
  explicit ConsoleEchoOff(SilentExportConsole& console) : console_(console) { console_.echo(false); }
  ~ConsoleEchoOff() { console_.echo(true); }

 private:
  SilentExportConsole& console_;
};

class StandardConsole : public SilentExportConsole {
 public:
  std::ostream& out() override { return std::cout; }
  bool readLine(char* buffer, std::size_t size) override {
    if (size == 0 || std::fgets(buffer, static_cast<int>(size), stdin) == nullptr) return false;
    const std::size_t length = std::strlen(buffer);
    // fgets keeps the newline if it fitted, so a last character other than a newline means the
    // line was cut or the input ended. Without the drain, the rest would be taken as the repeated
    // password.
    if (length > 0 && buffer[length - 1] != '\n') {
      // A longer line: its rest is not a second entry.
      for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
      }
    }
    return true;
  }
  void echo(bool on) override {
    const win::HANDLE input = win::GetStdHandle(win::STD_INPUT_HANDLE);
    win::DWORD mode = 0;
    // This fails when the input is not a console, for instance when it is redirected; there is
    // then no echo to switch.
    if (!win::GetConsoleMode(input, &mode)) return;
    // The mode is remembered when the echo goes off and put back when it comes on, so echo(false)
    // has to come before echo(true).
    if (!on) saved_ = mode;
    win::SetConsoleMode(input, on ? saved_ | win::ENABLE_ECHO_INPUT : mode & ~win::ENABLE_ECHO_INPUT);
  }

 private:
  win::DWORD saved_ = 0;
};

}  // namespace

std::unique_ptr<SilentExportConsole> makeStandardConsole() { return std::make_unique<StandardConsole>(); }

bool writeSilentInstallSection(const std::string& section, std::ostream& out, SettingsPTreeSource& exported,
                               const Settings& settings) {
  std::vector<std::string> lines;
  bool agentKeyWritten = false;
  const bool read = forEachSectionValue(section, [&](const SectionValue& value) {
    std::string line = sectionLine(section, value, exported, settings);
    if (line.empty()) return;
    // Set only after the line proved non-empty: an agent key that was left out still counts as
    // missing and is added below.
    agentKeyWritten = agentKeyWritten || isAgentKey(section, value.name);
    lines.push_back(std::move(line));
  });
  // The exported secrets are encrypted under the exported agent key, which the registry need not
  // hold yet (an agent that never saved): without it the installer could not read them.
  if (section == SECTION_CONFIG && !agentKeyWritten) {
    // The empty default keeps a missing key from throwing; no line is added then.
    std::string key = exported.tree().get<std::string>(settingsPath(makeSettingsPath(SECTION_CONFIG, KEY_AGENT_KEY)), "");
    if (!key.empty()) lines.push_back(KEY_AGENT_KEY + "=\"" + key + "\"\n");
    wipe(key);
  }
  // An unreadable "Config" key still gives a block when the exported tree supplied the agent key.
  // Otherwise nothing is written, not even the heading.
  if (!read && lines.empty()) return false;
  // Registry order is not fixed, so sorting makes the output repeatable. The comparison is by
  // bytes, which puts capitals before small letters.
  std::sort(lines.begin(), lines.end());
  out << "[" << section << "]\n";
  for (const std::string& line : lines) out << line;
  return true;
}

bool runSilentInstallExport(int argc, char** argv, int switchIndex, SilentExportConsole& console) {
  // Opened before any question is asked, so the operator learns early that the text will go to the
  // screen. Each return below that skips finish() leaves the clean-up to the destructor.
  ExportOutput output(outputName(argc, argv, switchIndex));
  VELUN_LOG(kExportChannel, info) << "\nWelcome to the " << kProductName << " for Windows Silent Install support";
  const std::string folder = installFolder();
  const std::string account = serviceAccount();

  WindowsAgentConfiguration settings;
  RegistrySource local(kSettingsKey, 1);
  settings.addSource(4, &local, "LR", 0);
  if (!settings.load()) {
    VELUN_LOG(kExportChannel, error) << "The settings could not be read: the silent-install file is not written";
    return false;
  }
  SettingsPTreeSource exported;
  if (!settings.exportTo(exported)) {
    VELUN_LOG(kExportChannel, warning) << "The settings could not be exported: secrets keep their stored form";
  }

  const bool needsEncryptionPassword = account != kLocalSystem;
  // Declared outside the prompt block because it is needed again at the end to make the
  // installation key; the service password is gone when its block ends.
  SecretBuffer<256> encryptionPassword;
  // Stays empty for LocalSystem, which gives the line Password="".
  std::string servicePasswordEncrypted;
  const std::string associatedData = settings.getKeyMaterial(KeyMaterial::AssociatedData);
  const std::string exportConstant = settings.getKeyMaterial(KeyMaterial::SilentExportKey);
  const std::string defaultIv = settings.getKeyMaterial(KeyMaterial::DefaultIV);
  if (needsEncryptionPassword) {
    {
      ConsoleEchoOff quiet(console);
      if (!askTwice(console, "\n\nPlease enter the Encryption Password for sensitive information: ",
                    encryptionPassword, false)) {
        VELUN_LOG(kExportChannel, error) << "The input ended before the passwords were given: nothing is exported";
        return false;
      }
      console.out() << "\n\n";
      SecretBuffer<512> servicePassword;
      // An empty entry is accepted here, since some accounts, such as NT AUTHORITY\NetworkService,
      // have no password.
      if (!askTwice(console, "\n\nPlease enter the Service Account password for " + account + ": ", servicePassword, true)) {
        VELUN_LOG(kExportChannel, error) << "The input ended before the passwords were given: nothing is exported";
        return false;
      }
      // The installer's form: the service key made from the encryption password, the default IV.
      std::string typed = encryptionPassword.c_str();
      // 32 bytes is the key length of AES-256. The installer has to derive the same key, so the
      // length and the constant cannot be changed on this side alone.
      std::string serviceKey = AES256DeriveKey(typed, 32, exportConstant);
      wipe(typed);
      std::string serviceTyped = servicePassword.c_str();
      servicePasswordEncrypted = AES256EncryptString(serviceTyped, serviceKey, defaultIv, associatedData);
      wipe(serviceTyped);
      wipe(serviceKey);
    }
    console.out() << "\n";
  }
  console.out() << "\n\n";

  std::ostringstream text;
  text << "[Setup]\nLang=default\nGroup=Kovarent\nNoIcons=0\nDir=\"" << folder << "\"\nVersion=" << settings.getVersion()
       << "\n\n[Service]\nAccount=\"" << account << "\"\nPassword=\"" << servicePasswordEncrypted << "\"\n";
  for (const char* section : kExportSections) {
    text << "\n";
    // The result is not needed: a section without a readable key adds nothing but the blank line
    // before it, and the export goes on.
    writeSilentInstallSection(section, text, exported, settings);
  }
  if (output.toFile()) {
    // Returns before the installation key is printed, so the operator does not get a key for a
    // file that was not put in place.
    if (!output.finish(text.str())) return false;
  } else {
    console.out() << text.str() << std::flush;
  }

  if (needsEncryptionPassword) {
    // Here the encryption password is itself encrypted, under a key derived from the settings' key
    // material rather than from anything typed. That lets the installer get the password back from
    // the printed text and then derive the service key.
    std::string installationKey = AES256DeriveKey(
        hexToBytes(settings.getKeyMaterial(KeyMaterial::SilentInstallationKey)), 32, exportConstant);
    std::string typed = encryptionPassword.c_str();
    const std::string printed = AES256EncryptString(typed, installationKey, defaultIv, associatedData);
    wipe(typed);
    wipe(installationKey);
    console.out() << "\n\nYour Installation Key is: " << printed << "\n" << std::flush;
  }
  VELUN_LOG(kExportChannel, info) << "Export complete.";
  return true;
}

}  // namespace Velun
