// Helpers shared by all unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "stop.h"

namespace wlgen::test {

// The message of the stop that `f` throws; a test failure when it does not
// stop.
template <typename F>
std::string stop_message(F&& f) {
  try {
    f();
  } catch (const Stop& stop) {
    return stop.message();
  }
  ADD_FAILURE() << "expected a stop";
  return {};
}

}  // namespace wlgen::test
