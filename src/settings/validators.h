// Every validator of single setting values, for code that checks many kinds of value (the
// settings schema, the forms of the web console).
#pragma once

#include "settings/auth_key_validator.h"
#include "settings/criticality_validator.h"
#include "settings/disjunction_validator.h"
#include "settings/empty_validator.h"
#include "settings/event_source_id_validator.h"
#include "settings/guid_validator.h"
#include "settings/hex_hash_validator.h"
#include "settings/host_validator.h"
#include "settings/number_validator.h"
#include "settings/password_auth_string_validator.h"
#include "settings/path_validator.h"
#include "settings/regex_match_validator.h"
#include "settings/regex_validator.h"
#include "settings/registry_path_validator.h"
#include "settings/tokens_validator.h"
