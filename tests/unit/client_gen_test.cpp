// Client modules and request methods, compared as token sequences.

#include "client_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gen_test_support.h"
#include "stop.h"
#include "tokenstream/token_stream.h"

namespace wlgen {
namespace {

using ts::Token;
using ts::TokenStream;
using namespace wlgen::test;

// ---------------------------------------------------------------------------
// Request methods

TEST(ClientMethods, PlainMethodInFull) {
  Message destroy = message("destroy");
  destroy.type = Type::Destructor;  // a destructor gets an ordinary method
  destroy.description = Description{"destroy it", ""};
  // With no new_id argument the method returns nothing: it gives up quietly when the backend is
  // gone and discards the result of sending. The description has an empty body, so the doc
  // attribute holds the summary alone, with no blank line after it.
  EXPECT_TOKENS(client_gen::gen_methods(interface_named("wl_thing", {destroy})), R"rs(
      #[doc = "destroy it"]
      #[allow(clippy::too_many_arguments)]
      pub fn destroy(&self,) {
          let backend = match self.backend.upgrade() { Some(b) => b, None => return, };
          let conn = Connection::from_backend(backend);
          let _ = conn.send_request(self, Request::Destroy {}, None);
      }
  )rs");
}

TEST(ClientMethods, GenericConstructorInFull) {
  // The new_id names no interface, so the caller picks the type through I. The one argument then
  // turns into a version parameter in the signature and an (interface, version) pair in the
  // request, while its own name survives only as the field name. No description is given, and the
  // method gets no doc attribute at all.
  const Message bind = message("bind", {arg("name", Type::Uint), arg("id", Type::NewId)});
  EXPECT_TOKENS(client_gen::gen_methods(interface_named("wl_registry", {bind})), R"rs(
      #[allow(clippy::too_many_arguments)]
      pub fn bind<I: Proxy + 'static, U: Send + Sync + 'static, D: Dispatch<I, U> + 'static>(
          &self, name: u32, version: u32, qh: &QueueHandle<D>, udata: U) -> I {
          self.send_constructor(
              Request::Bind { name, id: (I::interface(), version) },
              qh.make_data::<I, U>(udata),
          ).unwrap_or_else(|_| Proxy::inert(self.backend.clone()))
      }
  )rs");
}

TEST(ClientMethods, TypedConstructorInFull) {
  const Message create = message("create_surface", {arg("id", Type::NewId, "wl_surface")});
  EXPECT_TOKENS(client_gen::gen_methods(interface_named("wl_compositor", {create})), R"rs(
      #[allow(clippy::too_many_arguments)]
      pub fn create_surface<U: Send + Sync + 'static,
                            D: Dispatch<super::wl_surface::WlSurface, U> + 'static>(
          &self, qh: &QueueHandle<D>, udata: U) -> super::wl_surface::WlSurface {
          self.send_constructor(
              Request::CreateSurface {},
              qh.make_data::<super::wl_surface::WlSurface, U>(udata),
          ).unwrap_or_else(|_| Proxy::inert(self.backend.clone()))
      }
  )rs");
}

// The parameter list and the variant expression of one request.
struct MethodCase {
  std::vector<Arg> args;
  const char* params;  // between `(&self,` and `)` or `qh`
  const char* fields;  // between `Request::M {` and `}`
};

TEST(ClientMethods, ParametersAndFields) {
  const Arg buffer = arg("buffer", Type::Object, "wl_buffer");
  // An enum replaces the type whatever the argument's base type is: a dotted name such as
  // wl_output.transform becomes a path into the sibling module, a bare one such as mode a local
  // type, and the field wraps the value in WEnum::Value. It also outranks allow-null, as the last
  // case shows. Objects are borrowed in the signature and cloned into the request.
  const std::vector<MethodCase> cases = {
      {{arg("x", Type::Int), arg("y", Type::Uint), arg("f", Type::Fixed)},
       "x: i32, y: u32, f: f64",
       "x, y, f"},
      {{arg("s", Type::Str), nullable(arg("t", Type::Str))},
       "s: String, t: Option<String>",
       "s, t"},
      {{buffer}, "buffer: &super::wl_buffer::WlBuffer", "buffer: buffer.clone()"},
      {{nullable(buffer)},
       "buffer: Option<&super::wl_buffer::WlBuffer>",
       "buffer: buffer.cloned()"},
      {{arg("a", Type::Array), nullable(arg("b", Type::Array))},
       "a: Vec<u8>, b: Option<Vec<u8>>",
       "a, b"},
      {{arg("fd", Type::Fd)}, "fd: ::std::os::unix::io::BorrowedFd<'_>", "fd"},
      {{with_enum(arg("t", Type::Int), "wl_output.transform")},
       "t: super::wl_output::Transform",
       "t: WEnum::Value(t)"},
      {{with_enum(arg("o", Type::Object), "mode")}, "o: Mode", "o: WEnum::Value(o)"},
      {{arg("type", Type::Uint)}, "_type: u32", "_type"},
      // allow-null is ignored where the argument cannot be absent
      {{nullable(arg("x", Type::Int)), nullable(arg("fd", Type::Fd))},
       "x: i32, fd: ::std::os::unix::io::BorrowedFd<'_>",
       "x, fd"},
      {{nullable(with_enum(arg("s", Type::Str), "mode"))}, "s: Mode", "s: WEnum::Value(s)"},
  };
  for (const MethodCase& c : cases) {
    const TokenStream out = client_gen::gen_methods(interface_named("i", {message("m", c.args)}));
    EXPECT_CONTAINS(out, std::string("pub fn m(&self, ") + c.params + ")");
    EXPECT_CONTAINS(out, std::string("Request::M { ") + c.fields + " }");
  }
}

