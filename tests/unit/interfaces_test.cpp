// Backend interface descriptors, compared as token sequences.

#include "interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "c_interfaces.h"
#include "gen_test_support.h"
#include "tokenstream/quote.h"
#include "tokenstream/token_stream.h"

namespace wlgen {
namespace {

using ts::TokenStream;
using namespace wlgen::test;

// The descriptor list of a single message with the given field values.
TokenStream expected_desc(const TokenStream& signature, const TokenStream& child,
                          const TokenStream& arg_interfaces) {
  // The template is built on the first call and reused after that. Name, since and is_destructor
  // are fixed to what `message("m", ...)` gives by default, so a caller that changes any of these
  // on its message can't compare against this helper.
  static const ts::Template desc(R"rs(
      &[mernhold::protocol::MessageDesc {
          name: "m",
          signature: &[$signature],
          since: 1u32,
          is_destructor: false,
          child_interface: $child,
          arg_interfaces: &[$arg_interfaces],
      }]
  )rs");
  // An empty signature or arg_interfaces stream leaves `&[]`, but child fills a plain field value,
  // so callers pass the token `None` when there is no child.
  return desc.expand(
      {{"signature", signature}, {"child", child}, {"arg_interfaces", arg_interfaces}});
}

// ---------------------------------------------------------------------------
// Whole descriptors

TEST(InterfaceDescriptor, WholeStaticWithoutTables) {
  // Destructor is set here as the type of the message, where it turns into `is_destructor: true`.
  // The same enum value on an argument stops generation, as InterfaceStops checks.
  Message destroy = message("destroy");
  destroy.type = Type::Destructor;
  // The third parameter makes the object nullable, which gives `AllowNull::Yes` in the signature.
  // The int adds a signature element but no entry in arg_interfaces.
  Message attach = message("attach", {arg(Type::Object, "wl_buffer", true), arg(Type::Int)});
  // Differs from the builder's default of 1, so the two descriptors show that since is taken from
  // each message: 1u32 for destroy, 4u32 for attach.
  attach.since = 4;
  Interface iface = interface_named("wl_surface", {destroy, attach});
  iface.version = 6;
  // Only tokens are compared, so the layout of the text is free but its commas are not: the last
  // element of each list has none after it, while the last field of each struct does.
  EXPECT_TOKENS(interfaces::generate_interface(iface, false), R"rs(
      pub static WL_SURFACE_INTERFACE: mernhold::protocol::Interface = mernhold::protocol::Interface {
          name: "wl_surface",
          version: 6u32,
          requests: &[
              mernhold::protocol::MessageDesc {
                  name: "destroy",
                  signature: &[],
                  since: 1u32,
                  is_destructor: true,
                  child_interface: None,
                  arg_interfaces: &[],
              },
              mernhold::protocol::MessageDesc {
                  name: "attach",
                  signature: &[
                      mernhold::protocol::ArgumentType::Object(mernhold::protocol::AllowNull::Yes),
                      mernhold::protocol::ArgumentType::Int
                  ],
                  since: 4u32,
                  is_destructor: false,
                  child_interface: None,
                  arg_interfaces: &[&WL_BUFFER_INTERFACE],
              }
          ],
          events: &[],
          c_ptr: None,
      };
  )rs");
}

// With tables the descriptor points at its `wl_interface` and the
// interface's tables follow it directly.
TEST(InterfaceDescriptor, TablesFollowTheDescriptor) {
  const Interface iface = interface_named("xdg_wm_base", {}, {message("ping", {arg(Type::Uint)})});
  const TokenStream with = interfaces::generate_interface(iface, true);
  // Starting from the output without tables keeps this test to the differences between the two
  // forms; the descriptor's own fields are spelled out in the test above.
  TokenStream expected = interfaces::generate_interface(iface, false);
  // Swap `c_ptr: None` for the pointer at the table.
  const TokenStream none_field = ts::parse("c_ptr: None,");
  // The iterators found below point into `expected`, so it must stay unmodified until the patched
  // copy is complete.
  auto& toks = expected.tokens();
  auto at =
      std::search(toks.begin(), toks.end(), none_field.tokens().begin(), none_field.tokens().end());
  // This has to end the test rather than just record a failure, because the second loop advances
  // from `at` and would run past the end if the field had not been found.
  ASSERT_NE(at, toks.end());
  TokenStream patched;
  for (auto it = toks.begin(); it != at; ++it) patched.push(*it);
  patched += ts::parse("c_ptr: Some(unsafe { &xdg_wm_base_interface }),");
  // Resumes after the tokens of the old field, so it is dropped and not kept beside its
  // replacement. The cast turns the unsigned size into the signed distance that iterators take.
  for (auto it = at + static_cast<std::ptrdiff_t>(none_field.size()); it != toks.end(); ++it) {
    patched.push(*it);
  }
  patched += c_interfaces::generate_interface(iface);
  EXPECT_EQ(with, patched) << ts::render_compact(with);
}

// The names are in reverse alphabetical order, so output sorted by name would fail here.
TEST(InterfaceDescriptor, GenerateWalksInterfacesInOrder) {
  Protocol protocol("p");
  protocol.interfaces = {interface_named("b_second", {message("r")}), interface_named("a_first")};
  // The prefix is expected once, ahead of the first interface, and not again before the second.
  TokenStream with = c_interfaces::generate_interfaces_prefix(protocol);
  with += interfaces::generate_interface(protocol.interfaces[0], true);
  with += interfaces::generate_interface(protocol.interfaces[1], true);
  EXPECT_EQ(interfaces::generate(protocol, true), with);

  // Without tables there is no prefix either, which is why a protocol with no interfaces gives an
  // entirely empty stream in the last check.
  TokenStream without = interfaces::generate_interface(protocol.interfaces[0], false);
  without += interfaces::generate_interface(protocol.interfaces[1], false);
  EXPECT_EQ(interfaces::generate(protocol, false), without);

  EXPECT_TRUE(interfaces::generate(Protocol("empty"), false).empty());
}

// The messages are named b then a, so a list sorted by name would not match. An empty list still
// yields the `&[]` expression rather than no tokens, since it has to fill a struct field.
TEST(InterfaceDescriptor, ListsKeepFileOrderAndSeparateDirections) {
  const TokenStream list = interfaces::build_messagedesc_list({message("b"), message("a")});
  EXPECT_TOKENS(list, R"rs(&[
      mernhold::protocol::MessageDesc { name: "b", signature: &[], since: 1u32,
          is_destructor: false, child_interface: None, arg_interfaces: &[], },
      mernhold::protocol::MessageDesc { name: "a", signature: &[], since: 1u32,
          is_destructor: false, child_interface: None, arg_interfaces: &[], }
  ])rs");
  EXPECT_TOKENS(interfaces::build_messagedesc_list({}), "&[]");
}

// ---------------------------------------------------------------------------
// Signature elements

TEST(MessageSignature, ElementsPerArgument) {
  // `elements` is a comma-separated run and not always a single element: an untyped new_id gives
  // three.
  struct Case {
    Arg arg;
    const char* elements;
  };
  // Nullability shows up only in Str and Object elements. The rows that pass true for Int, Fixed,
  // NewId, Array and Fd expect the same element as a non-nullable argument would give.
  const std::vector<Case> cases = {
      {arg(Type::Int), "mernhold::protocol::ArgumentType::Int"},
      {arg(Type::Int, std::nullopt, true), "mernhold::protocol::ArgumentType::Int"},
      {arg(Type::Uint), "mernhold::protocol::ArgumentType::Uint"},
      {arg(Type::Fixed, std::nullopt, true), "mernhold::protocol::ArgumentType::Fixed"},
      {arg(Type::Str), "mernhold::protocol::ArgumentType::Str(mernhold::protocol::AllowNull::No)"},
      {arg(Type::Str, std::nullopt, true),
       "mernhold::protocol::ArgumentType::Str(mernhold::protocol::AllowNull::Yes)"},
      {arg(Type::Object),
       "mernhold::protocol::ArgumentType::Object(mernhold::protocol::AllowNull::No)"},
      {arg(Type::Object, "wl_output", true),
       "mernhold::protocol::ArgumentType::Object(mernhold::protocol::AllowNull::Yes)"},
      {arg(Type::NewId, "wl_callback", true), "mernhold::protocol::ArgumentType::NewId"},
      {arg(Type::Array, std::nullopt, true), "mernhold::protocol::ArgumentType::Array"},
      {arg(Type::Fd, std::nullopt, true), "mernhold::protocol::ArgumentType::Fd"},
      // An untyped new_id is the interface name, the version and the id.
      {arg(Type::NewId, std::nullopt, true),
       "mernhold::protocol::ArgumentType::Str(mernhold::protocol::AllowNull::No),"
       "mernhold::protocol::ArgumentType::Uint, mernhold::protocol::ArgumentType::NewId"},
  };
  for (const Case& c : cases) {
    const TokenStream list = interfaces::build_messagedesc_list({message("m", {c.arg})});
    // The two interface names are written out instead of derived from the argument, so a new row
    // with an object must use wl_output or no interface, and one with a typed new_id must use
    // wl_callback.
    const TokenStream anonymous =
        c.arg.type == Type::Object
            ? ts::parse(c.arg.interface ? "&WL_OUTPUT_INTERFACE"
                                        : "&mernhold::protocol::ANONYMOUS_INTERFACE")
            : TokenStream();
    const TokenStream child =
        c.arg.type == Type::NewId && c.arg.interface ? ts::parse("Some(&WL_CALLBACK_INTERFACE)")
                                                     : ts::parse("None");
    // The whole descriptor is compared, so an argument that wrongly adds a child or an
    // arg_interfaces entry fails here too.
    EXPECT_EQ(list, expected_desc(ts::parse(c.elements), child, anonymous))
        << c.elements << "\n"
        << ts::render_compact(list);
  }
}

// The untyped new_id sits between two others to show that it expands in place: three arguments
// become five elements, with Fd still last.
TEST(MessageSignature, ElementsFollowArgumentOrder) {
  const TokenStream list = interfaces::build_messagedesc_list(
      {message("m", {arg(Type::Uint), arg(Type::NewId), arg(Type::Fd)})});
  EXPECT_EQ(list, expected_desc(ts::parse(R"rs(
      mernhold::protocol::ArgumentType::Uint,
      mernhold::protocol::ArgumentType::Str(mernhold::protocol::AllowNull::No),
      mernhold::protocol::ArgumentType::Uint,
      mernhold::protocol::ArgumentType::NewId,
      mernhold::protocol::ArgumentType::Fd
  )rs"),
                                ts::parse("None"), TokenStream()))
      << ts::render_compact(list);
}

// ---------------------------------------------------------------------------
// Child and argument interfaces

TEST(MessageInterfaces, ChildIsTheFirstNewIdOnly) {
  struct Case {
    std::vector<Arg> args;
    const char* child;
  };
  const std::vector<Case> cases = {
      {{}, "None"},
      {{arg(Type::Uint), arg(Type::Str)}, "None"},
      {{arg(Type::NewId, "wl_callback")}, "Some(&WL_CALLBACK_INTERFACE)"},
      {{arg(Type::Uint), arg(Type::NewId, "zxdg_toplevel_v6")},
       "Some(&ZXDG_TOPLEVEL_V6_INTERFACE)"},
      // A later new_id with an interface does not stand in for an untyped one.
      {{arg(Type::NewId), arg(Type::NewId, "wl_callback")}, "None"},
      {{arg(Type::NewId, "a_first"), arg(Type::NewId, "b_second")}, "Some(&A_FIRST_INTERFACE)"},
  };
  for (const Case& c : cases) {
    const TokenStream list = interfaces::build_messagedesc_list({message("m", c.args)});
    const auto& toks = list.tokens();
    // The field name and the trailing comma are part of the searched run, so the match has to
    // cover the complete value and cannot come from another field.
    const TokenStream field = ts::parse(std::string("child_interface: ") + c.child + ",");
    // Looks for this one field only, because the signatures differ from case to case and are
    // checked by the tests above.
    EXPECT_NE(std::search(toks.begin(), toks.end(), field.tokens().begin(), field.tokens().end()),
              toks.end())
        << c.child << "\n"
        << ts::render_compact(list);
  }
}

// Six arguments give three entries, in argument order. The object without an interface keeps its
// place through ANONYMOUS_INTERFACE, and neither new_id appears, typed or not.
TEST(MessageInterfaces, ArgInterfacesListObjectArgumentsOnly) {
  const TokenStream list = interfaces::build_messagedesc_list({message(
      "m", {arg(Type::Object, "wl_seat"), arg(Type::NewId, "wl_pointer"), arg(Type::Object),
            arg(Type::Uint), arg(Type::NewId), arg(Type::Object, "wl_surface", true)})});
  const TokenStream field = ts::parse(R"rs(
      arg_interfaces: &[&WL_SEAT_INTERFACE, &mernhold::protocol::ANONYMOUS_INTERFACE,
                        &WL_SURFACE_INTERFACE],
  )rs");
  const auto& toks = list.tokens();
  EXPECT_NE(std::search(toks.begin(), toks.end(), field.tokens().begin(), field.tokens().end()),
            toks.end())
      << ts::render_compact(list);
}

// ---------------------------------------------------------------------------
// Stops

TEST(InterfaceStops, DestructorArgument) {
  Protocol protocol("p");
  protocol.interfaces = {
      interface_named("i", {message("m", {arg(Type::Int), arg(Type::Destructor)})})};
  // The valid Int ahead of it does not matter, and the stop reads the same with and without
  // tables.
  EXPECT_EQ(stop_message([&] { interfaces::generate(protocol, true); }),
            "Destructor is not a valid argument type.");
  EXPECT_EQ(stop_message([&] { interfaces::generate(protocol, false); }),
            "Destructor is not a valid argument type.");
}

// The name is upper-cased and given its suffix before it is checked, so the message quotes
// BAD-NAME_INTERFACE and not the bad-name from the protocol.
TEST(InterfaceStops, InvalidNamesAreTheBuildersMessage) {
  EXPECT_EQ(
      stop_message([] { interfaces::generate_interface(interface_named("bad-name"), false); }),
      "\"BAD-NAME_INTERFACE\" is not a valid identifier");
  // The interface's own name is valid here, so the stop can only come from the name its argument
  // refers to.
  const Interface referring = interface_named("i", {message("m", {arg(Type::Object, "x-y")})});
  EXPECT_EQ(stop_message([&] { interfaces::generate_interface(referring, false); }),
            "\"X-Y_INTERFACE\" is not a valid identifier");
}

}  // namespace
}  // namespace wlgen
