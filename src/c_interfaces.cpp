// Placeholder until the C-layout table generator lands; replaced wholesale.
#include "c_interfaces.h"

namespace wlgen::c_interfaces {
ts::TokenStream generate_interfaces_prefix(const Protocol&) { return {}; }
ts::TokenStream generate_interface(const Interface&) { return {}; }
ts::TokenStream gen_messages(const Interface&, const std::vector<Message>&, std::string_view) {
  return {};
}
std::string message_signature(const Message&) { return {}; }
ts::TokenStream null_terminated_byte_string_literal(std::string_view) { return {}; }
}  // namespace wlgen::c_interfaces
