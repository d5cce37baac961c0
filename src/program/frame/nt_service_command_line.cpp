// The command line: the program is both the service and its own maintenance tool. Switches that
// prepare the run ("-c", "-d") let the walk go on; a job runs once and ends the process, with a
// non-zero exit code when it failed.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/property_tree/ptree.hpp>

#include "build_info.h"
#include "events/rendering/debug_output.h"
#include "platform/common/private_file.h"
#include "base/logging.h"
#include "program/frame/audit_repair.h"
#include "program/frame/nt_service.h"
#include "settings/agent/agent_json_config_formatter.h"
#include "settings/agent/agent_settings.h"
#include "settings/store/buffer_source.h"
#include "settings/store/settings_source.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/handle.h"
#include "win/service_control.h"
#include "win/synch.h"

namespace {

// The longest output file name "-j" takes.
constexpr std::size_t kCommandLineFileNameMax = 511;

// Only the argument is lowered, so the option must be passed in lower case: "-V" matches the
// option "-v", but an option written "-V" would match nothing.
bool commandLineEqualsIgnoreCase(std::string_view argument, std::string_view option) {
  if (argument.size() != option.size()) return false;
  for (std::size_t i = 0; i < option.size(); ++i) {
    // The cast matters: std::tolower is undefined for a negative value, which a plain char holds
    // for non-ASCII bytes where char is signed.
    if (std::tolower(static_cast<unsigned char>(argument[i])) != option[i]) return false;
  }
  return true;
}

// The size test comes first so that a short argument fails here; the cut then has exactly the
// option's length, and "-D5" matches "-d" on its first two characters.
bool commandLineBeginsIgnoreCase(std::string_view argument, std::string_view option) {
  return argument.size() >= option.size() && commandLineEqualsIgnoreCase(argument.substr(0, option.size()), option);
}

bool commandLineBegins(std::string_view argument, std::string_view option) { return argument.starts_with(option); }

// Whether the agent runs now, as the service or in a console: its cache files are live then.
bool agentRunning(const char* serviceName) {
  // Only the rights to connect and to query status are asked for. If the manager or the service
  // cannot be opened, the answer rests on the mutex below.
  win::UniqueServiceHandle manager(win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT));
  if (manager) {
    win::UniqueServiceHandle service(win::OpenServiceA(manager.get(), serviceName, win::SERVICE_QUERY_STATUS));
    win::SERVICE_STATUS status{};
    // Every state but stopped counts as running, the pending and paused ones included, since the
    // process may still hold its cache files then.
    if (service && win::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != win::SERVICE_STOPPED) {
      return true;
    }
  }
  // An agent in a console is unknown to the service manager, so the mutex is what reveals it. It
  // is opened, not created: creating it here would make this job look like a running agent.
  const win::UniqueHandle instance(win::OpenMutexA(win::SYNCHRONIZE, win::FALSE, CNTService::INSTANCE_MUTEX_NAME));
  return static_cast<bool>(instance);
}

// Deletes the agent's own cache files in the directory: regular files named prefix...".cache".
// Anything else there (another program's files, links, folders) stays.
void deleteAgentCacheFiles(const std::string& directory, const std::string& prefix) {
  namespace fs = std::filesystem;
  // Walks this one folder without descending. The throwing forms are used, so a missing folder or
  // a failed removal ends the walk and reaches the catch in runCacheDeletionJob; files removed
  // before that stay removed.
  for (const fs::directory_entry& entry : fs::directory_iterator(win::toNativePath(directory))) {
    const std::string name = entry.path().filename().string();
    // is_regular_file follows links, so a link to a regular file would pass it; the second test is
    // what keeps links out.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    // Both ends must match: with the prefix "X_", "X_a.cache" goes, while "X_a.cache.bak"
    // (extension ".bak") and "Y_a.cache" stay.
    if (!name.starts_with(prefix) || entry.path().extension() != ".cache") continue;
    VELUN_LOG("---", info) << "Deleting disk cache file " << name;
    fs::remove(entry.path());
  }
}

// The settings as the export writes them, without any secret: a configuration document is
// handed around, and what decrypts or signs in for the agent does not belong in it.
class SecretFreeSource : public Velun::SettingsSource {
 public:
  // Both arguments are kept as references, so they must outlive this object.
  SecretFreeSource(const Velun::Settings& settings, Velun::SettingsSource& destination)
      : settings_(settings), destination_(destination) {}
  bool exists() override { return true; }
  bool read(boost::property_tree::ptree&, int) override { return false; }
  // Filters a copy, leaving the caller's tree as it was, and passes the rest on to the
  // destination. The tree is read as sections holding keys; a key is dropped when the settings
  // class it as encrypted or as secret.
  bool write(const boost::property_tree::ptree& tree) override {
    boost::property_tree::ptree kept = tree;
    for (auto& [section, keys] : kept) {
      for (auto it = keys.begin(); it != keys.end();) {
        const bool secret = settings_.isEncryptedKey(section, it->first) || settings_.isSecretKey(section, it->first);
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns and has
        // no step of its own in its header.
        it = secret ? keys.erase(it) : std::next(it);
      }
    }
    return destination_.write(kept);
  }
  std::string describe() const override { return "SecretFreeSource"; }

