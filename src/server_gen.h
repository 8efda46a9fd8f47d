#pragma once

#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen::server_gen {

ts::TokenStream generate_server_objects(const Protocol& protocol);
ts::TokenStream generate_objects_for(const Interface& interface);
ts::TokenStream gen_methods(const Interface& interface);

}  // namespace wlgen::server_gen
