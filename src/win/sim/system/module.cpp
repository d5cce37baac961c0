#include "win/module.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "win/error.h"
#include "win/file_system.h"
#include "win/message.h"
#include "win/sim/host/faults.h"
#include "win/sim/eventlog/message_store.h"
#include "win/sim/system/module_exports.h"
#include "win/sim/system/module_table.h"
#include "win/sim/host/text.h"

namespace win {

// A loaded module of this process.
struct ModuleObject {
  enum class Kind { Program, Library, Data };
  Kind kind = Kind::Data;
  std::string path;
  std::string key;       // messages::moduleKey(path)
  std::string fileName;  // lower case, for the fault targets and the library table
  std::span<const sim::Export> exports;
  unsigned references = 0;
  std::shared_ptr<const sim::messages::Module> table;  // loaded on first use
  std::uint64_t tableGeneration = 0;
};

namespace {

// The agent's install folder on the host's drive C: (the host makes it with its other folders).
constexpr const char* kProgramFolder = "C:\\Program Files\\Velun\\";

// The running program's file, and where its host has it installed: in the host's program folder,
// so that what the agent keeps beside its program (the disk cache, the heartbeat file) lies on the
// host it serves, never in a build folder that every host would share. Empty when the host has no
// folder for it: the program is then seen where it lies (through drive Z:).
struct ProgramFile {
  std::filesystem::path real;
  std::filesystem::path installed;
};

const ProgramFile& programFile() {
  static const ProgramFile file = [] {
    ProgramFile found;
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return found;
    found.real = std::string(buf.data(), static_cast<std::size_t>(n));
    try {
      const std::filesystem::path folder = toNativePath(kProgramFolder);
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      if (!error) found.installed = folder / found.real.filename();
    } catch (const std::exception&) {
      // No host root to hold the folder.
    }
    return found;
  }();
  return file;
}

std::string currentProgramPath() {
  const ProgramFile& file = programFile();
  if (file.real.empty()) return {};
  return file.installed.empty() ? toWindowsPath(file.real) : kProgramFolder + file.real.filename().string();
}

// Puts a link to the program's file where the host has it installed, from which the host's service
// manager starts the service installed with that path; once, when a program first asks for its
// path. Something other than a link standing there (a program the host was given) is kept. A link
// to another file (another build run on this host before) is replaced in one rename, so that a
// service starting meanwhile finds either.
void linkInstalledProgram() {
  static std::once_flag once;
  std::call_once(once, [] {
    const ProgramFile& file = programFile();
    if (file.installed.empty()) return;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file.installed, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_symlink(status)) return;
    if (std::filesystem::is_symlink(status) && std::filesystem::read_symlink(file.installed, error) == file.real) return;
    std::filesystem::path temporary = file.installed;
    temporary += "." + std::to_string(::getpid()) + ".link";
    std::filesystem::remove(temporary, error);
    std::filesystem::create_symlink(file.real, temporary, error);
    if (!error) std::filesystem::rename(temporary, file.installed, error);
    if (error) std::filesystem::remove(temporary, error);
  });
}

std::string moduleLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string moduleFileNameOf(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  return moduleLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The entries a ProgramMessageTable declared; empty when the program declares none.
std::span<const MESSAGE_TABLE_ENTRY>& declaredMessageTable() {
  static std::span<const MESSAGE_TABLE_ENTRY> entries;
  return entries;
}

// The process's modules. The running program is always loaded; the others live from the first
// LoadLibrary to the last FreeLibrary.
class LoadedModules {
 public:
  static LoadedModules& instance() {
    static LoadedModules* const modules = new LoadedModules();
    return *modules;
  }

  ModuleObject* program() { return &program_; }

  HMODULE load(std::string_view fileName) {
    std::string path(fileName);
    std::replace(path.begin(), path.end(), '/', '\\');
    if (path.find('\\') == std::string::npos) path = "C:\\Windows\\System32\\" + path;
    const std::string key = sim::messages::moduleKey(path);
    std::lock_guard lock(mutex_);
    if (key == program_.key) return &program_;
    if (auto it = loaded_.find(key); it != loaded_.end()) {
      ++it->second->references;
      return it->second.get();
    }
    auto module = std::make_unique<ModuleObject>();
    module->path = path;
    module->key = key;
    module->fileName = moduleFileNameOf(path);
    const bool inSystem = key.starts_with(sim::messages::moduleKey("C:\\Windows\\System32\\"));
    if (inSystem && sim::systemLibrary(module->fileName, module->exports)) {
      module->kind = ModuleObject::Kind::Library;
    } else if (sim::messages::hasModule(path)) {
      module->kind = ModuleObject::Kind::Data;
    } else {
      return nullptr;
    }
    module->references = 1;
    ModuleObject* handle = module.get();
    loaded_.emplace(key, std::move(module));
    return handle;
  }

  bool free(HMODULE module) {
    std::lock_guard lock(mutex_);
    if (module == &program_) return true;
    for (auto it = loaded_.begin(); it != loaded_.end(); ++it) {
      if (it->second.get() != module) continue;
      if (--it->second->references == 0) loaded_.erase(it);
      return true;
    }
    return false;
  }

  HMODULE find(std::string_view name) {
    std::string path(name);
    if (path.find('\\') == std::string::npos && path.find('/') == std::string::npos) {
      path = "C:\\Windows\\System32\\" + path;
    }
    const std::string key = sim::messages::moduleKey(path);
    std::lock_guard lock(mutex_);
    if (key == program_.key) return &program_;
    const auto it = loaded_.find(key);
    return it == loaded_.end() ? nullptr : it->second.get();
  }

  // Runs fn on the module while it stays loaded; false when the handle is no loaded module.
  template <typename Fn>
  bool with(HMODULE module, Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (module == nullptr || module == &program_) {
      fn(program_);
      return true;
    }
    for (auto& [key, loaded] : loaded_) {
      if (loaded.get() == module) {
        fn(*loaded);
        return true;
      }
    }
    return false;
  }

 private:
  LoadedModules() {
    program_.kind = ModuleObject::Kind::Program;
    program_.path = currentProgramPath();
    program_.key = sim::messages::moduleKey(program_.path);
    program_.fileName = moduleFileNameOf(program_.path);
  }

  std::mutex mutex_;
  ModuleObject program_;
  std::map<std::string, std::unique_ptr<ModuleObject>> loaded_;
};

// The message table of a module: the program's declared one, else what the host keeps for the
// module's path (reloaded once the host's message tables changed).
std::optional<std::string> moduleMessage(ModuleObject& module, DWORD id, DWORD& error) {
  if (module.kind == ModuleObject::Kind::Program && !declaredMessageTable().empty()) {
    for (const MESSAGE_TABLE_ENTRY& e : declaredMessageTable()) {
      if (e.id == id) return std::string(e.text != nullptr ? e.text : "");
    }
    error = ERROR_MR_MID_NOT_FOUND;
    return std::nullopt;
  }
  const std::uint64_t generation = sim::messages::generation();
  if (module.table == nullptr || module.tableGeneration != generation) {
    module.table = sim::messages::loadModule(module.path);
    module.tableGeneration = generation;
  }
  if (module.table == nullptr) {
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return std::nullopt;
  }
  const auto it = module.table->texts.find(id);
  if (it == module.table->texts.end()) {
    error = ERROR_MR_MID_NOT_FOUND;
    return std::nullopt;
  }
  return it->second;
}

// The copy-and-truncate convention of GetModuleFileName for both character widths.
template <typename Char>
DWORD copyModulePath(const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() >= size) {
    std::copy_n(text.begin(), size - 1, buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}

std::string modulePathOf(HMODULE module) {
  if (module == nullptr || module == LoadedModules::instance().program()) linkInstalledProgram();
  std::string path;
  LoadedModules::instance().with(module, [&](ModuleObject& m) { path = m.path; });
  return path;
}

HMODULE loadModuleChecked(const char* call, const std::string& fileName) {
  if (fileName.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (const DWORD fault = sim::faultFor(call, [&] { return fileName; })) {
    SetLastError(fault);
    return nullptr;
  }
  HMODULE module = LoadedModules::instance().load(fileName);
  if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return module;
}

std::string moduleNarrow(LPCWSTR text) { return text == nullptr ? std::string() : sim::utf16To8(text); }

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  const std::string path = modulePathOf(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return copyModulePath(sim::utf8To16(path), buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  const std::string path = modulePathOf(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return copyModulePath(path, buffer, size);
}

HMODULE LoadLibraryA(LPCSTR fileName) { return loadModuleChecked("LoadLibraryW", fileName != nullptr ? fileName : ""); }

HMODULE LoadLibraryW(LPCWSTR fileName) { return loadModuleChecked("LoadLibraryW", moduleNarrow(fileName)); }

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE, DWORD) {
  return loadModuleChecked("LoadLibraryExW", fileName != nullptr ? fileName : "");
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE, DWORD) { return loadModuleChecked("LoadLibraryExW", moduleNarrow(fileName)); }

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr || !LoadedModules::instance().free(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (moduleName == nullptr) return LoadedModules::instance().program();
  HMODULE module = LoadedModules::instance().find(moduleName);
  if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return module;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return LoadedModules::instance().program();
  return GetModuleHandleA(moduleNarrow(moduleName).c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  // A value below 64 K is an ordinal, which the host's libraries do not export by.
  if (reinterpret_cast<std::uintptr_t>(procName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  FARPROC address = nullptr;
  std::string fileName;
  const bool loaded = module != nullptr && LoadedModules::instance().with(module, [&](ModuleObject& m) {
    fileName = m.fileName;
    for (const sim::Export& e : m.exports) {
      if (e.name == procName) address = e.address;
    }
  });
  if (!loaded) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (const DWORD fault = sim::faultFor("GetProcAddress", [&] { return fileName + "!" + procName; })) {
    SetLastError(fault);
    return nullptr;
  }
  if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

ProgramMessageTable::ProgramMessageTable(std::span<const MESSAGE_TABLE_ENTRY> entries) { declaredMessageTable() = entries; }

}  // namespace win

namespace win::sim::modules {

std::optional<std::string> message(HMODULE module, DWORD id, DWORD& error) {
  std::optional<std::string> text;
  error = ERROR_SUCCESS;
  if (!LoadedModules::instance().with(module, [&](ModuleObject& m) { text = moduleMessage(m, id, error); })) {
    error = ERROR_INVALID_HANDLE;
  }
  return text;
}

// Event readers format every record through these modules: reading a module from the host's
// database on each call cost most of a record's time. Modules are kept until the facility's
// generation moves (a commit of any process, or a reset of the host); the generation is read
// before a module is loaded, so a module changed meanwhile is dropped at the next call.
namespace {
std::shared_ptr<const messages::Module> cachedMessageModule(const std::string& key, const std::string& windowsPath) {
  static std::mutex cacheMutex;
  static std::uint64_t cachedGeneration = 0;
  static std::unordered_map<std::string, std::shared_ptr<const messages::Module>> cache;
  const std::uint64_t now = messages::generation();
  std::lock_guard<std::mutex> held(cacheMutex);
  if (now != cachedGeneration) {
    cache.clear();
    cachedGeneration = now;
  }
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  auto module = messages::loadModule(windowsPath);
  cache.emplace(key, module);
  return module;
}
}  // namespace

std::optional<std::string> messageAt(const std::string& windowsPath, DWORD id) {
  DWORD error = 0;
  const std::string key = messages::moduleKey(windowsPath);
  if (key == LoadedModules::instance().program()->key) {
    return message(nullptr, id, error);
  }
  const auto table = cachedMessageModule(key, windowsPath);
  if (table == nullptr) return std::nullopt;
  const auto it = table->texts.find(id);
  if (it == table->texts.end()) return std::nullopt;
  return it->second;
}

void publishProgramTable() {
  if (declaredMessageTable().empty()) return;
  std::vector<std::pair<DWORD, std::string>> texts;
  for (const MESSAGE_TABLE_ENTRY& e : declaredMessageTable()) texts.emplace_back(e.id, e.text != nullptr ? e.text : "");
  messages::replaceModule(programPath(), texts);
}

std::string programPath() { return LoadedModules::instance().program()->path; }

}  // namespace win::sim::modules
