// settings/validators/: the checks of single setting values and the schema base that declares
// each setting with its default and validator. It may use base/, constants/, win/, platform/ and
// settings/store/.
//
// Every validator of single setting values, for code that checks many kinds of value (the
// settings schema, the forms of the web console).
#pragma once

#include "settings/validators/auth_key_validator.h"
#include "settings/validators/criticality_validator.h"
#include "settings/validators/disjunction_validator.h"
#include "settings/validators/empty_validator.h"
#include "settings/validators/event_source_id_validator.h"
#include "settings/validators/guid_validator.h"
#include "settings/validators/hex_hash_validator.h"
#include "platform/host_validator.h"
#include "settings/validators/number_validator.h"
#include "settings/validators/password_auth_string_validator.h"
#include "settings/validators/path_validator.h"
#include "settings/validators/regex_match_validator.h"
#include "settings/validators/regex_validator.h"
#include "settings/validators/registry_path_validator.h"
#include "settings/validators/tokens_validator.h"
