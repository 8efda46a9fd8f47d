// Server modules and event methods, compared as token sequences.

#include "server_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "gen_test_support.h"
#include "parse.h"
#include "tokenstream/quote.h"
#include "tokenstream/token_stream.h"

namespace wlgen {
namespace {

using ts::Token;
using ts::TokenStream;
using namespace wlgen::test;

// Runs the fragment through the real parser, so the tests work on what parse_stream produces
// rather than on hand-built records. The XML declaration has to be the very first text of the
// document, which is why the raw string starts with it and the fragment follows.
Protocol protocol_of(const std::string& interfaces) {
  std::istringstream in(R"(<?xml version="1.0" encoding="UTF-8"?><protocol name="test">)" +
                        interfaces + "</protocol>");
  return parse_stream(in);
}

// Gives the first parsed interface and relies on at(0) to throw when there is none. The body and
// the name are pasted into the XML as they are, so a caller has to pass well-formed markup.
Interface interface_of(const std::string& body, const std::string& name = "test_iface") {
  Protocol protocol =
      protocol_of(R"(<interface name=")" + name + R"(" version="1">)" + body + "</interface>");
  // The Protocol is local and about to be destroyed, so the interface is moved out of it instead
  // of copied.
  return std::move(protocol.interfaces.at(0));
}

// Every `fn` from the resource struct on, with whether `#[inline]` stands
// right before it.
std::vector<std::pair<std::string, bool>> resource_functions(const TokenStream& stream) {
  std::vector<std::pair<std::string, bool>> fns;
  const TokenStream inline_attr = ts::parse("#[inline]");
  const TokenStream pub_struct = ts::parse("pub struct");
  const auto& t = stream.tokens();
  // Looks for the adjacent tokens `pub struct`, which skips the enums and constants that come
  // earlier in the module. Without a match the search yields the end, the loop below does not run
  // and the list is empty.
  const auto start =
      std::search(t.begin(), t.end(), pub_struct.tokens().begin(), pub_struct.tokens().end());
  // Stopping one token before the end keeps t[i + 1], the function's name, inside the vector.
  for (auto i = static_cast<std::size_t>(start - t.begin()); i + 1 < t.size(); ++i) {
    if (!is_ident(t[i], "fn")) continue;
    const std::size_t n = inline_attr.size();
    // The test i >= n comes first so that the range of n tokens before `fn` cannot start ahead of
    // the stream. The attribute must touch `fn`: in `#[inline] pub fn`, the token before `fn` is
    // `pub`, so the result would be false.
    const bool inlined = i >= n && std::equal(t.begin() + static_cast<std::ptrdiff_t>(i - n),
                                              t.begin() + static_cast<std::ptrdiff_t>(i),
                                              inline_attr.tokens().begin());
    fns.emplace_back(t[i + 1].text, inlined);
  }
  return fns;
}

// ---------------------------------------------------------------------------
// Which interfaces get a module

TEST(ServerObjects, SkipsExactlyTheDisplay) {
  // The near misses show that the name is compared whole and with case: a prefix (xwl_display), a
  // suffix (wl_display_v2) and capitals (WL_DISPLAY) all keep their modules. The request in
  // wl_display makes sure that content does not save it from being skipped.
  const Protocol protocol = protocol_of(R"(
      <interface name="wl_display" version="1"><request name="sync"/></interface>
      <interface name="wl_registry" version="1"/>
      <interface name="wl_callback" version="1"/>
      <interface name="xwl_display" version="1"/>
      <interface name="wl_display_v2" version="1"/>
      <interface name="WL_DISPLAY" version="1"/>)");
  const TokenStream out = server_gen::generate_server_objects(protocol);
  EXPECT_EQ(module_names(out),
            (std::vector<std::string>{"wl_registry", "wl_callback", "xwl_display", "wl_display_v2",
                                      "WL_DISPLAY"}));
  // Module names alone would not show a struct left behind from the skipped interface. The search
  // compares whole identifiers, so WlDisplayV2 does not count as a match.
  EXPECT_FALSE(contains(out, ts::parse("WlDisplay")));
}

// Covers both ways to get no module: a protocol without interfaces, and one whose sole interface
// is skipped. Neither may leave stray tokens, such as a header, in the output.
TEST(ServerObjects, EmptyWhenNothingButTheDisplay) {
  EXPECT_TRUE(server_gen::generate_server_objects(protocol_of("")).empty());
  EXPECT_TRUE(server_gen::generate_server_objects(
                  protocol_of(R"(<interface name="wl_display" version="1"/>)"))
                  .empty());
}

// The names are out of alphabetical order, so sorting the interfaces would fail here. Comparing
// with the plain concatenation also shows that nothing is put before, between or after the
// modules.
TEST(ServerObjects, ModulesAreTheModulesOfEachInterfaceInOrder) {
  const Protocol protocol = protocol_of(R"(
      <interface name="b_second" version="2"><event name="e"/></interface>
      <interface name="a_first" version="1"><request name="r"/></interface>)");
  TokenStream expected = server_gen::generate_objects_for(protocol.interfaces[0]);
  expected += server_gen::generate_objects_for(protocol.interfaces[1]);
  EXPECT_EQ(server_gen::generate_server_objects(protocol), expected);
}

// ---------------------------------------------------------------------------
// The module of one interface

// The whole module of a described interface with one enum, one request and
// one event; the shared generators' output is spliced in unchanged.
TEST(ServerModule, WholeModule) {
  // The description text is broken over two lines on purpose: the expected doc string keeps the
  // line break but drops the indentation, giving "Body\ntext." after the summary and a blank line.
  const Interface iface = interface_of(R"(
      <description summary="a toplevel">Body
        text.</description>
      <request name="set_title"><arg name="title" type="string"/></request>
      <event name="configure"><arg name="width" type="int"/></event>
      <enum name="state"><entry name="on" value="1"/></enum>)",
                                       "zxdg_toplevel_v6");
  // Everything written out here is the server generator's own output, and each placeholder marks
  // where a shared generator's tokens go. The order counts, since whole sequences are compared:
  // enums, constants, request enum, event enum, then the struct and its impls. The description
  // appears twice, on the module and on the struct, where a pointer to the Request enum is added.
  const ts::Template expected_module(R"rs(
      #[doc = "a toplevel\n\nBody\ntext."]
      pub mod zxdg_toplevel_v6 {
          use std::sync::Arc;
          use std::os::unix::io::OwnedFd;
          use super::tavisk::{backend::{smallvec, ObjectData, ObjectId, InvalidId, WeakHandle,
              protocol::{WEnum, Argument, Message, Interface, same_interface}}, Resource,
              Dispatch, DisplayHandle, DispatchError, ResourceData, New, Weak,};
          $enums
          $constants
          $request_enum
          $event_enum
          #[doc = "a toplevel\n\nBody\ntext.\n\nSee also the [Request] enum for this interface."]
          #[derive(Debug, Clone)]
          pub struct ZxdgToplevelV6 {
              id: ObjectId,
              version: u32,
              data: Option<Arc<dyn std::any::Any + Send + Sync + 'static>>,
              handle: WeakHandle,
          }
          impl std::cmp::PartialEq for ZxdgToplevelV6 {
              #[inline]
              fn eq(&self, other: &ZxdgToplevelV6) -> bool { self.id == other.id }
          }
          impl std::cmp::Eq for ZxdgToplevelV6 {}
          impl PartialEq<Weak<ZxdgToplevelV6>> for ZxdgToplevelV6 {
              #[inline]
              fn eq(&self, other: &Weak<ZxdgToplevelV6>) -> bool { self.id == other.id() }
          }
          impl std::borrow::Borrow<ObjectId> for ZxdgToplevelV6 {
              #[inline]
              fn borrow(&self) -> &ObjectId { &self.id }
          }
          impl std::hash::Hash for ZxdgToplevelV6 {
              #[inline]
              fn hash<H: std::hash::Hasher>(&self, state: &mut H) { self.id.hash(state) }
          }
          impl super::tavisk::Resource for ZxdgToplevelV6 {
              type Request = Request;
              type Event<'event> = Event<'event>;
              #[inline]
              fn interface() -> &'static Interface { &super::ZXDG_TOPLEVEL_V6_INTERFACE }
              #[inline]
              fn id(&self) -> ObjectId { self.id.clone() }
              #[inline]
              fn version(&self) -> u32 { self.version }
              #[inline]
              fn data<U: 'static>(&self) -> Option<&U> {
                  self.data.as_ref().and_then(|arc| (&**arc).downcast_ref::<ResourceData<Self, U>>()).map(|data| &data.udata)
              }
              #[inline]
              fn object_data(&self) -> Option<&Arc<dyn std::any::Any + Send + Sync>> { self.data.as_ref() }
              fn handle(&self) -> &WeakHandle { &self.handle }
              #[inline]
              fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId> {
                  if !same_interface(id.interface(), Self::interface()) && !id.is_null() { return Err(InvalidId) }
                  let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
                  let data = conn.get_object_data(id.clone()).ok();
                  Ok(ZxdgToplevelV6 { id, data, version, handle: conn.backend_handle().downgrade() })
              }
              fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId> {
                  let handle = DisplayHandle::from(self.handle.upgrade().ok_or(InvalidId)?);
                  handle.send_event(self, evt)
              }
              fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>) -> Result<(Self, Self::Request), DispatchError> { $parse }
              fn write_event<'a>(&self, conn: &DisplayHandle, msg: Self::Event<'a>) -> Result<Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, InvalidId> { $write }
              fn __set_object_data(&mut self, odata: std::sync::Arc<dyn std::any::Any + Send + Sync + 'static>) { self.data = Some(odata); }
          }
          impl ZxdgToplevelV6 {
              #[allow(clippy::too_many_arguments)]
              pub fn configure(&self, width: i32) { let _ = self.send_event(Event::Configure { width }); }
          }
      }
  )rs");
  // The shared generators run on the same interface here, so a change inside one of them alters
  // both sides and passes. What this pins is their place and their arguments: Request goes with
  // true and Event with false, both for Side::Server.
  const TokenStream expected = expected_module.expand({
      {"enums", generate_enums_for(iface)},
      {"constants", gen_msg_constants(iface.requests, iface.events)},
      {"request_enum", gen_message_enum("Request", Side::Server, true, iface.requests)},
      {"event_enum", gen_message_enum("Event", Side::Server, false, iface.events)},
      {"parse", gen_parse_body(iface, Side::Server)},
      {"write", gen_write_body(iface, Side::Server)},
  });
  const TokenStream actual = server_gen::generate_objects_for(iface);
  // Both streams are rendered on failure, because the difference is easier to find in Rust source
  // than in token lists.
  EXPECT_EQ(actual, expected) << "actual:\n"
                              << ts::render(actual) << "\nexpected:\n"
                              << ts::render(expected);
}

