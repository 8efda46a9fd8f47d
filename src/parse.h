// Reads a protocol description into the model.
#pragma once

#include <cstdio>
#include <functional>
#include <istream>

#include "protocol.h"

namespace wlgen {

// Takes over the open file and closes it when done.
Protocol parse(std::FILE* file);
// The same, handing each interface over as soon as it is read instead of
// keeping it in the model (the protocol returned has no interfaces).
Protocol parse(std::FILE* file, const std::function<void(Interface&&)>& interface);
// For tests: reads from any stream.
Protocol parse_stream(std::istream& in);

}  // namespace wlgen
