// Backend interface descriptors (`<IFACE>_INTERFACE` statics).
#pragma once

#include <vector>

#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen::interfaces {

ts::TokenStream generate(const Protocol& protocol, bool with_c_interfaces);
// The same output as makers of its pieces: the prefix of the C tables, then
// one per interface, each made in a text arena of its own.
std::vector<ts::PieceMaker> generate_pieces(const Protocol& protocol, bool with_c_interfaces);
ts::TokenStream generate_interface(const Interface& interface, bool with_c_interfaces);
ts::TokenStream build_messagedesc_list(const std::vector<Message>& messages);

}  // namespace wlgen::interfaces