TEST(ServerModule, InlineStandsExactlyBeforeTheListedMembers) {
  // Two events, one without and one with an argument, show that the event methods follow the trait
  // members in file order and carry no inline attribute. The request adds no function of its own
  // to the list.
  const Interface iface = interface_of(R"(
      <request name="r"/><event name="e"/><event name="f"><arg name="x" type="int"/></event>)");
  // The two `eq` rows are the comparison with the same type and the one with Weak. Vectors are
  // compared in order and length, so a function added to the generated resource needs a row at its
  // place here.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"eq", true},
      {"eq", true},
      {"borrow", true},
      {"hash", true},
      {"interface", true},
      {"id", true},
      {"version", true},
      {"data", true},
      {"object_data", true},
      {"handle", false},
      {"from_id", true},
      {"send_event", false},
      {"parse_request", false},
      {"write_event", false},
      {"__set_object_data", false},
      {"e", false},
      {"f", false},
  };
  EXPECT_EQ(resource_functions(server_gen::generate_objects_for(iface)), expected);
}

// With nothing to describe or list, the module must still have its struct with a fallback doc made
// from the interface name, and an inherent impl even though it holds no methods.
TEST(ServerModule, UndescribedInterfaceWithoutRequestsOrEvents) {
  const TokenStream out = server_gen::generate_objects_for(interface_of("", "wl_thing"));
  // No attribute before `pub mod`.
  ASSERT_FALSE(out.empty());
  // An attribute would start with `#`, so finding `pub` as the very first token shows that the
  // module got no doc of its own.
  EXPECT_TRUE(is_ident(out.tokens()[0], "pub"));
  EXPECT_CONTAINS(out, R"(#[doc = "wl_thing\n\nThis interface has no requests."]
                          #[derive(Debug, Clone)] pub struct WlThing)");
  // The last item of the module is the empty inherent impl.
  TokenStream tail = ts::parse("impl WlThing {}");
  // Adds the brace that closes the module itself. The compared tail is then `impl WlThing { } }`,
  // which can match at the end of the stream only if no item follows the impl.
  tail.close(ts::Delimiter::Brace);
  // A fatal check, because the next statement steps back tail.size() tokens from the end and would
  // leave the vector if the output were shorter.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.tokens().begin(), tail.tokens().end(),
                         out.tokens().end() - static_cast<std::ptrdiff_t>(tail.size())));
}

