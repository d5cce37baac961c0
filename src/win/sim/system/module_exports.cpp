/*
 * Maps a system library's file name to the functions that can be looked up in it by name. The
 * tables are constant, so the spans handed out stay valid while the program runs.
 */
#include "win/sim/system/module_exports.h"

#include "win/evt.h"

namespace win::sim {

namespace {

// Drops the function's real signature so that different functions fit one table. A caller must
// cast back to the exact type before calling.
template <typename F>
FARPROC exportEntry(F* function) {
  return reinterpret_cast<FARPROC>(function);
}

const Export kWevtapiExports[] = {
    {"EvtClose", exportEntry(&EvtClose)},
    {"EvtCreateBookmark", exportEntry(&EvtCreateBookmark)},
    {"EvtCreateRenderContext", exportEntry(&EvtCreateRenderContext)},
    {"EvtFormatMessage", exportEntry(&EvtFormatMessage)},
    {"EvtGetChannelConfigProperty", exportEntry(&EvtGetChannelConfigProperty)},
    {"EvtGetLogInfo", exportEntry(&EvtGetLogInfo)},
    {"EvtNext", exportEntry(&EvtNext)},
    {"EvtOpenChannelConfig", exportEntry(&EvtOpenChannelConfig)},
    {"EvtOpenLog", exportEntry(&EvtOpenLog)},
    {"EvtOpenPublisherMetadata", exportEntry(&EvtOpenPublisherMetadata)},
    {"EvtQuery", exportEntry(&EvtQuery)},
    {"EvtRender", exportEntry(&EvtRender)},
    {"EvtSubscribe", exportEntry(&EvtSubscribe)},
    {"EvtUpdateBookmark", exportEntry(&EvtUpdateBookmark)},
};

// The libraries and the entry points programs look up at run time. A facility whose calls a
// program reaches this way adds them to its library's list.
struct SystemLibraryExports {
  std::string_view fileName;
  std::span<const Export> exports;
};
// Names are compared exactly, so they must be in lower case, like the names the module loader
// passes. An empty list lets the library load while lookups in it find nothing.
const SystemLibraryExports kSystemLibraries[] = {
    {"advapi32.dll", {}},
    {"kernel32.dll", {}},
    {"wevtapi.dll", kWevtapiExports},
};

}  // namespace

// Leaves exports unchanged when the library is unknown.
bool systemLibrary(std::string_view fileName, std::span<const Export>& exports) {
  for (const SystemLibraryExports& library : kSystemLibraries) {
    if (library.fileName == fileName) {
      exports = library.exports;
      return true;
    }
  }
  return false;
}

}  // namespace win::sim
