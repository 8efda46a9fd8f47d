#pragma once

#include <vector>

#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen::client_gen {

ts::TokenStream generate_client_objects(const Protocol& protocol);
// The maker of the output's piece for one interface (which must outlive it),
// made in a text arena of its own that lives as long as the piece.
ts::PieceMaker piece_maker(const Interface& interface);
ts::TokenStream generate_objects_for(const Interface& interface);
ts::TokenStream gen_methods(const Interface& interface);

}  // namespace wlgen::client_gen