// The special case is limited to decoding requests: parse_request becomes an `unimplemented!`
// call, while write_event, the event method and the Request enum are generated as for other
// interfaces.
TEST(ServerModule, RegistryRequestsAreLeftToTheRuntime) {
  const Interface registry = interface_of(R"(
      <request name="bind">
        <arg name="name" type="uint"/><arg name="id" type="new_id"/>
      </request>
      <event name="global">
        <arg name="name" type="uint"/><arg name="interface" type="string"/>
        <arg name="version" type="uint"/>
      </event>)",
                                          "wl_registry");
  const TokenStream out = server_gen::generate_objects_for(registry);
  // The pattern runs on to `fn write_event`, so the `unimplemented!` call has to be the whole body
  // of parse_request, with no tokens after it.
  EXPECT_CONTAINS(out, R"(
      fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>)
          -> Result<(Self, Self::Request), DispatchError> {
          unimplemented!("`wl_registry` is implemented internally in `tavisk`")
      }
      fn write_event)");
  // The return type is parsed first and the shared body is then added as a brace group. Searching
  // for both together ties the body to write_event; the body alone could match elsewhere in the
  // module.
  TokenStream write = ts::parse(R"(-> Result<Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>,
                                         InvalidId>)");
  write.group(ts::Delimiter::Brace, gen_write_body(registry, Side::Server));
  EXPECT_TRUE(contains(out, write));
  EXPECT_CONTAINS(out, R"(
      impl WlRegistry {
          #[allow(clippy::too_many_arguments)]
          pub fn global(&self, name: u32, interface: String, version: u32) {
              let _ = self.send_event(Event::Global { name, interface, version });
          }
      })");
  // The request enum is still generated.
  EXPECT_TRUE(contains(out, gen_message_enum("Request", Side::Server, true, registry.requests)));
}

