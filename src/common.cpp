// Placeholder until the shared generators land; replaced wholesale.
#include "common.h"

namespace wlgen {
ts::TokenStream generate_enums_for(const Interface&) { return {}; }
ts::TokenStream enum_to_tokens(const Enum&) { return {}; }
ts::TokenStream gen_msg_constants(const std::vector<Message>&, const std::vector<Message>&) {
  return {};
}
ts::TokenStream gen_message_enum(std::string_view, Side, bool, const std::vector<Message>&) {
  return {};
}
ts::TokenStream gen_parse_body(const Interface&, Side) { return {}; }
ts::TokenStream gen_write_body(const Interface&, Side) { return {}; }
bool effective_allow_null(const Arg&) { return false; }
}  // namespace wlgen
