// Client modules: for every interface a `pub mod` with its enums, opcode
// and version constants, the `Request` and `Event` enums, the proxy type
// with its `Proxy` implementation, and one request-sending method per
// request.
#pragma once

#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen::client_gen {

// The modules of every interface, in file order.
ts::TokenStream generate_client_objects(const Protocol& protocol);
// The maker of the output's piece for one interface (which must outlive it),
// made in a text arena of its own that lives as long as the piece.
ts::PieceMaker piece_maker(const Interface& interface);
// The module of one interface.
ts::TokenStream generate_objects_for(const Interface& interface);
// The proxy type's methods: one per request.
ts::TokenStream gen_methods(const Interface& interface);

}  // namespace wlgen::client_gen