// The name begins with wl_registry but is not equal to it, so the registry's special case must not
// apply and parse_request has to hold the shared decoding body.
TEST(ServerModule, OtherInterfacesDecodeWithTheSharedBody) {
  const Interface iface =
      interface_of(R"(<request name="r"><arg name="x" type="int"/></request>)", "wl_registry_v2");
  // Of the resource functions, parse_request is the one with this return type; from_id returns
  // Result<Self, InvalidId>. The match therefore cannot come from another function.
  TokenStream parse = ts::parse("-> Result<(Self, Self::Request), DispatchError>");
  parse.group(ts::Delimiter::Brace, gen_parse_body(iface, Side::Server));
  EXPECT_TRUE(contains(server_gen::generate_objects_for(iface), parse));
}

// ---------------------------------------------------------------------------
// Event methods

struct MethodCase {
  std::string event;     // the <event> element
  std::string expected;  // the method it gives
};

// Each row pairs an event with its full method. A plain argument is passed by value and named once
// in the variant, while an object or new_id is borrowed and then cloned, or `cloned()` when
// optional. A keyword gets an underscore in both places: `type` gives `_type` and `move` gives
// `_move`, but the variant stays `Type`. The comma in `(&self,)` is a token of its own, so it has
// to be there when an event has no arguments.
const std::vector<MethodCase> kMethods = {
    {R"(<event name="done"/>)",
     R"(#[allow(clippy::too_many_arguments)]
        pub fn done(&self,) { let _ = self.send_event(Event::Done {}); })"},
    {R"(<event name="type"><arg name="move" type="int"/></event>)",
     R"(#[allow(clippy::too_many_arguments)]
        pub fn _type(&self, _move: i32) { let _ = self.send_event(Event::Type { _move }); })"},
    {R"(<event name="enter">
          <arg name="serial" type="uint"/>
          <arg name="surface" type="object" interface="wl_surface"/>
          <arg name="x" type="fixed"/>
        </event>)",
     R"(#[allow(clippy::too_many_arguments)]
        pub fn enter(&self, serial: u32, surface: &super::wl_surface::WlSurface, x: f64) {
            let _ = self.send_event(Event::Enter { serial, surface: surface.clone(), x });
        })"},
    {R"(<event name="leave">
          <arg name="surface" type="object" interface="wl_surface" allow-null="true"/>
        </event>)",
     R"(#[allow(clippy::too_many_arguments)]
        pub fn leave(&self, surface: Option<&super::wl_surface::WlSurface>) {
            let _ = self.send_event(Event::Leave { surface: surface.cloned() });
        })"},
    {R"(<event name="data_offer">
          <arg name="id" type="new_id" interface="wl_data_offer"/>
          <arg name="next" type="new_id" interface="wl_data_offer" allow-null="true"/>
        </event>)",
     R"(#[allow(clippy::too_many_arguments)]
        pub fn data_offer(&self, id: &super::wl_data_offer::WlDataOffer,
                          next: Option<&super::wl_data_offer::WlDataOffer>) {
            let _ = self.send_event(Event::DataOffer { id: id.clone(), next: next.cloned() });
        })"},
    {R"(<event name="text">
          <arg name="a" type="string"/><arg name="b" type="string" allow-null="true"/>
          <arg name="c" type="array"/><arg name="d" type="array" allow-null="true"/>
          <arg name="fd" type="fd"/>
        </event>)",
     R"(#[allow(clippy::too_many_arguments)]
        pub fn text(&self, a: String, b: Option<String>, c: Vec<u8>, d: Option<Vec<u8>>,
                    fd: ::std::os::unix::io::BorrowedFd<'_>) {
            let _ = self.send_event(Event::Text { a, b, c, d, fd });
        })"},
    // An enum-typed argument takes the enum and wraps it, whatever its type.
    {R"(<event name="mode">
          <arg name="flags" type="uint" enum="mode"/>
          <arg name="transform" type="int" enum="wl_output.transform"/>
          <arg name="odd" type="object" interface="wl_surface" enum="mode"/>
        </event>)",
     R"(#[allow(clippy::too_many_arguments)]
        pub fn mode(&self, flags: Mode, transform: super::wl_output::Transform, odd: Mode) {
            let _ = self.send_event(Event::Mode {
                flags: WEnum::Value(flags),
                transform: WEnum::Value(transform),
                odd: WEnum::Value(odd)
            });
        })"},
    // allow-null has no effect where the field cannot be optional: numbers,
    // descriptors and enum-typed arguments keep their plain types, as their
    // `Event` fields do.
    {R"(<event name="plain">
          <arg name="i" type="int" allow-null="true"/>
          <arg name="u" type="uint" allow-null="true"/>
          <arg name="f" type="fixed" allow-null="true"/>
          <arg name="fd" type="fd" allow-null="true"/>
          <arg name="e" type="uint" enum="mode" allow-null="true"/>
          <arg name="s" type="string" enum="mode" allow-null="true"/>
          <arg name="o" type="object" interface="wl_surface" enum="mode" allow-null="true"/>
        </event>)",
     R"(#[allow(clippy::too_many_arguments)]
        pub fn plain(&self, i: i32, u: u32, f: f64, fd: ::std::os::unix::io::BorrowedFd<'_>,
                     e: Mode, s: Mode, o: Mode) {
            let _ = self.send_event(Event::Plain {
                i, u, f, fd,
                e: WEnum::Value(e), s: WEnum::Value(s), o: WEnum::Value(o)
            });
        })"},
    // Neither the since version nor the destructor type changes the shape;
    // a description comes first.
    {R"(<event name="closed" type="destructor" since="4">
          <description summary="the end">It is
            closed.</description>
        </event>)",
     R"(#[doc = "the end\n\nIt is\nclosed."]
        #[allow(clippy::too_many_arguments)]
        pub fn closed(&self,) { let _ = self.send_event(Event::Closed {}); })"},
};

