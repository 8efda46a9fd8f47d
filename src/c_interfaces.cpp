// C-layout tables for the Wayland C library: per interface a `pub static
// <iface>_interface: wl_interface`, behind it one `wl_message` array per
// non-empty direction and, per message that refers to an interface, an array
// of interface pointers with one entry per signature argument. Messages that
// refer to no interface share the prefix's `types_null`.
//
// The C library walks a message's types array in step with its signature, so
// an untyped new_id (signature `sun`) takes three entries, and `types_null`
// must be as long as the longest signature among the messages that use it.

#include "c_interfaces.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "stop.h"
#include "tokenstream/quote.h"

namespace wlgen::c_interfaces {

namespace {

using ts::TokenStream;

bool is_untyped_new_id(const Arg& arg) { return arg.type == Type::NewId && !arg.interface; }

// Arguments as the C library counts them: an untyped new_id is three.
std::size_t signature_arg_count(const Message& message) {
  std::size_t count = 0;
  for (const Arg& arg : message.args) count += is_untyped_new_id(arg) ? 3 : 1;
  return count;
}

// The C library's fields are `int`.
TokenStream c_int_lit(std::uint64_t value) {
  // The cast through uint32_t keeps the low 32 bits and then reads them as signed, so 4294967295
  // comes out as -1.
  return ts::signed_int_lit(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
}

// The letters of one argument in a message signature. An untyped new_id travels as interface name,
// version and id, hence `sun`; signature_arg_count and append_type_entries count the same three
// places and have to change together with this.
const char* type_letters(const Arg& arg) {
  switch (arg.type) {
    case Type::Int:
      return "i";
    case Type::Uint:
      return "u";
    case Type::Fixed:
      return "f";
    case Type::Str:
      return "s";
    case Type::Object:
      return "o";
    case Type::NewId:
      return arg.interface ? "n" : "sun";
    case Type::Array:
      return "a";
    case Type::Fd:
      return "h";
    case Type::Destructor:
      break;
  }
  throw Stop("Destructor is not a valid argument type.");
}

// `wl_surface` with direction `requests` gives `wl_surface_requests`. gen_messages declares the
// static under this name and messages_ptr refers to it, so both must pass the same direction.
TokenStream table_name(const Interface& interface, std::string_view direction) {
  std::string name = interface.name;
  name.append("_").append(direction);
  return ts::ident(name);
}

// Includes the direction because a request and an event of one interface may share a name:
// `wl_surface_requests_attach_types`.
TokenStream types_name(const Interface& interface, std::string_view direction,
                       const Message& message) {
  std::string name = interface.name;
  name.append("_").append(direction).append("_").append(message.name).append("_types");
  return ts::ident(name);
}

// Only the static's name is written here; it is resolved when the generated Rust is compiled. The
// interface may therefore come later in the output, or be the one whose message is being
// described.
TokenStream interface_table_ref(const std::string& iface) {
  return QUOTE(R"rs(&$table as *const mernhold::protocol::wl_interface)rs",
               {"table", ts::ident(iface + "_interface")});
}

// The types entries of one argument, each followed by a comma.
void append_type_entries(TokenStream& out, const Arg& arg) {
  // Only objects and new_ids point at a table. An interface given on an argument of another type
  // is passed over and the entry stays null, which keeps the array in step with the signature.
  if ((arg.type == Type::Object || arg.type == Type::NewId) && arg.interface) {
    out.append(interface_table_ref(*arg.interface));
    out.punct(',');
    return;
  }
  const std::size_t n = is_untyped_new_id(arg) ? 3 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    out.append(QUOTE(R"rs(null::<mernhold::protocol::wl_interface>(),)rs"));
  }
}

// The array length comes from signature_arg_count while the entries come from append_type_entries,
// and Rust rejects the static if they differ. For a uint followed by an untyped new_id both give 1
// + 3 = 4.
TokenStream types_static(const Interface& interface, std::string_view direction,
                         const Message& message) {
  TokenStream entries;
  for (const Arg& arg : message.args) {
    const LocationScope scope(arg.location);
    append_type_entries(entries, arg);
  }
  return QUOTE(R"rs(
      static $name: SyncWrapper<[*const mernhold::protocol::wl_interface; $count]> =
          SyncWrapper([$entries]);
  )rs",
               {"name", types_name(interface, direction, message)},
               {"count", ts::int_lit(signature_arg_count(message))}, {"entries", entries});
}

TokenStream c_string(const std::string& text) {
  return QUOTE(R"rs($bytes as *const u8 as *const std::os::raw::c_char)rs",
               {"bytes", null_terminated_byte_string_literal(text)});
}

// One row of a message table. The choice between `types_null` and an own array uses the same
// all_null test as gen_messages; if the two disagreed, the row would name a static that was never
// declared. The signature already ends in NUL, so it goes to byte_string_lit directly, unlike the
// name.
TokenStream wl_message(const Interface& interface, std::string_view direction,
                       const Message& message) {
  const TokenStream types =
      all_null(message) ? ts::ident("types_null") : types_name(interface, direction, message);
  return QUOTE(R"rs(
      mernhold::protocol::wl_message {
          name: $name,
          signature: $signature as *const u8 as *const std::os::raw::c_char,
          types: $types.0.as_ptr(),
      }
  )rs",
               {"name", c_string(message.name)},
               {"signature", ts::byte_string_lit(message_signature(message))}, {"types", types});
}

