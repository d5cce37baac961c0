// The precompiled header of the tests: the libraries' one and GoogleTest, which every test file
// includes (see velun_use_pch in cmake/velun.cmake).
#pragma once

#include "velun_pch.h"

#include <gtest/gtest.h>
