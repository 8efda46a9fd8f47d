// Placeholder until the descriptor generator lands; replaced wholesale.
#include "interfaces.h"

namespace wlgen::interfaces {
ts::TokenStream generate(const Protocol&, bool) { return {}; }
ts::TokenStream generate_interface(const Interface&, bool) { return {}; }
ts::TokenStream build_messagedesc_list(const std::vector<Message>&) { return {}; }
}  // namespace wlgen::interfaces
