// The precompiled header of the test suites (cmake/vux.cmake): that of the
// libraries, the few standard headers the suites add, and GoogleTest with
// GoogleMock.
#include "lib.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
