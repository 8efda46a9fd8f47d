// Server modules: for every interface but wl_display a `pub mod` with its
// enums, opcode and version constants, the `Request` and `Event` enums, the
// resource type with its `Resource` implementation, and one event-sending
// method per event.
#pragma once

#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen::server_gen {

// The modules of every interface but wl_display, in file order.
ts::TokenStream generate_server_objects(const Protocol& protocol);
// The maker of the output's piece for one interface (which must outlive it),
// made in a text arena of its own that lives as long as the piece; none for
// an interface without one (wl_display).
ts::PieceMaker piece_maker(const Interface& interface);
// The module of one interface.
ts::TokenStream generate_objects_for(const Interface& interface);
// The resource type's methods: one per event.
ts::TokenStream gen_methods(const Interface& interface);

}  // namespace wlgen::server_gen
