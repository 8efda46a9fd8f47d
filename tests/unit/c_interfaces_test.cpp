// C-layout interface tables, compared as token sequences.

#include "c_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gen_test_support.h"
#include "tokenstream/token_stream.h"

namespace wlgen {
namespace {

using ts::TokenStream;
using namespace wlgen::test;

// The list is taken by value and moved in, so the tests can build their interfaces inline. The
// protocol's own name is fixed at `p`, and no expected output in these tests mentions it.
Protocol protocol_with(std::vector<Interface> interfaces) {
  Protocol p("p");
  p.interfaces = std::move(interfaces);
  return p;
}

// The length literal of `types_null` in a prefix: the token after the first
// `;` that follows its name (inside the array type).
std::string types_null_length(const TokenStream& prefix) {
  // The search has to begin at the name, because the prefix opens with `use std::ptr::null;`,
  // whose `;` would otherwise be found first. From `static types_null: SyncWrapper<[*const ...;
  // 3]>` the result is the text `3`.
  const auto& t = prefix.tokens();
  auto at = std::find_if(t.begin(), t.end(), [](const ts::Token& tok) {
    return tok.kind == ts::Token::Kind::Ident && tok.text == "types_null";
  });
  // If the name was not found, `at` is already the end, so this searches an empty range and yields
  // the end again. The one check below therefore covers both a missing name and a missing `;`.
  at = std::find_if(at, t.end(), [](const ts::Token& tok) {
    return tok.kind == ts::Token::Kind::Punct && tok.punct == ';';
  });
  // `missing` equals none of the expected lengths, so a prefix of another shape fails the
  // comparison instead of reading past the last token.
  if (at == t.end() || at + 1 == t.end()) return "missing";
  return (at + 1)->text;
}

// ---------------------------------------------------------------------------
// Signatures

TEST(CSignature, Letters) {
  // `bytes` is a std::string and not a C string because the terminating zero byte is part of what
  // is compared.
  struct Case {
    Message message;
    std::string bytes;
  };
  using namespace std::string_literals;
  // The `s` suffix keeps the zero byte: `"\0"s` has length one, while a plain literal converted to
  // a string would stop at the zero and be empty. The third argument of `message` becomes the
  // leading number, as in `12f`. An untyped new_id expands to `sun`, so a uint followed by one
  // gives `usun`, and its null flag adds no `?` even before the `s`.
  const std::vector<Case> cases = {
      {message("m"), "\0"s},
      {message("m", {}, 2), "2\0"s},
      {message("m", {arg(Type::Int), arg(Type::Uint), arg(Type::Fixed), arg(Type::Str),
                     arg(Type::Object), arg(Type::NewId, "x"), arg(Type::Array), arg(Type::Fd)}),
       "iufsonah\0"s},
      // Only strings and objects can be null, whatever the flag says elsewhere.
      {message("m", {arg(Type::Int, std::nullopt, true), arg(Type::Str, std::nullopt, true),
                     arg(Type::Object, "x", true), arg(Type::NewId, "x", true),
                     arg(Type::Array, std::nullopt, true), arg(Type::Fd, std::nullopt, true)}),
       "i?s?onah\0"s},
      {message("m", {arg(Type::Object, "wl_surface"), arg(Type::Str, std::nullopt, true)}, 3),
       "3o?s\0"s},
      {message("m", {arg(Type::Uint), arg(Type::NewId, std::nullopt, true)}), "usun\0"s},
      {message("m", {arg(Type::Fixed)}, 12), "12f\0"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c_interfaces::message_signature(c.message), c.bytes);
  }
}

// The zero is expected as the two-character escape `\0` inside the Rust byte string, which is why
// the expected text is a raw literal. Empty input still yields the terminator.
TEST(CSignature, NullTerminatedLiteral) {
  EXPECT_TOKENS(c_interfaces::null_terminated_byte_string_literal("wl_display"),
                R"(b"wl_display\0")");
  EXPECT_TOKENS(c_interfaces::null_terminated_byte_string_literal(""), R"(b"\0")");
}

// ---------------------------------------------------------------------------
// Prefix and the shared null array

TEST(CPrefix, WholePrefix) {
  // Message `a` has three arguments and names no interface, while `b` has none, so the shared
  // array gets length 3. The wrapper with its `Sync` impl is part of the expected text because
  // Rust refuses a static of a type that is not `Sync`, and raw pointers are not.
  const Protocol p = protocol_with({interface_named(
      "i", {message("a", {arg(Type::Int), arg(Type::Uint), arg(Type::Str)}), message("b")})});
  EXPECT_TOKENS(c_interfaces::generate_interfaces_prefix(p), R"rs(
      use std::ptr::null;
      struct SyncWrapper<T>(T);
      unsafe impl<T> Sync for SyncWrapper<T> {}
      static types_null: SyncWrapper<[*const mernhold::protocol::wl_interface; 3]> =
          SyncWrapper([null::<mernhold::protocol::wl_interface>(); 3]);
  )rs");
}

// The shared array must cover every signature argument of each message that
// uses it; an untyped new_id is three of them.
TEST(CPrefix, TypesNullCoversTheLongestAllNullSignature) {
  // `length` is text because it is compared with the token's spelling. `what` is printed on
  // failure to tell which case broke.
  struct Case {
    const char* what;
    Protocol protocol;
    const char* length;
  };
  // The length is a maximum over messages, not a sum: with a one-argument request in one interface
  // and a three-argument event in another it is 3, not 4. A message that names an interface is
  // left out, so `r` with four arguments does not count and `s` sets the length to 1. For `bind`,
  // the uint takes one entry and the untyped new_id three, giving 4.
  const std::vector<Case> cases = {
      {"no interfaces", protocol_with({}), "0"},
      {"no arguments", protocol_with({interface_named("i", {message("r")}, {message("e")})}), "0"},
      {"events count too",
       protocol_with({interface_named("i", {message("r", {arg(Type::Int)})},
                                      {message("e", {arg(Type::Int), arg(Type::Int)})})}),
       "2"},
      {"all interfaces together",
       protocol_with(
           {interface_named("i", {message("r", {arg(Type::Int)})}),
            interface_named("j", {},
                            {message("e", {arg(Type::Fd), arg(Type::Str), arg(Type::Object)})})}),
       "3"},
      {"messages naming an interface have their own array",
       protocol_with({interface_named("i", {message("r", {arg(Type::Int), arg(Type::Int),
                                                          arg(Type::Int), arg(Type::Object, "x")}),
                                            message("s", {arg(Type::Int)})})}),
       "1"},
      {"untyped new_id is three",
       protocol_with({interface_named("wl_registry",
                                      {message("bind", {arg(Type::Uint), arg(Type::NewId)})})}),
       "4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(types_null_length(c_interfaces::generate_interfaces_prefix(c.protocol)), c.length)
        << c.what;
  }
}

// ---------------------------------------------------------------------------
// Tables of one interface

TEST(CTables, WholeInterfaceWithRequestsOnly) {
  // The two messages take different paths: `destroy` has nothing to point at and uses
  // `types_null`, while `set` names `wl_surface` and gets its own array. That array has two
  // entries for the signature `3o?s`, since neither the number nor the `?` takes one. The array
  // must also come before the message table in the output, as the tokens are compared in order.
  const Interface iface = interface_named(
      "wl_thing",
      {message("destroy"),
       message("set", {arg(Type::Object, "wl_surface"), arg(Type::Str, std::nullopt, true)}, 3)});
  EXPECT_TOKENS(c_interfaces::generate_interface(iface), R"rs(
      static wl_thing_requests_set_types: SyncWrapper<[*const mernhold::protocol::wl_interface; 2]> =
          SyncWrapper([
              &wl_surface_interface as *const mernhold::protocol::wl_interface,
              null::<mernhold::protocol::wl_interface>(),
          ]);
      static wl_thing_requests: SyncWrapper<[mernhold::protocol::wl_message; 2]> = SyncWrapper([
          mernhold::protocol::wl_message {
              name: b"destroy\0" as *const u8 as *const std::os::raw::c_char,
              signature: b"\0" as *const u8 as *const std::os::raw::c_char,
              types: types_null.0.as_ptr(),
          },
          mernhold::protocol::wl_message {
              name: b"set\0" as *const u8 as *const std::os::raw::c_char,
              signature: b"3o?s\0" as *const u8 as *const std::os::raw::c_char,
              types: wl_thing_requests_set_types.0.as_ptr(),
          },
      ]);
      pub static wl_thing_interface: mernhold::protocol::wl_interface = mernhold::protocol::wl_interface {
          name: b"wl_thing\0" as *const u8 as *const std::os::raw::c_char,
          version: 1,
          request_count: 2,
          requests: wl_thing_requests.0.as_ptr(),
          event_count: 0,
          events: null::<mernhold::protocol::wl_message>(),
      };
  )rs");
}

TEST(CTables, InterfaceWithoutMessages) {
  // With no messages in either direction there are no tables to refer to, so both pointers must be
  // null and both counts 0.
  Interface iface = interface_named("wl_empty");
  iface.version = 7;
  EXPECT_TOKENS(c_interfaces::generate_interface(iface), R"rs(
      pub static wl_empty_interface: mernhold::protocol::wl_interface = mernhold::protocol::wl_interface {
          name: b"wl_empty\0" as *const u8 as *const std::os::raw::c_char,
          version: 7,
          request_count: 0,
          requests: null::<mernhold::protocol::wl_message>(),
          event_count: 0,
          events: null::<mernhold::protocol::wl_message>(),
      };
  )rs");
  // An empty list must give no tokens at all, not a zero-length static.
  EXPECT_TRUE(c_interfaces::gen_messages(iface, iface.events, "events").empty());
}

TEST(CTables, EventsUseTheirOwnDirectionWord) {
  // Both directions hold a message of the same name, so only the `requests` or `events` part of
  // the static's name keeps the two tables from colliding.
  const Interface iface = interface_named("wl_x", {message("destroy")}, {message("destroy")});
  const TokenStream out = c_interfaces::generate_interface(iface);
  EXPECT_CONTAINS(out, "static wl_x_requests: SyncWrapper<[mernhold::protocol::wl_message; 1]>");
  EXPECT_CONTAINS(out, "static wl_x_events: SyncWrapper<[mernhold::protocol::wl_message; 1]>");
  EXPECT_CONTAINS(out,
                  "request_count: 1, requests: wl_x_requests.0.as_ptr(),"
                  "event_count: 1, events: wl_x_events.0.as_ptr(),");
}

// A message that names an interface and also holds an untyped new_id: the C
// library reads one types entry per signature argument (`o`, `s`, `u`, `n`).
TEST(CTables, UntypedNewIdTakesThreeTypesEntries) {
  // The entries add up as 1 for `wl_seat`, 3 for the untyped new_id and 1 for `wl_pointer`,
  // matching the five letters of `osunn`. With one entry per protocol argument, `wl_pointer` would
  // sit at index 2 instead of 4, and the `n` at the end would be paired with the wrong entry.
  const Interface iface = interface_named(
      "wl_factory", {message("create", {arg(Type::Object, "wl_seat"), arg(Type::NewId),
                                        arg(Type::NewId, "wl_pointer")})});
  const TokenStream out = c_interfaces::gen_messages(iface, iface.requests, "requests");
  EXPECT_CONTAINS(out, R"rs(
      static wl_factory_requests_create_types:
          SyncWrapper<[*const mernhold::protocol::wl_interface; 5]> = SyncWrapper([
              &wl_seat_interface as *const mernhold::protocol::wl_interface,
              null::<mernhold::protocol::wl_interface>(),
              null::<mernhold::protocol::wl_interface>(),
              null::<mernhold::protocol::wl_interface>(),
              &wl_pointer_interface as *const mernhold::protocol::wl_interface,
          ]);
  )rs");
  EXPECT_CONTAINS(out, R"(signature: b"osunn\0")");
}

TEST(CTables, EntriesPointOnlyAtNamedObjectsAndNewIds) {
  // The first object names no interface and so gets a null entry like the uint and the string. The
  // last one is nullable, which affects the signature only: its entry still points at `wl_output`.
  const Interface iface = interface_named(
      "i", {},
      {message("e", {arg(Type::Object), arg(Type::NewId, "wl_callback"), arg(Type::Uint),
                     arg(Type::Str), arg(Type::Object, "wl_output", true)})});
  EXPECT_CONTAINS(c_interfaces::generate_interface(iface), R"rs(
      static i_events_e_types: SyncWrapper<[*const mernhold::protocol::wl_interface; 5]> =
          SyncWrapper([
              null::<mernhold::protocol::wl_interface>(),
              &wl_callback_interface as *const mernhold::protocol::wl_interface,
              null::<mernhold::protocol::wl_interface>(),
              null::<mernhold::protocol::wl_interface>(),
              &wl_output_interface as *const mernhold::protocol::wl_interface,
          ]);
  )rs");
}

// All-null messages get no array of their own.
TEST(CTables, AllNullMessagesShareTheNullArray) {
  // An untyped new_id names no interface, so `bind` counts as all null although it creates an
  // object.
  const Interface iface =
      interface_named("wl_registry", {message("bind", {arg(Type::Uint), arg(Type::NewId)})},
                      {message("global", {arg(Type::Uint), arg(Type::Str), arg(Type::Uint)})});
  const TokenStream out = c_interfaces::generate_interface(iface);
  // The absence checks look for the names the arrays would have had, built from interface,
  // direction and message.
  EXPECT_FALSE(contains(out, ts::parse("wl_registry_requests_bind_types")));
  EXPECT_FALSE(contains(out, ts::parse("wl_registry_events_global_types")));
  EXPECT_CONTAINS(out, R"(signature: b"usun\0" as *const u8 as *const std::os::raw::c_char,
                          types: types_null.0.as_ptr(),)");
}

// The C library's counts and version are `int`.
TEST(CTables, NumbersAreCInts) {
  // The largest 32-bit unsigned version does not fit a signed 32-bit field as a positive literal.
  // The same bits read as signed are -1, so that is what must be written.
  Interface iface = interface_named("i");
  iface.version = 0xffffffffu;
  EXPECT_CONTAINS(c_interfaces::generate_interface(iface), "version: -1, request_count: 0,");
}

}  // namespace
}  // namespace wlgen
