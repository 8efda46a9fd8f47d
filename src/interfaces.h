// Backend interface descriptors (`<IFACE>_INTERFACE` statics).
#pragma once

#include <cstddef>
#include <vector>

#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen::interfaces {

ts::TokenStream generate(const Protocol& protocol, bool with_c_interfaces);
// The same output as makers of its pieces, each made in a text arena of its
// own: with the C tables, first their prefix (see
// c_interfaces::generate_interfaces_prefix), then one piece per interface.
ts::PieceMaker prefix_maker(std::size_t longest);
ts::PieceMaker piece_maker(const Interface& interface, bool with_c_interfaces);
ts::TokenStream generate_interface(const Interface& interface, bool with_c_interfaces);
ts::TokenStream build_messagedesc_list(const std::vector<Message>& messages);

}  // namespace wlgen::interfaces
