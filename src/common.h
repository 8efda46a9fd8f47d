// Generators shared by the client and the server modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib.h"
#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen {

ts::TokenStream generate_enums_for(const Interface& interface);
// The items of one enum: its type, then the conversions from and to u32.
ts::TokenStream gen_enum(const Enum& e);
ts::TokenStream gen_msg_constants(const std::vector<Message>& requests,
                                  const std::vector<Message>& events);
ts::TokenStream gen_message_enum(std::string_view name, Side side, bool receiving,
                                 const std::vector<Message>& messages);
ts::TokenStream gen_parse_body(const Interface& interface, Side side);
ts::TokenStream gen_write_body(const Interface& interface, Side side);

// Whether allow-null takes effect for this argument: only without an enum
// reference, and only for string, object, array and new_id with interface.
bool effective_allow_null(const Arg& arg);

// The interface an object or new_id argument names; for one that names none
// this stops as the unwrap of a missing value does.
const std::string& arg_interface(const Arg& arg);

// The parameter a request or event method takes for an argument: its name
// and the type of the value the caller passes (a reference to the object
// type for an object or new_id).
ts::TokenStream method_param(const Arg& arg);

}  // namespace wlgen