TEST(ClientMethods, ShapeFromTheFirstNewId) {
  const Message two = message("get_two", {arg("first", Type::NewId, "wl_callback"),
                                          arg("x", Type::Int), arg("second", Type::NewId)});
  const TokenStream out = client_gen::gen_methods(interface_named("i", {two}));
  EXPECT_CONTAINS(out, "-> super::wl_callback::WlCallback");
  // The typed new_id adds no parameter, the untyped one adds version in its place after x, and the
  // queue handle and user data close the list.
  EXPECT_CONTAINS(out, "(&self, x: i32, version: u32, qh: &QueueHandle<D>, udata: U)");
  EXPECT_CONTAINS(out, "Request::GetTwo { x, second: (I::interface(), version) }");

  // The same two kinds in the other order, after a plain argument: only the order among the
  // new_ids matters, not the position in the whole list.
  const Message later = message("get_later", {arg("x", Type::Int), arg("id", Type::NewId),
                                              arg("other", Type::NewId, "wl_callback")});
  const TokenStream generic = client_gen::gen_methods(interface_named("i", {later}));
  EXPECT_CONTAINS(generic, "-> I {");
  // The argument named other has a known interface and is left out of the fields, though it is not
  // the object returned.
  EXPECT_CONTAINS(generic, "Request::GetLater { x, id: (I::interface(), version) }");
}

TEST(ClientMethods, KeywordNamesAndEmptyInterface) {
  const TokenStream out =
      client_gen::gen_methods(interface_named("i", {message("move", {arg("move", Type::Int)})}));
  // The word move is a Rust keyword, so the method and the parameter take a leading underscore.
  EXPECT_CONTAINS(out, "pub fn _move(&self, _move: i32)");
  // The variant is written Move, which is no keyword and needs no underscore; the field has to
  // repeat the parameter's spelling because it is shorthand for a variable of that name.
  EXPECT_CONTAINS(out, "Request::Move { _move }");
  EXPECT_TRUE(client_gen::gen_methods(interface_named("i")).empty());
}

TEST(ClientMethods, Stops) {
  struct Case {
    std::vector<Arg> args;
    const char* message;
  };
  // An object needs an interface or an enum to have a Rust type. With neither the call stops, and
  // allow-null does not help because the type inside the Option is still unknown.
  const std::vector<Case> cases = {
      {{arg("d", Type::Destructor)}, "An argument cannot have type \"destructor\"."},
      {{arg("o", Type::Object)}, "called `Option::unwrap()` on a `None` value"},
      {{nullable(arg("o", Type::Object))}, "called `Option::unwrap()` on a `None` value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stop_message(
                  [&] { client_gen::gen_methods(interface_named("i", {message("m", c.args)})); }),
              c.message);
  }
}

TEST(ClientMethods, NamesAreFormedBeforeTheArguments) {
  struct Case {
    Message request;
    const char* stop;
  };
  // Each request carries two faults, and the message shows which one was reached first. Changing
  // the order in which names, parameters and fields are formed changes the reported message, even
  // if the same requests are still rejected. For instance, the argument of type destructor comes
  // before the id in its list, yet the id's interface name c-d is reported.
  const std::vector<Case> cases = {
      // The method's name, then the variant's, before any parameter.
      {message("bad-name", {arg("o", Type::Object)}), "\"bad-name\" is not a valid identifier"},
      {message("1_x", {arg("o", Type::Object)}), "\"1_x\" is not a valid identifier"},
      // The new object's type is part of the signature's names.
      {message("m", {arg("d", Type::Destructor), arg("id", Type::NewId, "c-d")}),
       "\"c-d\" is not a valid identifier"},
      // Parameters before fields: an untyped new_id's name is only used in
      // its field.
      {message("m", {arg("bad-id", Type::NewId), arg("o", Type::Object)}),
       "called `Option::unwrap()` on a `None` value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stop_message([&] { client_gen::gen_methods(interface_named("i", {c.request})); }),
              c.stop)
        << c.request.name;
  }
}