TEST(ServerMethods, Shapes) {
  for (const MethodCase& c : kMethods) {
    // The trace prints the event's XML with a failure, which is what tells the rows apart, as they
    // have no names.
    SCOPED_TRACE(c.event);
    EXPECT_TOKENS(server_gen::gen_methods(interface_of(c.event)), c.expected);
  }
}

TEST(ServerMethods, AllEventsInFileOrder) {
  // The request stands between the events to show that it is passed over without disturbing their
  // order, and `b` comes before `a` so that sorting would be noticed.
  const Interface iface = interface_of(R"(<event name="b"/><request name="r"/><event name="a"/>)");
  EXPECT_TOKENS(server_gen::gen_methods(iface),
                R"(#[allow(clippy::too_many_arguments)]
                   pub fn b(&self,) { let _ = self.send_event(Event::B {}); }
                   #[allow(clippy::too_many_arguments)]
                   pub fn a(&self,) { let _ = self.send_event(Event::A {}); })");
  // An interface with requests alone gives an empty stream, not an attribute without a method.
  EXPECT_TRUE(server_gen::gen_methods(interface_of(R"(<request name="r"/>)")).empty());
}

// The method's field expressions are those the `Event` enum's fields take:
// every optional field (and only those) gets an optional parameter.
TEST(ServerMethods, OptionalParametersMatchOptionalFields) {
  // Every argument asks for allow-null, so the outcome depends on its kind alone: `s`, `o`, `n`
  // and `a` become optional, while `i`, `fd` and the enum-typed `en` do not.
  const Interface iface = interface_of(R"(
      <event name="e">
        <arg name="i" type="int" allow-null="true"/>
        <arg name="s" type="string" allow-null="true"/>
        <arg name="o" type="object" interface="wl_surface" allow-null="true"/>
        <arg name="n" type="new_id" interface="wl_surface" allow-null="true"/>
        <arg name="a" type="array" allow-null="true"/>
        <arg name="fd" type="fd" allow-null="true"/>
        <arg name="en" type="uint" enum="x" allow-null="true"/>
      </event>)");
  // The enum and the methods come from separate generators, yet a method builds the enum's variant
  // from its parameters. If the two disagreed on what is optional, the generated Rust would not
  // compile.
  const TokenStream events = gen_message_enum("Event", Side::Server, false, iface.events);
  const TokenStream methods = server_gen::gen_methods(iface);
  for (const Arg& arg : iface.events[0].args) {
    SCOPED_TRACE(arg.name);
    // Searches for the name, the colon and `Option<` in sequence. For `s` that is `s: Option<`,
    // and because identifiers are compared whole, a longer name ending in s cannot match.
    const bool optional_field = contains(events, ts::parse(arg.name + ": Option<"));
    const bool optional_param = contains(methods, ts::parse(arg.name + ": Option<"));
    EXPECT_EQ(optional_field, effective_allow_null(arg));
    // Compared with the field rather than with the predicate again, so a failure here says that
    // the method and the enum differ, even if the line above has failed too.
    EXPECT_EQ(optional_param, optional_field);
  }
}

