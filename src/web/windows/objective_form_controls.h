// What the classic and the advanced objective forms share: the search-term controls, the
// event-type and log check boxes (same names, kinds and defaults in both forms) and the rows of
// the template that show them.
#pragma once

#include <array>
#include <string>

class Core;

namespace Velun {

class AgentService;
class Form;

// The service's running event-log reader; throws std::runtime_error while none runs.
Core& objectiveReader(AgentService* service);
// The number an added entry is stored under: past every entry of the family stored, listed or
// not, so that an add never writes over one, whatever the gaps.
int objectiveAddNumber(Core& core, bool advanced);

// The check boxes in the forms' order; each list's first box is the one ticked by default.
extern const std::array<const char*, 8> OBJECTIVE_EVENT_TYPE_BOXES;
extern const std::array<const char*, 8> OBJECTIVE_LOG_BOXES;

// Registers "EventSearchType" to "SourceSearchVal" with their defaults, then the event-type and
// log check boxes.
void addObjectiveSearchControls(Form& form);

// The form's page text: the form's own head rows followed by the shared rows, the alert levels and
// the buttons.
std::string objectiveFormTemplate(const char* headTemplate);

// Sets the value of a registered control; the form has it by construction.
void setObjectiveControl(Form& form, const std::string& name, const std::string& value);

}  // namespace Velun
