// Placeholder until the client generator lands; replaced wholesale.
#include "client_gen.h"

namespace wlgen::client_gen {
ts::TokenStream generate_client_objects(const Protocol&) { return {}; }
ts::TokenStream generate_objects_for(const Interface&) { return {}; }
ts::TokenStream gen_methods(const Interface&) { return {}; }
}  // namespace wlgen::client_gen
