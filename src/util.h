// Naming and documentation helpers shared by the generators.
#pragma once

#include <string>
#include <string_view>

#include "protocol.h"
#include "tokenstream/token_stream.h"

namespace wlgen {

bool is_keyword(std::string_view name);
bool is_camel_keyword(std::string_view name);
std::string snake_to_camel(std::string_view name);
// `iface.enum` -> `super::iface::Enum`; `enum` -> `Enum`.
ts::TokenStream dotted_to_relname(std::string_view name);
// `#[doc = "..."]` of the text, each line trimmed.
ts::TokenStream to_doc_attr(std::string_view text);
ts::TokenStream description_to_doc_attr(const Description& description);

// The argument/method identifier rule: the name, with one leading `_` when it
// is a keyword.
std::string escaped_name(std::string_view name);
// `wl_surface` -> `WL_SURFACE_INTERFACE` (ASCII upper-casing only).
std::string interface_static_name(std::string_view iface);
// ASCII upper-casing only.
std::string ascii_upper(std::string_view s);

}  // namespace wlgen