 private:
  const Velun::Settings& settings_;
  Velun::SettingsSource& destination_;
};

}  // namespace

// Walks the arguments left to right and stops at the first job, so what prepares a run must stand
// before it: "-c -v" sets the console flag, prints the version and answers 1, and anything after
// "-v" is not looked at. Falling off the end answers 0.
int CNTService::HandleCommandLine(int argc, char** argv) {
  if (argc < 2 || argv == nullptr) return 0;
  for (int i = 1; i < argc; ++i) {
    // A null entry becomes an empty argument, which matches no switch and ends in runJob as an
    // unrecognised option.
    const std::string_view argument = argv[i] == nullptr ? std::string_view() : std::string_view(argv[i]);
    if (commandLineEqualsIgnoreCase(argument, "-v")) {
      std::printf("%s Version %s-%s\n", serviceName_, getSettings().getVersion().c_str(), Velun::build::kBuildId);
      std::printf("The service is %s installed\n", QueryInstalled() ? "currently" : "not");
      std::fflush(stdout);
      return 1;
    }
    // Compared exactly, unlike its neighbours: "-C" is not taken here and ends as an unrecognised
    // option.
    if (argument == "-c") {
      setConsole(true);
      continue;
    }
    if (commandLineEqualsIgnoreCase(argument, "-i")) {
      runInstallJob();
      return 1;
    }
    if (commandLineEqualsIgnoreCase(argument, "-u")) {
      runRemoveJob();
      return 1;
    }
    if (commandLineBeginsIgnoreCase(argument, "-d")) {
      std::string levels;
      if (argument.size() > 2) {
        levels = std::string(argument.substr(2));
      } else if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') {
        // Advancing the index consumes the value; otherwise the next turn would treat it as a
        // switch.
        levels = argv[++i];
      } else {
        std::printf("ERROR: The debug option (-d) requires and argument\n");
        std::fflush(stdout);
        setExitCode(win::ERROR_INVALID_PARAMETER);
        return 1;
      }
      setLogLevels(levels);
      if (!Velun::setLoggingLevels(levels)) {
        setExitCode(win::ERROR_INVALID_PARAMETER);
        return 1;
      }
      Velun::debugOutputEnabled = true;
      continue;
    }
    runJob(argc, argv, i);
    return 1;
  }
  return 0;
}

// "-x" and "-j" match by prefix and in lower case only, leaving the rest of the argument to the
// job: the export accepts a joined file name, while "-j" turns it down itself. "-s" and "-r" must
// match whole, in either case.
void CNTService::runJob(int argc, char** argv, int index) {
  const std::string_view argument = argv[index] == nullptr ? std::string_view() : std::string_view(argv[index]);
  bool done = true;
  if (commandLineBegins(argument, "-e")) {
    done = runCacheDeletionJob();
  } else if (commandLineEqualsIgnoreCase(argument, "-s") || commandLineEqualsIgnoreCase(argument, "-r")) {
    done = RepairWindowsSacls(Velun::systemWindowsFolder(), commandLineEqualsIgnoreCase(argument, "-s") ? 1 : 0);
  } else if (commandLineBegins(argument, "-x")) {
    done = ExportSilentInstall(argc, argv, index);
  } else if (commandLineBegins(argument, "-j")) {
    done = runSettingsExportJob(argc, argv, index);
  } else {
    std::printf("ERROR: Unrecognised option '%s'\n", std::string(argument).c_str());
    std::fflush(stdout);
    setExitCode(win::ERROR_INVALID_PARAMETER);
    return;
  }
  std::fflush(stdout);
  // A job that recorded its own code keeps it, such as ERROR_SERVICE_ALREADY_RUNNING from the
  // cache deletion; any other failure gets this general code so that the process does not end with
  // 0.
  if (!done && status().dwWin32ExitCode == 0) setExitCode(win::ERROR_SERVICE_SPECIFIC_ERROR, 1);
}