// ---------------------------------------------------------------------------
// Stops

struct StopCase {
  std::string event;
  std::string methods;  // the stop of the event methods alone
  std::string module;   // the stop of the whole module, whose `Event` enum comes first
};

// Each event is stopped twice, once through gen_methods alone and once through the whole module,
// because the order of generation decides which of several bad arguments is reported.
TEST(ServerStops, Messages) {
  const std::string destructor = R"(An argument cannot have type "destructor".)";
  // This is the text of Rust's own panic for unwrapping None. It is expected when an object or
  // new_id argument has no interface to name its type, and allow-null does not change that.
  const std::string unwrap = "called `Option::unwrap()` on a `None` value";
  // The fifth row shows the difference. Its methods reach `o` first and stop on the unwrap, but in
  // the module the Event enum accepts `o` and stops on `d`. With `o` alone the enum passes, so the
  // module gets as far as the methods and reports the unwrap.
  const std::vector<StopCase> cases = {
      {R"(<event name="e"><arg name="d" type="destructor"/></event>)", destructor, destructor},
      {R"(<event name="e"><arg name="o" type="object"/></event>)", unwrap, unwrap},
      {R"(<event name="e"><arg name="n" type="new_id"/></event>)", unwrap, unwrap},
      {R"(<event name="e"><arg name="o" type="object" allow-null="true"/></event>)", unwrap,
       unwrap},
      // The methods stop at the first failing argument; the enum only
      // refuses destructors.
      {R"(<event name="e"><arg name="o" type="object"/><arg name="d" type="destructor"/></event>)",
       unwrap, destructor},
      {R"(<event name="e"><arg name="d" type="destructor"/><arg name="o" type="object"/></event>)",
       destructor, destructor},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.event);
    const Interface iface = interface_of(c.event);
    EXPECT_EQ(stop_message([&] { server_gen::gen_methods(iface); }), c.methods);
    // The second check starts from a protocol, so the interface needs a name that is not skipped;
    // as wl_display it would give no module and no stop.
    const Protocol protocol =
        protocol_of(R"(<interface name="x" version="1">)" + c.event + "</interface>");
    EXPECT_EQ(stop_message([&] { server_gen::generate_server_objects(protocol); }), c.module);
  }
}

