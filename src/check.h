// `wlgen check`: what the generators accept but makes the bindings fail to
// compile or surprise their users, found by reading protocols together.
#pragma once

#include <string>
#include <vector>

#include "protocol.h"
#include "stop.h"

namespace wlgen::check {

struct Warning {
  Location location;  // `element` empty: the message names the element
  std::string message;
};

// One protocol file that has been read, with the name to show for it.
struct Source {
  std::string file;
  Protocol protocol;
};

// The warnings for `sources` checked together (a reference may name an
// interface of any of them), in file order.
std::vector<Warning> check(const std::vector<Source>& sources);

// Reads every file (a stop in one ends the call, with the file named in its
// location) and checks them together.
std::vector<Warning> check_files(const std::vector<std::string>& paths);

// `FILE:LINE:COLUMN: warning: MESSAGE`.
std::string render(const Warning& warning);

}  // namespace wlgen::check
