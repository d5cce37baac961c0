// The event of a raw record that an objective took: the record's message prepared (tabs, cut at
// the truncation markers), its fields copied with their tabs as blanks, its criticalities and the
// reader's host text set.
#pragma once

#include <memory>
#include <cstdint>
#include <optional>
#include <span>

#include "eventlog/objectives/msg_cache.h"
#include "eventlog/readers/windows_agent_event.h"
#include "base/timing.h"

class Core;

namespace Velun {

// `created` is the record's creation time when the reader knows it (it is not part of the raw
// record); the event's JSON times and CEF's start= then come from it. `messageLineEnds` are the
// places where the reader wrote a line end of the message as a blank (the classic reader does).
std::shared_ptr<WindowsAgentEvent> MakeEvent(const Core& core, _msgcache& record,
                                             std::optional<timing::TimePoint> created = std::nullopt,
                                             std::span<const std::uint32_t> messageLineEnds = {});

}  // namespace Velun
