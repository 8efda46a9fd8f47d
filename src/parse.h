// Reads a protocol description into the model.
#pragma once

#include <cstdio>
#include <istream>

#include "protocol.h"

namespace wlgen {

// Takes over the open file and closes it when done.
Protocol parse(std::FILE* file);
// For tests: reads from any stream.
Protocol parse_stream(std::istream& in);

}  // namespace wlgen
