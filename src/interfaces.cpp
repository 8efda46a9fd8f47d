// Backend interface descriptors: one `pub static <IFACE>_INTERFACE` of type
// `mernhold::protocol::Interface` per interface, each message described by a
// `MessageDesc` (name, wire signature, since, destructor flag, the interface
// it creates and the interfaces of its object arguments). With the C-layout
// tables switched on, every descriptor is followed by its interface's tables
// and points at its `wl_interface` through `c_ptr`.

#include "interfaces.h"

#include <string>

#include "c_interfaces.h"
#include "tokenstream/quote.h"
#include "util.h"

namespace wlgen::interfaces {

namespace {

using ts::TokenStream;

// `&WL_SURFACE_INTERFACE` for an interface named by an argument.
TokenStream descriptor_ref(const std::string& iface) {
  return QUOTE(R"rs(&$STATIC)rs", {"STATIC", ts::ident(interface_static_name(iface))});
}

// An untyped new_id travels as three wire values: the interface name, the
// version and the new id itself.
bool is_untyped_new_id(const Arg& arg) { return arg.type == Type::NewId && !arg.interface; }

// The signature element(s) of one argument.
TokenStream signature_elements(const Arg& arg) {
  if (is_untyped_new_id(arg)) {
    return QUOTE(R"rs(
        mernhold::protocol::ArgumentType::Str(mernhold::protocol::AllowNull::No),
        mernhold::protocol::ArgumentType::Uint,
        mernhold::protocol::ArgumentType::NewId
    )rs");
  }
  const TokenStream type = common_type(arg.type);
  if (!nullable(arg.type)) {
    return QUOTE(R"rs(mernhold::protocol::ArgumentType::$type)rs", {"type", type});
  }
  const TokenStream allow = ts::ident(arg.allow_null ? "Yes" : "No");
  return QUOTE(
      R"rs(mernhold::protocol::ArgumentType::$type(mernhold::protocol::AllowNull::$allow))rs",
      {"type", type}, {"allow", allow});
}

TokenStream signature(const Message& message) {
  TokenStream out;
  for (std::size_t i = 0; i < message.args.size(); ++i) {
    const LocationScope scope(message.args[i].location);
    if (i > 0) out.punct(',');
    out.append(signature_elements(message.args[i]));
  }
  return out;
}

// The interface the message creates: that of its first new_id argument, when
// that argument names one. Later new_id arguments are not considered.
TokenStream child_interface(const Message& message) {
  for (const Arg& arg : message.args) {
    if (arg.type != Type::NewId) continue;
    if (!arg.interface) break;
    return QUOTE(R"rs(Some($child))rs", {"child", descriptor_ref(*arg.interface)});
  }
  return ts::ident("None");
}

// One entry per object argument; an object of any interface is anonymous.
TokenStream arg_interfaces(const Message& message) {
  TokenStream out;
  bool first = true;
  for (const Arg& arg : message.args) {
    if (arg.type != Type::Object) continue;
    if (!first) out.punct(',');
    first = false;
    out.append(arg.interface ? descriptor_ref(*arg.interface)
                             : QUOTE(R"rs(&mernhold::protocol::ANONYMOUS_INTERFACE)rs"));
  }
  return out;
}

TokenStream message_desc(const Message& message) {
  return QUOTE(R"rs(
      mernhold::protocol::MessageDesc {
          name: $name,
          signature: &[$signature],
          since: $since,
          is_destructor: $is_destructor,
          child_interface: $child_interface,
          arg_interfaces: &[$arg_interfaces],
      }
  )rs",
               {"name", ts::string_lit(message.name)}, {"signature", signature(message)},
               {"since", ts::int_lit(message.since, "u32")},
               {"is_destructor", ts::ident(message.is_destructor() ? "true" : "false")},
               {"child_interface", child_interface(message)},
               {"arg_interfaces", arg_interfaces(message)});
}

TokenStream c_ptr(const Interface& interface, bool with_c_interfaces) {
  if (!with_c_interfaces) return ts::ident("None");
  return QUOTE(R"rs(Some(unsafe { &$table }))rs",
               {"table", ts::ident(interface.name + "_interface")});
}

}  // namespace

ts::PieceMaker prefix_maker(std::size_t longest) {
  return [longest] {
    const ts::TextScope texts;
    return c_interfaces::generate_interfaces_prefix(longest);
  };
}

ts::PieceMaker piece_maker(const Interface& interface, bool with_c_interfaces) {
  return [&interface, with_c_interfaces] {
    const LocationScope scope(interface.location);
    const ts::TextScope texts;
    return generate_interface(interface, with_c_interfaces);
  };
}

TokenStream generate(const Protocol& protocol, bool with_c_interfaces) {
  const ts::TextScope texts;  // one arena for the texts of the call
  TokenStream out;
  if (with_c_interfaces) out.append(c_interfaces::generate_interfaces_prefix(protocol));
  for (const Interface& interface : protocol.interfaces) {
    const LocationScope scope(interface.location);
    out.append(generate_interface(interface, with_c_interfaces));
  }
  return out;
}

TokenStream generate_interface(const Interface& interface, bool with_c_interfaces) {
  // The descriptor comes first, so a bad argument type stops the call here
  // before any table is built.
  TokenStream out = QUOTE(R"rs(
      pub static $STATIC: mernhold::protocol::Interface = mernhold::protocol::Interface {
          name: $name,
          version: $version,
          requests: $requests,
          events: $events,
          c_ptr: $c_ptr,
      };
  )rs",
                          {"STATIC", ts::ident(interface_static_name(interface.name))},
                          {"name", ts::string_lit(interface.name)},
                          {"version", ts::int_lit(interface.version, "u32")},
                          {"requests", build_messagedesc_list(interface.requests)},
                          {"events", build_messagedesc_list(interface.events)},
                          {"c_ptr", c_ptr(interface, with_c_interfaces)});
  if (with_c_interfaces) out.append(c_interfaces::generate_interface(interface));
  return out;
}

TokenStream build_messagedesc_list(const std::vector<Message>& messages) {
  TokenStream descs;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const LocationScope scope(messages[i].location);
    if (i > 0) descs.punct(',');
    descs.append(message_desc(messages[i]));
  }
  return QUOTE(R"rs(&[$descs])rs", {"descs", descs});
}

}  // namespace wlgen::interfaces