TEST(ServerStops, NoStopWithoutReason) {
  // An enum name saves an argument without interface or of type destructor;
  // untyped objects in requests are decoded, not passed to methods.
  const Interface iface = interface_of(R"(
      <request name="r"><arg name="o" type="object"/></request>
      <event name="e">
        <arg name="o" type="object" enum="k"/><arg name="d" type="destructor" enum="k"/>
      </event>)");
  // The enum name `k` becomes the type `K` for both arguments, and each is wrapped in
  // WEnum::Value. The argument's declared type is not consulted, so neither the absent interface
  // nor the destructor type is reached.
  EXPECT_TOKENS(server_gen::gen_methods(iface),
                R"(#[allow(clippy::too_many_arguments)]
                   pub fn e(&self, o: K, d: K) {
                       let _ = self.send_event(Event::E { o: WEnum::Value(o), d: WEnum::Value(d) });
                   })");
  // Runs the whole module, not just gen_methods, because the object without an interface is in a
  // request and would not be seen by the event methods.
  EXPECT_NO_THROW(server_gen::generate_objects_for(
      interface_of(R"(<request name="r"><arg name="o" type="object"/></request>)")));
}

// A method's own names are formed before its parameters: a bad event name
// is reported ahead of a bad argument.
TEST(ServerStops, EventNamesComeBeforeTheArguments) {
  // Both events also hold an argument that would stop by itself: `o` with the unwrap message, `d`
  // with the destructor message. Getting the identifier message instead proves the order. In the
  // second row the method name `_` passes, and the stop comes from the variant name, which is
  // empty once the underscore is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The method name itself.
      {R"(<event name="a-b"><arg name="o" type="object"/></event>)",
       R"("a-b" is not a valid identifier)"},
      // `_` is a valid method name, but its variant name is empty.
      {R"(<event name="_"><arg name="d" type="destructor"/></event>)",
       R"("" is not a valid identifier)"},
  };
  for (const auto& [event, message] : cases) {
    SCOPED_TRACE(event);
    const Interface iface = interface_of(event);
    // Uses gen_methods alone, since in a whole module the Event enum comes first and would have to
    // form the same variant names before any method is built.
    EXPECT_EQ(stop_message([&] { server_gen::gen_methods(iface); }), message);
  }
}

// The XML is valid and parsing succeeds, so the stop comes from generation, when the hyphenated
// name has to become an identifier. The message quotes the name as it stands in the protocol.
TEST(ServerStops, InvalidInterfaceNameIsTheBuildersMessage) {
  const Protocol protocol = protocol_of(R"(<interface name="bad-name" version="1"/>)");
  EXPECT_EQ(stop_message([&] { server_gen::generate_server_objects(protocol); }),
            R"("bad-name" is not a valid identifier)");
}

}  // namespace
}  // namespace wlgen
