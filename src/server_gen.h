#pragma once

#include <vector>

#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen::server_gen {

ts::TokenStream generate_server_objects(const Protocol& protocol);
// The same output as makers of its pieces, one per interface, each made in a
// text arena of its own that lives as long as the piece.
std::vector<ts::PieceMaker> generate_server_objects_pieces(const Protocol& protocol);
ts::TokenStream generate_objects_for(const Interface& interface);
ts::TokenStream gen_methods(const Interface& interface);

}  // namespace wlgen::server_gen
