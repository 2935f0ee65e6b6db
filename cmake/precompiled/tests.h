// What a test program's batches parse: the common headers and GoogleTest with GoogleMock.
#pragma once

#include "cmake/precompiled/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