// ---------------------------------------------------------------------------
// Modules

TEST(ClientObjects, OneModulePerInterfaceInFileOrder) {
  Protocol protocol("p");
  EXPECT_TRUE(client_gen::generate_client_objects(protocol).empty());
  // b_second stands before a_third so that sorting by name would show up as a wrong order.
  protocol.interfaces = {interface_named("wl_display"), interface_named("b_second"),
                         interface_named("a_third")};
  EXPECT_EQ(module_names(client_gen::generate_client_objects(protocol)),
            (std::vector<std::string>{"wl_display", "b_second", "a_third"}));
}

TEST(ClientModule, ImportsAndNames) {
  const TokenStream out = client_gen::generate_objects_for(interface_named("zxdg_toplevel_v6"));
  // The text runs on to the first derive, so nothing, such as an enum, may come between the
  // imports and the first derived type when the interface declares none.
  EXPECT_CONTAINS(out, R"rs(pub mod zxdg_toplevel_v6 {
      use std::sync::Arc;
      use std::os::unix::io::OwnedFd;
      use super::quorlin::{
          backend::{
              Backend, WeakBackend, smallvec, ObjectData, ObjectId, InvalidId,
              protocol::{WEnum, Argument, Message, Interface, same_interface}
          },
          QueueProxyData, Proxy, Connection, Dispatch, QueueHandle, DispatchError, Weak,
      };
      #[derive(Debug)])rs");
  EXPECT_CONTAINS(out,
                  "fn interface() -> &'static Interface { &super::ZXDG_TOPLEVEL_V6_INTERFACE }");
  EXPECT_CONTAINS(out, "impl super::quorlin::Proxy for ZxdgToplevelV6 {");
  EXPECT_CONTAINS(out, "Ok(ZxdgToplevelV6 { id, data, version, backend })");
  // No requests: the inherent impl is empty and ends the module.
  EXPECT_CONTAINS(out, "impl ZxdgToplevelV6 {} }");
}

TEST(ClientModule, EmptyInterfaceInFull) {
  // An interface with no messages still gives a full module. Request needs its hidden variant
  // because Rust rejects a lifetime parameter that nothing uses; the Infallible field keeps that
  // variant from being built, so matching on the field needs no arms. Event has no lifetime and
  // can be truly empty. With nothing to decode, parse_event keeps just the arm that reports a bad
  // opcode, and write_request just the hidden variant's arm. An inert proxy holds a null id, no
  // data and version 0.
  EXPECT_TOKENS(client_gen::generate_objects_for(interface_named("wl_thing")), R"rs(
    pub mod wl_thing {
        use std::sync::Arc;
        use std::os::unix::io::OwnedFd;
        use super::quorlin::{
            backend::{
                Backend, WeakBackend, smallvec, ObjectData, ObjectId, InvalidId,
                protocol::{WEnum, Argument, Message, Interface, same_interface}
            },
            QueueProxyData, Proxy, Connection, Dispatch, QueueHandle, DispatchError, Weak,
        };

        #[derive(Debug)]
        #[non_exhaustive]
        pub enum Request<'a> {
            #[doc(hidden)]
            __phantom_lifetime {
                phantom: std::marker::PhantomData<&'a ()>,
                never: std::convert::Infallible
            }
        }
        impl<'a> Request<'a> {
            #[doc = "Get the opcode number of this message"]
            pub fn opcode(&self) -> u16 {
                match *self { Request::__phantom_lifetime { never, .. } => match never {} }
            }
        }

        #[derive(Debug)]
        #[non_exhaustive]
        pub enum Event<> {}
        impl<> Event<> {
            #[doc = "Get the opcode number of this message"]
            pub fn opcode(&self) -> u16 { match *self {} }
        }

        #[doc = "wl_thing\n\nThis interface has no events."]
        #[derive(Debug, Clone)]
        pub struct WlThing {
            id: ObjectId,
            version: u32,
            data: Option<Arc<dyn ObjectData>>,
            backend: WeakBackend,
        }
        impl std::cmp::PartialEq for WlThing {
            fn eq(&self, other: &WlThing) -> bool { self.id == other.id }
        }
        impl std::cmp::Eq for WlThing {}
        impl PartialEq<Weak<WlThing>> for WlThing {
            fn eq(&self, other: &Weak<WlThing>) -> bool { self.id == other.id() }
        }
        impl std::borrow::Borrow<ObjectId> for WlThing {
            fn borrow(&self) -> &ObjectId { &self.id }
        }
        impl std::hash::Hash for WlThing {
            fn hash<H: std::hash::Hasher>(&self, state: &mut H) { self.id.hash(state) }
        }
        impl super::quorlin::Proxy for WlThing {
            type Request<'request> = Request<'request>;
            type Event = Event;
            #[inline]
            fn interface() -> &'static Interface { &super::WL_THING_INTERFACE }
            #[inline]
            fn id(&self) -> ObjectId { self.id.clone() }
            #[inline]
            fn version(&self) -> u32 { self.version }
            #[inline]
            fn data<U: Send + Sync + 'static>(&self) -> Option<&U> {
                self.data.as_ref().and_then(|arc| arc.data_as_any().downcast_ref::<U>())
            }
            fn object_data(&self) -> Option<&Arc<dyn ObjectData>> { self.data.as_ref() }
            fn backend(&self) -> &WeakBackend { &self.backend }
            fn send_request(&self, req: Self::Request<'_>) -> Result<(), InvalidId> {
                let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
                let id = conn.send_request(self, req, None)?;
                debug_assert!(id.is_null());
                Ok(())
            }
            fn send_constructor<I: Proxy>(&self, req: Self::Request<'_>, data: Arc<dyn ObjectData>)
                -> Result<I, InvalidId> {
                let conn = Connection::from_backend(self.backend.upgrade().ok_or(InvalidId)?);
                let id = conn.send_request(self, req, Some(data))?;
                Proxy::from_id(&conn, id)
            }
            #[inline]
            fn from_id(conn: &Connection, id: ObjectId) -> Result<Self, InvalidId> {
                if !same_interface(id.interface(), Self::interface()) && !id.is_null() {
                    return Err(InvalidId);
                }
                let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
                let data = conn.get_object_data(id.clone()).ok();
                let backend = conn.backend().downgrade();
                Ok(WlThing { id, data, version, backend })
            }
            #[inline]
            fn inert(backend: WeakBackend) -> Self {
                WlThing { id: ObjectId::null(), data: None, version: 0, backend }
            }
            fn parse_event(conn: &Connection, msg: Message<ObjectId, OwnedFd>)
                -> Result<(Self, Self::Event), DispatchError> {
                let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
                let mut arg_iter = msg.args.into_iter();
                match msg.opcode {
                    _ => Err(DispatchError::BadMessage {
                        sender_id: msg.sender_id,
                        interface: Self::interface().name,
                        opcode: msg.opcode
                    }),
                }
            }
            fn write_request<'a>(&self, conn: &Connection, msg: Self::Request<'a>)
                -> Result<(Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>,
                           Option<(&'static Interface, u32)>), InvalidId> {
                match msg { Request::__phantom_lifetime { never, .. } => match never {} }
            }
        }
        impl WlThing {}
    }
  )rs");
}