TokenStream messages_ptr(const Interface& interface, const std::vector<Message>& messages,
                         std::string_view direction) {
  // gen_messages declares no table for an empty list, so there is nothing to name and the pointer
  // has to be null.
  if (messages.empty()) return QUOTE(R"rs(null::<mernhold::protocol::wl_message>())rs");
  return QUOTE(R"rs($table.0.as_ptr())rs", {"table", table_name(interface, direction)});
}

}  // namespace

// Looks only at messages that will use `types_null`; those with an array of their own do not
// lengthen it. The result is 0 when there are none, or when none of them has arguments.
std::size_t longest_null_signature(const Interface& interface) {
  std::size_t longest = 0;
  for (const auto* list : {&interface.requests, &interface.events}) {
    for (const Message& message : *list) {
      if (all_null(message)) longest = std::max(longest, signature_arg_count(message));
    }
  }
  return longest;
}

// A Rust static must be Sync and raw pointers are not, so the tables are wrapped in SyncWrapper,
// whose `.0` the other statics use to reach the array. With `longest` 0 the array is empty but
// still declared, so messages without arguments can refer to it.
TokenStream generate_interfaces_prefix(std::size_t longest) {
  return QUOTE(R"rs(
      use std::ptr::null;
      struct SyncWrapper<T>(T);
      unsafe impl<T> Sync for SyncWrapper<T> {}
      static types_null: SyncWrapper<[*const mernhold::protocol::wl_interface; $len]> =
          SyncWrapper([null::<mernhold::protocol::wl_interface>(); $len]);
  )rs",
               {"len", ts::int_lit(longest)});
}

TokenStream generate_interfaces_prefix(const Protocol& protocol) {
  std::size_t longest = 0;
  for (const Interface& interface : protocol.interfaces) {
    longest = std::max(longest, longest_null_signature(interface));
  }
  return generate_interfaces_prefix(longest);
}

// Emits the message tables of both directions and then the `wl_interface` that points into them.
// The counts are taken from the same lists the tables are made from, since the C library has only
// these counts to tell it where a table ends.
TokenStream generate_interface(const Interface& interface) {
  TokenStream out = gen_messages(interface, interface.requests, "requests");
  out.append(gen_messages(interface, interface.events, "events"));
  out.append(QUOTE(R"rs(
      pub static $table: mernhold::protocol::wl_interface = mernhold::protocol::wl_interface {
          name: $name,
          version: $version,
          request_count: $request_count,
          requests: $requests,
          event_count: $event_count,
          events: $events,
      };
  )rs",
                   {"table", ts::ident(interface.name + "_interface")},
                   {"name", c_string(interface.name)}, {"version", c_int_lit(interface.version)},
                   {"request_count", c_int_lit(interface.requests.size())},
                   {"requests", messages_ptr(interface, interface.requests, "requests")},
                   {"event_count", c_int_lit(interface.events.size())},
                   {"events", messages_ptr(interface, interface.events, "events")}));
  return out;
}

// The types arrays go straight to the output while the rows gather in `table`, which is emitted
// last as a single array. A message's opcode is its index in that array, so the rows must keep the
// order of the protocol.
TokenStream gen_messages(const Interface& interface, const std::vector<Message>& messages,
                         std::string_view direction) {
  TokenStream out;
  if (messages.empty()) return out;
  TokenStream table;
  for (const Message& message : messages) {
    const LocationScope scope(message.location);
    if (!all_null(message)) out.append(types_static(interface, direction, message));
    table.append(wl_message(interface, direction, message));
    table.punct(',');
  }
  out.append(QUOTE(R"rs(
      static $name: SyncWrapper<[mernhold::protocol::wl_message; $count]> =
          SyncWrapper([$messages]);
  )rs",
                   {"name", table_name(interface, direction)},
                   {"count", ts::int_lit(messages.size())}, {"messages", table}));
  return out;
}

std::string message_signature(const Message& message) {
  std::string sig;
  // A message present since version 1 carries no number. One since version 3 with a nullable
  // object and an int gives `3?oi` and the closing NUL.
  if (message.since > 1) sig = std::to_string(message.since);
  for (const Arg& arg : message.args) {
    const LocationScope scope(arg.location);
    // The mark belongs in front of the letter it applies to. An allow-null on a type that cannot
    // be null is dropped here without a message.
    if (nullable(arg.type) && arg.allow_null) sig.push_back('?');
    sig.append(type_letters(arg));
  }
  sig.push_back('\0');
  return sig;
}

TokenStream null_terminated_byte_string_literal(std::string_view text) {
  // Copied because a string_view has no terminator of its own to rely on; the added NUL becomes
  // part of the literal, as the C library reads these texts as C strings.
  std::string bytes(text);
  bytes.push_back('\0');
  return ts::byte_string_lit(bytes);
}

}  // namespace wlgen::c_interfaces