void CNTService::runInstallJob() {
  if (QueryInstalled()) {
    std::printf("%s is already installed\n", serviceName_);
    setExitCode(win::ERROR_SERVICE_EXISTS);
  } else if (InstallService()) {
    std::printf("%s installed\n", serviceName_);
  } else {
    // Read before printing, because the output calls may change the thread's last error.
    const win::DWORD error = win::GetLastError();
    std::printf("%s failed to install. Error %d\n", serviceName_, static_cast<int>(error));
    // An error of 0 would make the failed job look successful, so a non-zero code replaces it.
    setExitCode(error == 0 ? win::ERROR_SERVICE_SPECIFIC_ERROR : error);
  }
  std::fflush(stdout);
}

void CNTService::runRemoveJob() {
  if (!QueryInstalled()) {
    std::printf("%s is not installed\n", serviceName_);
    setExitCode(win::ERROR_SERVICE_DOES_NOT_EXIST);
  } else if (RemoveService()) {
    std::printf("%s removed.\n", serviceName_);
  } else {
    const win::DWORD error = win::GetLastError();
    std::printf("Could not remove %s. Error %d\n", serviceName_, static_cast<int>(error));
    setExitCode(error == 0 ? win::ERROR_SERVICE_SPECIFIC_ERROR : error);
  }
  std::fflush(stdout);
}

bool CNTService::runCacheDeletionJob() {
  Velun::AgentSettings& settings = getSettings();
  try {
    settings.load();
    std::printf("Welcome to disk cache file deletion for %s\n", settings.getVersion().c_str());
    std::fflush(stdout);
    // The running agent reads and rewrites these files: deleting them under it loses events.
    if (agentRunning(serviceName_)) {
      std::printf("The agent is running: stop it before deleting its disk cache files\n");
      setExitCode(win::ERROR_SERVICE_ALREADY_RUNNING);
      return false;
    }
    const std::string directory = settings.getString("Config", "CachePath");
    // With no cache path configured there is nothing to delete, and the job still succeeds.
    if (!directory.empty()) deleteAgentCacheFiles(directory, settings.getOSName() + "_");
    return true;
  } catch (const std::exception& e) {
    VELUN_LOG("---", error) << "Disk cache deletion failed: " << e.what();
    std::printf("Cannot delete .cache file(s) on Config\\CachePath\n");
    return false;
  }
}

bool CNTService::runSettingsExportJob(int argc, char** argv, int index) {
  // The switch must come first with exactly one argument after it, which also guarantees that
  // argv[index + 1] exists below. "-c -j file" has an argc of 4 and is refused.
  if (argc != 3 || index != 1) {
    VELUN_LOG("---", error) << "Invalid number of arguments.";
    setExitCode(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (std::strlen(argv[index]) != 2) {
    VELUN_LOG("---", error) << "Unrecognised option.";
    setExitCode(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  // The document is written beside its name, for the owner alone, and put in place when whole:
  // it is never readable by others, and a link planted at the name is replaced, not followed.
  const std::filesystem::path target = win::toNativePath(std::string(argv[index + 1]).substr(0, kCommandLineFileNameMax));
  std::filesystem::path temporary;
  // Fills in the temporary path as well as opening the file. Without a file the job carries on and
  // prints the document.
  Velun::FileDescriptor file = Velun::createPrivateTemporary(target, temporary);
  if (!file) {
    VELUN_LOG("---", error) << "Failed to open output file, results will be printed to screen instead.";
  }
  bool written = false;
  try {
    Velun::AgentSettings& settings = getSettings();
    if (!settings.load()) throw std::runtime_error("the settings could not be loaded");
    Velun::AgentJSONConfigFormatter formatter(settings);
    Velun::BufferSource buffer(formatter);
    // The export passes through this filter into the buffer, whose formatter makes the text.
    // Output starts only once the text is complete, so a failed load or export writes no partial
    // document.
    SecretFreeSource secretFree(settings, buffer);
    if (!settings.exportTo(secretFree)) throw std::runtime_error("the settings could not be exported");
    const std::string text = buffer.str();
    if (file) {
      std::size_t count = 0;
      // Closing is part of the success test and comes before the rename, so only a completely
      // written and closed file takes the target's name.
      written = file.writeAll(text, count) && file.close();
      std::error_code error;
      if (written) std::filesystem::rename(temporary, target, error);
      if (!written || error) throw std::runtime_error(error ? error.message() : std::strerror(errno));
    } else {
      written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
      std::fflush(stdout);
      if (!written) throw std::runtime_error("the standard output refused the document");
    }
  } catch (const std::exception& e) {
    // The rename can fail after the write has set this to true; clearing it makes the temporary
    // file go and the job report failure.
    written = false;
    VELUN_LOG("---", error) << "Agent settings configuration export failed: " << e.what();
  }
  if (!written && !temporary.empty()) {
    // The error code form keeps a failed clean-up from throwing out of the job.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  if (written) VELUN_LOG("---", info) << "Agent settings configuration export complete.";
  return written;
}