TEST(ClientModule, DocumentationTexts) {
  struct Case {
    std::optional<Description> description;
    bool has_event;
    const char* module_doc;  // nullptr: none
    const char* proxy_doc;
  };
  // A missing description and an empty one differ: the missing one gives no module doc and puts
  // the interface name first in the proxy's text, the empty one gives an empty module doc and
  // leaves just the sentence about events. In the third case the two spaces that indent the body's
  // second line are stripped.
  const std::vector<Case> cases = {
      {std::nullopt, false, nullptr, "wl_thing\n\nThis interface has no events."},
      {std::nullopt, true, nullptr, "wl_thing\n\nSee also the [Event] enum for this interface."},
      {Description{"a thing", "It does\n  things."}, true, "a thing\n\nIt does\nthings.",
       "a thing\n\nIt does\nthings.\n\nSee also the [Event] enum for this interface."},
      {Description{"", ""}, false, "", "This interface has no events."},
  };
  for (const Case& c : cases) {
    Interface iface = interface_named("wl_thing");
    iface.description = c.description;
    if (c.has_event) iface.events.push_back(message("done"));
    const TokenStream out = client_gen::generate_objects_for(iface);
    // string_lit turns the expected text, newlines included, into a string literal, and the struct
    // that follows ties the attribute to the proxy rather than to another documented item.
    const std::string proxy_doc = "#[doc = " + ts::render_compact(ts::string_lit(c.proxy_doc)) +
                                  "] #[derive(Debug, Clone)] pub struct WlThing";
    EXPECT_CONTAINS(out, proxy_doc);
    // Without a module doc the stream has to begin with pub mod itself, so an attribute there,
    // even an empty one, fails the case.
    const TokenStream head = ts::parse(
        c.module_doc ? "#[doc = " + ts::render_compact(ts::string_lit(c.module_doc)) + "] pub mod"
                     : std::string("pub mod"));
    // The comparison is anchored at the start, since a search would also accept the tokens further
    // in. This form of equal reads as many tokens from out as head holds, so out must not be the
    // shorter one.
    EXPECT_TRUE(std::equal(head.tokens().begin(), head.tokens().end(), out.tokens().begin()))
        << ts::render_compact(out);
  }
}

