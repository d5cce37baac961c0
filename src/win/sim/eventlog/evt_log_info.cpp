// EvtOpenLog and EvtGetLogInfo, EvtOpenChannelConfig and EvtGetChannelConfigProperty: what a
// channel holds now, and the size and retention its configuration gives it.
#include <string>

#include "win/error.h"
#include "win/evt.h"
#include "win/sim/eventlog/event_channels.h"
#include "win/sim/eventlog/evt_objects.h"
#include "win/sim/host/call_failure.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// An opened log, read afresh at each EvtGetLogInfo.
struct OpenedLog : sim::EvtObject {
  // Only the name is kept, so a channel that goes away after the open makes the next EvtGetLogInfo
  // fail with ERROR_EVT_CHANNEL_NOT_FOUND.
  std::string channel;
};

// A channel's configuration as the registry held it when it was opened.
struct OpenedChannelConfig : sim::EvtObject {
  sim::ChannelConfig config;
};

// The common ending of both property calls. The size, in bytes, is reported before the buffer is
// judged, so a first call with a null buffer learns it and a second gets the value. The values
// given here are numbers and booleans held in the variant itself, so its own size is all the room
// needed.
BOOL giveValue(const EVT_VARIANT& value, DWORD bufferSize, PEVT_VARIANT buffer, PDWORD bufferUsed) {
  if (bufferUsed == nullptr) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  *bufferUsed = sizeof(EVT_VARIANT);
  if (buffer == nullptr || bufferSize < sizeof(EVT_VARIANT)) return sim::refusedWith(ERROR_INSUFFICIENT_BUFFER);
  *buffer = value;
  // Keeps the ERROR_INSUFFICIENT_BUFFER of an earlier sizing call from being seen after a success.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

EVT_VARIANT number(std::uint64_t value) {
  EVT_VARIANT variant{};
  variant.UInt64Val = value;
  variant.Type = EvtVarTypeUInt64;
  return variant;
}

}  // namespace

EVT_HANDLE EvtOpenLog(EVT_HANDLE session, LPCWSTR path, DWORD flags) {
  const std::string name = path == nullptr ? std::string() : sim::utf16To8(path);
  if (const DWORD fault = sim::faultFor("EvtOpenLog", [&] { return name; })) return sim::noHandleWith(fault);
  // A file path is a known flag that is not served, hence ERROR_NOT_SUPPORTED; values other than
  // the two known flags, and the two combined, fail as bad parameters below.
  if (session != nullptr || flags == EvtOpenFilePath) return sim::noHandleWith(ERROR_NOT_SUPPORTED);
  if (flags != EvtOpenChannelPath) return sim::noHandleWith(ERROR_INVALID_PARAMETER);
  // Both must know the channel, because EvtGetLogInfo takes the size limit from the configuration
  // and the counts from the store.
  if (!sim::findChannel(name) || !sim::EventStore::instance().channel(name)) {
    return sim::noHandleWith(ERROR_EVT_CHANNEL_NOT_FOUND);
  }
  auto log = std::make_shared<OpenedLog>();
  log->channel = name;
  SetLastError(ERROR_SUCCESS);
  return sim::registerHandle(std::move(log));
}

BOOL EvtGetLogInfo(EVT_HANDLE log, EVT_LOG_PROPERTY_ID propertyId, DWORD bufferSize, PEVT_VARIANT buffer,
                   PDWORD bufferUsed) {
  const auto opened = sim::handleAs<OpenedLog>(log);
  if (!opened) return sim::refusedWith(ERROR_INVALID_HANDLE);
  if (const DWORD fault = sim::faultFor("EvtGetLogInfo", [&] { return opened->channel; })) {
    return sim::refusedWith(fault);
  }
  const auto config = sim::findChannel(opened->channel);
  const auto state = sim::EventStore::instance().channel(opened->channel);
  if (!config || !state) return sim::refusedWith(ERROR_EVT_CHANNEL_NOT_FOUND);
  switch (propertyId) {
    case EvtLogFileSize:
      return giveValue(number(state->bytes), bufferSize, buffer, bufferUsed);
    case EvtLogNumberOfLogRecords:
      return giveValue(number(state->count), bufferSize, buffer, bufferUsed);
    case EvtLogOldestRecordNumber:
      // An empty channel has no oldest record, so 0 is given whatever the state holds.
      // GetOldestEventLogRecord passes the state's number on unchanged.
      return giveValue(number(state->count == 0 ? 0 : state->oldest), bufferSize, buffer, bufferUsed);
    case EvtLogFull: {
      // Another record of the size its records take now would not fit.
      EVT_VARIANT full{};
      // Four records taking 1000 bytes average 250, so the log is full at any limit below 1250. An
      // empty channel is not full, and the count test also prevents a division by zero.
      full.BooleanVal = state->count != 0 && state->bytes + state->bytes / state->count > config->maxSize ? 1 : 0;
      full.Type = EvtVarTypeBoolean;
      return giveValue(full, bufferSize, buffer, bufferUsed);
    }
    default:
      return sim::refusedWith(ERROR_NOT_SUPPORTED);
  }
}

// Reads the configuration once and keeps it in the handle, so EvtGetChannelConfigProperty answers
// from that copy. A caller who wants later changes must open the channel again.
EVT_HANDLE EvtOpenChannelConfig(EVT_HANDLE session, LPCWSTR channelPath, DWORD flags) {
  const std::string name = channelPath == nullptr ? std::string() : sim::utf16To8(channelPath);
  if (const DWORD fault = sim::faultFor("EvtOpenChannelConfig", [&] { return name; })) {
    return sim::noHandleWith(fault);
  }
  if (session != nullptr) return sim::noHandleWith(ERROR_NOT_SUPPORTED);
  if (flags != 0) return sim::noHandleWith(ERROR_INVALID_PARAMETER);
  auto config = sim::findChannel(name);
  if (!config) return sim::noHandleWith(ERROR_EVT_CHANNEL_NOT_FOUND);
  auto opened = std::make_shared<OpenedChannelConfig>();
  opened->config = std::move(*config);
  SetLastError(ERROR_SUCCESS);
  return sim::registerHandle(std::move(opened));
}

BOOL EvtGetChannelConfigProperty(EVT_HANDLE channelConfig, EVT_CHANNEL_CONFIG_PROPERTY_ID propertyId, DWORD flags,
                                 DWORD bufferSize, PEVT_VARIANT buffer, PDWORD bufferUsed) {
  const auto opened = sim::handleAs<OpenedChannelConfig>(channelConfig);
  if (!opened) return sim::refusedWith(ERROR_INVALID_HANDLE);
  if (flags != 0) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  switch (propertyId) {
    case EvtChannelLoggingConfigMaxSize:
      return giveValue(number(opened->config.maxSize), bufferSize, buffer, bufferUsed);
    case EvtChannelLoggingConfigRetention: {
      EVT_VARIANT retention{};
      // Any nonzero retention is given as true; the number itself does not reach the caller.
      retention.BooleanVal = opened->config.retention != 0 ? 1 : 0;
      retention.Type = EvtVarTypeBoolean;
      return giveValue(retention, bufferSize, buffer, bufferUsed);
    }
    default:
      return sim::refusedWith(ERROR_NOT_SUPPORTED);
  }
}

}  // namespace win
