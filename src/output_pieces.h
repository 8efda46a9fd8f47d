// Each output as pieces to be made apart: one an interface, and for the
// interfaces output the C tables' prefix before them.
#pragma once

#include <cstddef>
#include <functional>

#include "lib.h"
#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen {

// The maker of one interface's piece of the output; empty when the output
// has nothing of it.
ts::PieceMaker piece_maker(Mode mode, const Interface& interface);

// The interfaces output starts with the C tables' prefix, which depends on
// every interface: a stand-in goes first, and the prefix is made last, from
// the longest all-null signature found. Empty for the other outputs.
ts::PieceMaker prefix_remaker(Mode mode, const std::function<std::size_t()>& longest);

}  // namespace wlgen