TEST(ClientModule, InlineMembersOfTheProxyImpl) {
  // With no requests the inherent impl is empty, so the functions found are those of the Proxy
  // impl and the few skipped by name below.
  const TokenStream out = client_gen::generate_objects_for(interface_named("wl_thing"));
  // Each member name, and whether `#[inline]` stands right before its `fn`.
  const std::vector<std::pair<std::string, bool>> members = {
      {"interface", true},     {"id", true},
      {"version", true},       {"data", true},
      {"object_data", false},  {"backend", false},
      {"send_request", false}, {"send_constructor", false},
      {"from_id", true},       {"inert", true},
      {"parse_event", false},  {"write_request", false}};
  const auto& t = out.tokens();
  std::vector<std::pair<std::string, bool>> found;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!is_ident(t[i], "fn")) continue;
    const std::string& name = t[i + 1].text;
    if (name == "eq" || name == "borrow" || name == "hash" || name == "opcode") {
      // An attribute ends in a closing bracket, so a Close token right before fn would mean one
      // was attached. The opcode functions pass although they have a doc attribute, because pub
      // stands in between.
      EXPECT_FALSE(i >= 1 && t[i - 1].kind == Token::Kind::Close) << name;
      continue;
    }
    // The attribute is four tokens, #, [, inline and ], so inline sits two places before fn. The
    // bound of 4 makes sure that the whole attribute fits in front and keeps the index from going
    // below zero.
    const bool inline_attr = i >= 4 && is_ident(t[i - 2], "inline");
    found.emplace_back(name, inline_attr);
  }
  EXPECT_EQ(found, members);
}

TEST(ClientModule, SharedPartsAtTheirPlaces) {
  Interface iface = interface_named("wl_thing", {message("ping", {arg("serial", Type::Uint)})},
                                    {message("pong", {arg("serial", Type::Uint)})});
  Enum e;
  e.name = "error";
  iface.enums.push_back(e);
  const TokenStream out = client_gen::generate_objects_for(iface);
  EXPECT_CONTAINS(out, R"rs(Weak, }; #[repr(u32)])rs");
  EXPECT_CONTAINS(out, R"rs(pub enum Error {})rs");
  // The test sets no since version for the request, and the constant comes out as 1.
  EXPECT_CONTAINS(out, R"rs(pub const REQ_PING_SINCE: u32 = 1u32;)rs");
  // A variant without a description still gets an empty doc attribute, unlike the method made from
  // the same request. The searched text ends after Ping, so it says nothing of what follows in the
  // enum.
  EXPECT_CONTAINS(out, R"rs(pub enum Request<'a> { #[doc = ""] Ping { serial: u32, },)rs");
  // Here the closing brace of the enum is included: Pong is the only variant, as Event has no
  // lifetime to keep in use.
  EXPECT_CONTAINS(out, R"rs(pub enum Event<> { #[doc = ""] Pong { serial: u32, }, })rs");
  EXPECT_CONTAINS(out, R"rs(
      fn parse_event(conn: &Connection, msg: Message<ObjectId, OwnedFd>)
          -> Result<(Self, Self::Event), DispatchError> {
          let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();)rs");
  EXPECT_CONTAINS(out, R"rs(
      fn write_request<'a>(&self, conn: &Connection, msg: Self::Request<'a>)
          -> Result<(Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>,
                     Option<(&'static Interface, u32)>), InvalidId> {
          match msg { Request::Ping { serial } =>)rs");
  // The allow attribute follows the opening brace at once, so the undocumented ping has no doc
  // attribute.
  EXPECT_CONTAINS(out, "impl WlThing { #[allow(clippy::too_many_arguments)] pub fn ping(");
}

}  // namespace
}  // namespace wlgen
