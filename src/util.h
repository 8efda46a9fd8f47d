// Naming and documentation helpers shared by the generators.
#pragma once

#include <optional>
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
// `wl_surface` -> `super::wl_surface::WlSurface`, the object type of an
// interface as its sibling modules name it.
ts::TokenStream sibling_type(std::string_view iface);
// `#[doc = "..."]` of the text, each line trimmed.
ts::TokenStream to_doc_attr(std::string_view text);
ts::TokenStream description_to_doc_attr(const Description& description);
// `#[doc]` of the description; nothing without one.
ts::TokenStream doc_attr_of(const std::optional<Description>& description);
// The doc text of an interface's object type: the interface's summary and
// text (or else its name), then a paragraph with `note`.
std::string object_doc_text(const Interface& interface, std::string_view note);

// The argument/method identifier rule: the name, with one leading `_` when it
// is a keyword.
std::string escaped_name(std::string_view name);
// `wl_surface` -> `WL_SURFACE_INTERFACE` (ASCII upper-casing only).
std::string interface_static_name(std::string_view iface);
// ASCII upper-casing only.
std::string ascii_upper(std::string_view s);

}  // namespace wlgen
