#pragma once

#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen::server_gen {

ts::TokenStream generate_server_objects(const Protocol& protocol);
// The same output, one piece per interface, each made in a text arena of its
// own that lives as long as the piece.
void generate_server_objects(const Protocol& protocol, const ts::PieceSink& sink);
ts::TokenStream generate_objects_for(const Interface& interface);
ts::TokenStream gen_methods(const Interface& interface);

}  // namespace wlgen::server_gen
