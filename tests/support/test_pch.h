// Precompiled header of the test programs (see the build-time block of CMakeLists.txt): what the
// modules precompile, plus googletest and cpp-httplib, which nearly every test file includes.
#pragma once

#include "pch.h"

#include <gtest/gtest.h>
#include <httplib.h>
