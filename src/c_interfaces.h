// C-layout `wl_interface` / `wl_message` tables read by the Wayland C library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen::c_interfaces {

ts::TokenStream generate_interfaces_prefix(const Protocol& protocol);
// What the prefix is made of: it holds one shared array of nulls, as long as
// the longest signature whose arguments all point at no interface.
std::size_t longest_null_signature(const Interface& interface);
// The prefix for a protocol whose longest such signature has `longest`
// arguments.
ts::TokenStream generate_interfaces_prefix(std::size_t longest);
ts::TokenStream generate_interface(const Interface& interface);
ts::TokenStream gen_messages(const Interface& interface, const std::vector<Message>& messages,
                             std::string_view direction);
// Signature bytes, ending in NUL.
std::string message_signature(const Message& message);
ts::TokenStream null_terminated_byte_string_literal(std::string_view text);

}  // namespace wlgen::c_interfaces
