// Shared generators (enums, constants, message enums, decoding and encoding
// bodies), compared as token sequences.

#include "common.h"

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

using ts::TokenStream;
using namespace wlgen::test;

// The fixed name "test_iface" shows up in the argument-type stop messages of the body generators,
// so tests that check those texts overwrite iface.name after calling this.
Interface interface_with(std::vector<Message> requests, std::vector<Message> events) {
  return interface_named("test_iface", std::move(requests), std::move(events));
}

// The failure expression the decoder is expected to emit for an unknown opcode, for a wire
// argument pattern that does not match, and for a failed lookup of a typed object argument. There
// is no comma after `msg.opcode`. Token comparison makes that significant, which is why
// FieldValues keeps a second spelling with the comma for new_id lookups.
constexpr const char* kBad =
    "Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: "
    "Self::interface().name, opcode: msg.opcode })";

// ---------------------------------------------------------------------------
// Enums

Entry entry(std::string name, std::uint32_t value) {
  // Summary and description stay at their defaults, and for such an entry gen_enum writes no doc
  // attribute at all. Message variants differ: an undocumented one still gets `#[doc = ""]`.
  Entry e;
  e.name = std::move(name);
  e.value = value;
  return e;
}

// Pins the non-bitfield form from end to end: the snake_case name becomes WrapMode, entries keep
// their declaration order, and each entry appears twice, once as a discriminant and once as a
// try_from arm. The `_ => Err(())` arm is needed because a u32 can hold values that no entry has.
TEST(Enums, OrdinaryEnumInFull) {
  Enum e;
  e.name = "wrap_mode";
  e.entries = {entry("zero", 0), entry("one", 1)};
  EXPECT_TOKENS(gen_enum(e), R"rs(
      #[repr(u32)]
      #[derive(Copy, Clone, Debug, PartialEq, Eq, PartialOrd, Ord, Hash)]
      #[non_exhaustive]
      pub enum WrapMode { Zero = 0, One = 1, }
      impl std::convert::TryFrom<u32> for WrapMode {
          type Error = ();
          fn try_from(val: u32) -> Result<WrapMode, ()> {
              match val { 0 => Ok(WrapMode::Zero), 1 => Ok(WrapMode::One), _ => Err(()) }
          }
      }
      impl std::convert::From<WrapMode> for u32 {
          fn from(val: WrapMode) -> u32 { val as u32 }
      }
  )rs");
}

// A bitfield turns into a bitflags struct instead of a Rust enum, since combined flags are not
// entries of their own. With Pointer = 1 and Keyboard = 16, from_bits accepts 17 (both set) but
// yields None for 2, which ok_or turns into Err(()).
TEST(Enums, BitfieldInFullWithDocInsideTheMacro) {
  Enum e;
  e.name = "caps";
  e.bitfield = true;
  // With an empty description body the doc is just the summary, without a trailing blank line. The
  // attribute has to land inside the macro braces, directly before the derive, so that it
  // documents the generated struct.
  e.description = Description{"capability flags", ""};
  // The value is written in hex here to show that the output prints it in decimal, as 16.
  e.entries = {entry("pointer", 1), entry("keyboard", 0x10)};
  EXPECT_TOKENS(gen_enum(e), R"rs(
      bitflags::bitflags! {
          #[doc = "capability flags"]
          #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
          pub struct Caps: u32 { const Pointer = 1; const Keyboard = 16; }
      }
      impl std::convert::TryFrom<u32> for Caps {
          type Error = ();
          fn try_from(val: u32) -> Result<Caps, ()> { Caps::from_bits(val).ok_or(()) }
      }
      impl std::convert::From<Caps> for u32 {
          fn from(val: Caps) -> u32 { val.bits() }
      }
  )rs");
}

TEST(Enums, EntryNamesAndDocs) {
  Enum e;
  e.name = "transform";
  // Rust identifiers cannot start with a digit, so such names get a leading underscore: "90"
  // becomes _90. The third name starts with U+0663, a digit outside ASCII, and needs the same
  // prefix, so a check for '0' to '9' alone would fail here. "flipped_90" needs none, because its
  // digits end up inside Flipped90.
  e.entries = {entry("90", 1), entry("flipped_90", 5), entry("\xd9\xa3x", 3),  // Arabic-Indic 3
               entry("normal", 0x10)};
  e.entries[0].summary = "quarter turn";
  // This entry has both a summary and a description. The expected doc holds just the description,
  // its two parts joined by a blank line, while entry 0 falls back to its summary.
  e.entries[1].summary = "ignored summary";
  e.entries[1].description = Description{"flipped", "and turned"};
  const TokenStream out = gen_enum(e);
  EXPECT_CONTAINS(out,
                  "pub enum Transform { #[doc = \"quarter turn\"] _90 = 1, "
                  "#[doc = \"flipped\\n\\nand turned\"] Flipped90 = 5, "
                  "_\xd9\xa3x = 3, Normal = 16, }");
  // Checks the end of the try_from match: the last entry's value 0x10 appears as 16, and the
  // catch-all arm follows it directly.
  EXPECT_CONTAINS(out, "16 => Ok(Transform::Normal), _ => Err(())");
}

TEST(Enums, StopsAndEmptyCases) {
  Enum e;
  e.name = "mode";
  // An empty entry name has no first character to capitalise, so generation stops rather than
  // writing a variant without a name.
  e.entries = {entry("", 0)};
  EXPECT_EQ(stop_message([&] { gen_enum(e); }), "called `Option::unwrap()` on a `None` value");
  // The same enum is run again as a bitfield, because flags are written by a different form of
  // output and must stop on an empty name as well.
  e.bitfield = true;
  EXPECT_EQ(stop_message([&] { gen_enum(e); }), "called `Option::unwrap()` on a `None` value");

  // Enums without entries are still written, with an empty body, and both must appear in the
  // combined stream. An interface with no enums gives an empty stream.
  Interface two;
  two.enums.resize(2);
  two.enums[0].name = "first";
  two.enums[1].name = "second";
  const TokenStream out = generate_enums_for(two);
  EXPECT_CONTAINS(out, "pub enum First {}");
  EXPECT_CONTAINS(out, "pub enum Second {}");
  EXPECT_TRUE(generate_enums_for(Interface{}).empty());
}

// ---------------------------------------------------------------------------
// Message constants

TEST(MessageConstants, RequestsThenEventsWithSeparateOpcodes) {
  // Opcodes count from 0 within each direction: destroy is 0, set_title is 1, and configure starts
  // again at 0. The REQ_ and EVT_ prefixes keep the two series apart, so a request and an event
  // may share a name.
  std::vector<Message> requests = {message("destroy"), message("set_title")};
  // Gives one message a version other than 1, so that the SINCE constant is seen to come from the
  // message itself and not from a fixed value.
  requests[1].since = 2;
  EXPECT_TOKENS(gen_msg_constants(requests, {message("configure")}), R"rs(
      #[doc = r" The minimal object version supporting this request"]
      pub const REQ_DESTROY_SINCE: u32 = 1u32;
      #[doc = r" The wire opcode for this request"]
      pub const REQ_DESTROY_OPCODE: u16 = 0u16;
      #[doc = r" The minimal object version supporting this request"]
      pub const REQ_SET_TITLE_SINCE: u32 = 2u32;
      #[doc = r" The wire opcode for this request"]
      pub const REQ_SET_TITLE_OPCODE: u16 = 1u16;
      #[doc = r" The minimal object version supporting this event"]
      pub const EVT_CONFIGURE_SINCE: u32 = 1u32;
      #[doc = r" The wire opcode for this event"]
      pub const EVT_CONFIGURE_OPCODE: u16 = 0u16;
  )rs");
  EXPECT_TRUE(gen_msg_constants({}, {}).empty());
  // The name is upper-cased as a whole: a capital already present stays, and no extra underscore
  // is put before it, so "get_V2" gives GET_V2.
  EXPECT_CONTAINS(gen_msg_constants({message("get_V2")}, {}), "REQ_GET_V2_SINCE");
}

// ---------------------------------------------------------------------------
// Message enums

TEST(MessageEnum, EmptyListsPerDirection) {
  // A received enum has no lifetime parameter, since its file descriptors are owned. With no
  // variants the type has no values, so Rust accepts `match *self {}` without arms as a complete
  // match.
  EXPECT_TOKENS(gen_message_enum("Event", Side::Client, true, {}), R"rs(
      #[derive(Debug)]
      #[non_exhaustive]
      pub enum Event<> {}
      impl<> Event<> {
          #[doc = "Get the opcode number of this message"]
          pub fn opcode(&self) -> u16 { match *self {} }
      }
  )rs");
  // A sent enum takes 'a for borrowed file descriptors. Rust rejects a lifetime parameter that no
  // field uses, so the hidden variant carries it in PhantomData even when there are no messages.
  // Its Infallible field means the variant can never be built, and `match never {}` handles its
  // arm without producing an opcode.
  EXPECT_TOKENS(gen_message_enum("Request", Side::Client, false, {}), R"rs(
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
  )rs");
}

TEST(MessageEnum, VariantsAndOpcodeArms) {
  // The four requests cover the three variant shapes. No arguments gives a unit variant such as
  // Destroy. A typed new_id sent by the client is an argument without a field, which leaves
  // GetCallback with empty braces. An ordinary argument gives SetX a field. The second plain
  // message at the end shows that the numbering carries on past the braced variants.
  const std::vector<Message> requests = {
      message("destroy"), message("get_callback", {arg("callback", Type::NewId, "wl_callback")}),
      message("set_x", {arg("x", Type::Int)}), message("fourth")};
  const TokenStream out = gen_message_enum("Request", Side::Client, false, requests);
  EXPECT_CONTAINS(out, R"rs(pub enum Request<'a> {
      #[doc = ""] Destroy,
      #[doc = ""] GetCallback {},
      #[doc = ""] SetX { x: i32, },
      #[doc = ""] Fourth,
      #[doc(hidden)]
      __phantom_lifetime { phantom: std::marker::PhantomData<&'a ()>, never: std::convert::Infallible }
  })rs");
  // The opcode is the position in the list, 0 to 3 here. The arm's pattern depends on whether the
  // message has arguments, not on whether it has fields, so GetCallback is matched with `{ .. }`
  // although its body is empty.
  EXPECT_CONTAINS(out, R"rs(match *self {
      Request::Destroy => 0u16,
      Request::GetCallback { .. } => 1u16,
      Request::SetX { .. } => 2u16,
      Request::Fourth => 3u16,
      Request::__phantom_lifetime { never, .. } => match never {}
  })rs");
}

// One argument's field in a one-message enum, for each side and direction.
struct FieldCase {
  // The sole argument of the message under test, so the expected tokens can cover the variant's
  // whole body.
  Arg arg;
  Side side;
  // True when this side decodes the enum, false when it sends it. Together with side it decides
  // the type of new_id fields, while file descriptors depend on this flag alone.
  bool receiving;
  // Empty when the argument must produce no field at all.
  const char* field;  // tokens between `Msg {` and `}`
};

// Maps each argument type to its Rust field type. Numbers, strings and arrays do not depend on
// side or direction. The module of an untyped object id follows the side. A typed new_id is
// wrapped in New when the server receives it, vanishes when the client sends it, and is a plain
// object otherwise.
TEST(MessageEnum, FieldTypes) {
  const Arg fd = arg("fd", Type::Fd);
  const Arg typed_new = arg("id", Type::NewId, "wl_surface");
  const Arg untyped_new = arg("id", Type::NewId);
  const Arg untyped_obj = arg("o", Type::Object);
  // An enum reference with a dot, "wl_output.transform", resolves to another interface's module,
  // super::wl_output::Transform. One without a dot, "mode", names a type of the current module.
  // The argument called "move" is a Rust keyword and therefore becomes _move.
  const std::vector<FieldCase> cases = {
      {arg("x", Type::Int), Side::Client, false, "x: i32,"},
      {arg("x", Type::Uint), Side::Server, true, "x: u32,"},
      {arg("x", Type::Fixed), Side::Client, true, "x: f64,"},
      {arg("s", Type::Str), Side::Server, false, "s: String,"},
      {arg("a", Type::Array), Side::Client, true, "a: Vec<u8>,"},
      {arg("o", Type::Object, "wl_surface"), Side::Client, false,
       "o: super::wl_surface::WlSurface,"},
      {untyped_obj, Side::Client, true, "o: super::quorlin::ObjectId,"},
      {untyped_obj, Side::Server, false, "o: super::tavisk::ObjectId,"},
      {typed_new, Side::Client, false, ""},
      {typed_new, Side::Client, true, "id: super::wl_surface::WlSurface,"},
      {typed_new, Side::Server, true, "id: New<super::wl_surface::WlSurface>,"},
      {typed_new, Side::Server, false, "id: super::wl_surface::WlSurface,"},
      {untyped_new, Side::Client, false, "id: (&'static Interface, u32),"},
      {untyped_new, Side::Client, true, "id: (String, u32, super::quorlin::ObjectId),"},
      {untyped_new, Side::Server, true, "id: (String, u32, super::tavisk::ObjectId),"},
      {untyped_new, Side::Server, false, "id: (String, u32, super::tavisk::ObjectId),"},
      {fd, Side::Client, false, "fd: std::os::unix::io::BorrowedFd<'a>,"},
      {fd, Side::Server, false, "fd: std::os::unix::io::BorrowedFd<'a>,"},
      {fd, Side::Client, true, "fd: OwnedFd,"},
      {fd, Side::Server, true, "fd: OwnedFd,"},
      {with_enum(arg("f", Type::Uint), "wl_output.transform"), Side::Client, true,
       "f: WEnum<super::wl_output::Transform>,"},
      {with_enum(arg("f", Type::Int), "mode"), Side::Server, false, "f: WEnum<Mode>,"},
      {arg("move", Type::Int), Side::Client, true, "_move: i32,"},
      // allow-null takes effect on string, object, array and typed new_id
      {nullable(arg("s", Type::Str)), Side::Client, true, "s: Option<String>,"},
      {nullable(arg("o", Type::Object, "wl_surface")), Side::Server, true,
       "o: Option<super::wl_surface::WlSurface>,"},
      {nullable(untyped_obj), Side::Client, true, "o: Option<super::quorlin::ObjectId>,"},
      {nullable(arg("a", Type::Array)), Side::Server, false, "a: Option<Vec<u8>>,"},
      {nullable(typed_new), Side::Server, true, "id: Option<New<super::wl_surface::WlSurface>>,"},
      {nullable(typed_new), Side::Client, false, ""},
      // ... and on nothing else
      {nullable(arg("x", Type::Int)), Side::Client, true, "x: i32,"},
      {nullable(arg("x", Type::Uint)), Side::Client, false, "x: u32,"},
      {nullable(arg("x", Type::Fixed)), Side::Server, true, "x: f64,"},
      {nullable(fd), Side::Server, true, "fd: OwnedFd,"},
      {nullable(untyped_new), Side::Client, false, "id: (&'static Interface, u32),"},
      {nullable(with_enum(arg("f", Type::Uint), "mode")), Side::Client, true, "f: WEnum<Mode>,"},
  };
  for (const FieldCase& c : cases) {
    const TokenStream out = gen_message_enum("Msg", c.side, c.receiving, {message("m", {c.arg})});
    // The expected text runs from the opening brace to the closing one, so a surplus field or doc
    // attribute would fail the match. For an empty field string it reduces to the tokens `M { },`.
    EXPECT_CONTAINS(out, std::string("#[doc = \"\"] M { ") + c.field + " },");
  }
}

TEST(MessageEnum, FieldDocsFromDescriptionOrSummary) {
  // The first argument has both texts and must show just its description, while the second has a
  // summary alone and must show that. Unlike a variant, a field with neither gets no doc
  // attribute, as the FieldTypes cases show.
  Arg described = arg("a", Type::Int);
  described.summary = "not used";
  described.description = Description{"first", "second"};
  Arg summarised = arg("b", Type::Int);
  summarised.summary = "the b";
  const TokenStream out =
      gen_message_enum("Event", Side::Client, true, {message("m", {described, summarised})});
  EXPECT_CONTAINS(out, R"rs(M { #[doc = "first\n\nsecond"] a: i32, #[doc = "the b"] b: i32, })rs");
}

TEST(MessageEnum, VariantDocTexts) {
  struct Case {
    // When set, the loop gives the message a description whose body has indentation and blank
    // edges.
    bool described;
    bool destructor;
    std::uint32_t since;
    // Selects the wording "once received" or "once sent". The side is the same in each case, so
    // the choice must come from this flag.
    bool receiving;
    const char* doc;
  };
  // The doc is built in a fixed order: description, destructor note, version note. A blank line
  // separates the description from the notes, and the two notes are separated by a single newline.
  // Version 1 adds no note, since it is available from the start, and a message with none of the
  // three keeps an empty doc string.
  const std::vector<Case> cases = {
      {false, false, 1, true, ""},
      {false, true, 1, true,
       "This is a destructor, once received this object cannot be used any longer."},
      {false, false, 4, false, "Only available since version 4 of the interface"},
      {true, false, 1, false, "set it\n\nfirst line\nsecond line"},
      {true, true, 3, false,
       "set it\n\nfirst line\nsecond line\n\nThis is a destructor, once sent this object cannot "
       "be used any longer.\nOnly available since version 3 of the interface"},
  };
  for (const Case& c : cases) {
    Message m = message("m");
    // Each body line loses its indentation and the blank edges are dropped: "\n  first line\n
    // second line\n  " must come out as "first line\nsecond line".
    if (c.described) m.description = Description{"set it", "\n  first line\n  second line\n  "};
    if (c.destructor) m.type = Type::Destructor;
    m.since = c.since;
    const TokenStream out = gen_message_enum("Request", Side::Server, c.receiving, {m});
    // The expected text goes through string_lit and render_compact so that its newlines are
    // escaped as in a generated literal. The closing `M,` ties the doc to the variant and not to
    // the enum.
    EXPECT_CONTAINS(out, "#[doc = " + ts::render_compact(ts::string_lit(c.doc)) + "] M,");
  }
}

TEST(MessageEnum, DestructorArgumentStops) {
  // Destructor is a type for messages, as VariantDocTexts uses it. As an argument type it has no
  // Rust field, so building the enum must stop in both directions.
  const std::vector<Message> messages = {message("m", {arg("d", Type::Destructor)})};
  for (bool receiving : {true, false}) {
    EXPECT_EQ(stop_message([&] { gen_message_enum("Request", Side::Client, receiving, messages); }),
              "An argument cannot have type \"destructor\".");
  }
}

// ---------------------------------------------------------------------------
// Decoding

TEST(ParseBody, NoMessagesInFull) {
  // Even without messages the lookup of `me` and the argument iterator are written, and the match
  // is left with its catch-all arm alone. An unknown opcode therefore ends in BadMessage and not
  // in a panic.
  EXPECT_TOKENS(gen_parse_body(interface_with({}, {}), Side::Client), std::string(R"rs(
      let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
      let mut arg_iter = msg.args.into_iter();
      match msg.opcode { _ => )rs") + kBad + ", }");
}

TEST(ParseBody, ArmsOfTheReceivedList) {
  // Requests and events use different argument names and types, so that decoding the wrong list
  // would be noticed. The three events have zero, two and one arguments, since each count gives a
  // different `if let` pattern.
  const Interface iface = interface_with(
      {message("req", {arg("r", Type::Int)})},
      {message("enter"), message("motion", {arg("x", Type::Fixed), arg("name", Type::Str)}),
       message("third", {with_enum(arg("mode", Type::Int), "wl_output.mode")})});
  // With no arguments the pattern is `() = ()`, which always matches, so the arm keeps the same
  // shape as the others. With one argument the parentheses merely group and form no tuple. Fixed
  // values arrive as integers scaled by 256, so 640 decodes to 2.5. The last numbered arm has no
  // comma before `_`, which Rust allows after a block.
  const TokenStream client = gen_parse_body(iface, Side::Client);
  const std::string bad = kBad;
  EXPECT_CONTAINS(client, R"rs(
      0u16 => { if let () = () { Ok((me, Event::Enter {})) } else { )rs" +
                              bad + R"rs( } },
      1u16 => {
          if let (Some(Argument::Fixed(x)), Some(Argument::Str(name))) = (arg_iter.next(), arg_iter.next()) {
              Ok((me, Event::Motion {
                  x: (x as f64) / 256.,
                  name: String::from_utf8_lossy(name.as_ref().unwrap().as_bytes()).into_owned()
              }))
          } else { )rs" + bad +
                              R"rs( }
      },
      2u16 => {
          if let (Some(Argument::Int(mode))) = (arg_iter.next()) {
              Ok((me, Event::Third { mode: From::from(mode as u32) }))
          } else { )rs" + bad +
                              R"rs( }
      }
      _ => )rs" + bad + ",");
  // The request's argument must not appear in the client's decoder, which handles events alone.
  EXPECT_NOT_CONTAINS(client, "Argument::Int(r)");
  // The server decodes the requests instead.
  EXPECT_CONTAINS(gen_parse_body(iface, Side::Server),
                  "if let (Some(Argument::Int(r))) = (arg_iter.next()) { "
                  "Ok((me, Request::Req { r })) }");
}

// Shared by the decoding and encoding tables. In WriteBody.ArgumentValues, value holds an
// expression or a run of statements from the encoder instead of a decoded field.
struct ValueCase {
  Arg arg;
  Side side;
  std::string value;  // the field of the decoded variant
};

// Covers how each wire value is turned into its field. Values that need no conversion use the
// field shorthand, `x` instead of `x: x`, and this still works for a renamed keyword such as _type
// because pattern and field share the new name.
TEST(ParseBody, FieldValues) {
  // The same failure as kBad but with a comma after `msg.opcode`, which is the spelling expected
  // inside new_id lookups.
  const std::string bad_comma =
      "Err(DispatchError::BadMessage { sender_id: msg.sender_id, interface: "
      "Self::interface().name, opcode: msg.opcode, })";
  // The server's lookup of a new_id object, kept apart because the plain and the nullable case
  // wrap the same tokens, one in New::wrap and the other in Some(New::wrap(...)).
  const std::string callback_lookup =
      "match <super::wl_callback::WlCallback as Resource>::from_id(conn, id.clone()) "
      "{ Ok(p) => p, Err(_) => return " +
      bad_comma + ", }";
  // Null is recognised differently per type: a string by its Option, an object or new_id by
  // is_null, an array by a length of 0. An empty array and an absent one are thus the same to a
  // nullable field, and both decode to None. Allow-null on numbers or enum arguments changes
  // nothing. Object lookups go through Proxy on the client and Resource on the server.
  const std::vector<ValueCase> cases = {
      {arg("x", Type::Int), Side::Client, "x"},
      {arg("fd", Type::Fd), Side::Server, "fd"},
      {nullable(arg("x", Type::Uint)), Side::Client, "x"},
      {nullable(arg("x", Type::Fixed)), Side::Client, "x: (x as f64) / 256."},
      {nullable(arg("s", Type::Str)), Side::Server,
       "s: s.as_ref().map(|s| String::from_utf8_lossy(s.as_bytes()).into_owned())"},
      {arg("o", Type::Object, "wl_surface"), Side::Client,
       "o: match <super::wl_surface::WlSurface as Proxy>::from_id(conn, o.clone()) { Ok(p) => p, "
       "Err(_) => return " +
           std::string(kBad) + ", }"},
      {arg("o", Type::Object), Side::Server, "o: o.clone()"},
      {nullable(arg("o", Type::Object)), Side::Client,
       "o: if o.is_null() { None } else { Some(o.clone()) }"},
      {arg("id", Type::NewId, "wl_callback"), Side::Server,
       "id: New::wrap(" + callback_lookup + ")"},
      {nullable(arg("id", Type::NewId, "wl_callback")), Side::Server,
       "id: if id.is_null() { None } else { Some(New::wrap(" + callback_lookup + ")) }"},
      {arg("id", Type::NewId, "wl_data_offer"), Side::Client,
       "id: match <super::wl_data_offer::WlDataOffer as Proxy>::from_id(conn, id.clone()) "
       "{ Ok(p) => p, Err(_) => return " +
           bad_comma + ", }"},
      {arg("a", Type::Array), Side::Client, "a: *a"},
      {nullable(arg("a", Type::Array)), Side::Server,
       "a: if a.len() == 0 { None } else { Some(*a) }"},
      {with_enum(arg("f", Type::Uint), "mode"), Side::Server, "f: From::from(f as u32)"},
      {nullable(with_enum(arg("f", Type::Uint), "mode")), Side::Client, "f: From::from(f as u32)"},
      {arg("type", Type::Int), Side::Client, "_type"},
  };
  for (const ValueCase& c : cases) {
    // The message is placed in both lists, so the side alone decides whether an Event or a Request
    // is decoded.
    const Interface iface = interface_with({message("m", {c.arg})}, {message("m", {c.arg})});
    // The variant's opening and closing braces enclose the value, so it must be the entire field
    // list and not merely a part of it.
    EXPECT_CONTAINS(gen_parse_body(iface, c.side),
                    (c.side == Side::Client ? "Event::M { " : "Request::M { ") + c.value + " }");
  }
}

// An untyped new_id travels as interface name, version and id, and is
// decoded into the field's (String, u32, ObjectId) tuple on both sides.
TEST(ParseBody, UntypedNewIdTakesThreeWireValues) {
  // Two arguments need four next() calls: one for name and three for the new_id. The id is marked
  // nullable to show that this has no effect on an untyped new_id, whose tuple is not wrapped in
  // Option.
  const Message m = message("bind", {arg("name", Type::Uint), nullable(arg("id", Type::NewId))});
  for (Side side : {Side::Client, Side::Server}) {
    const std::string msg_type = side == Side::Client ? "Event" : "Request";
    // The order of the pattern is the wire order, interface name, version, id, and must agree with
    // what the encoder pushes. A different order would bind values to the wrong names or fail to
    // match the argument kinds.
    EXPECT_CONTAINS(gen_parse_body(interface_with({m}, {m}), side), R"rs(
        if let (
            Some(Argument::Uint(name)),
            Some(Argument::Str(id_interface)),
            Some(Argument::Uint(id_version)),
            Some(Argument::NewId(id))
        ) = (arg_iter.next(), arg_iter.next(), arg_iter.next(), arg_iter.next()) {
            Ok((me, )rs" + msg_type + R"rs(::Bind {
                name,
                id: (
                    String::from_utf8_lossy(id_interface.as_ref().unwrap().as_bytes()).into_owned(),
                    id_version,
                    id.clone(),
                )
            }))
        })rs");
  }
}

TEST(ParseBody, UntypedNewIdBindingsAvoidOtherArguments) {
  // The helper bindings are derived from the argument's name, giving id_interface and id_version.
  // The second argument already uses id_interface, and Rust rejects a name bound twice in one
  // pattern, so the helper gets a trailing underscore. The third argument, id_version_, differs
  // from id_version, so that helper stays as it is.
  const Message m = message("bind", {arg("id", Type::NewId), arg("id_interface", Type::Uint),
                                     arg("id_version_", Type::Int)});
  const TokenStream out = gen_parse_body(interface_with({}, {m}), Side::Client);
  EXPECT_CONTAINS(out, R"rs((
      Some(Argument::Str(id_interface_)),
      Some(Argument::Uint(id_version)),
      Some(Argument::NewId(id)),
      Some(Argument::Uint(id_interface)),
      Some(Argument::Int(id_version_))
  ))rs");
  // The tuple must read the renamed helper. Using id_interface here would pick up the unrelated
  // Uint argument.
  EXPECT_CONTAINS(out,
                  "id: (String::from_utf8_lossy(id_interface_.as_ref().unwrap().as_bytes())"
                  ".into_owned(), id_version, id.clone(),)");
}

TEST(ParseBody, DestructorArgumentStops) {
  // Each list has its own faulty argument, so the stop text shows which list was decoded. In the
  // event the fault comes second, after a valid argument, and must still be the one named.
  Interface iface =
      interface_with({message("req", {arg("d", Type::Destructor)})},
                     {message("evt", {arg("x", Type::Int), arg("bad", Type::Destructor)})});
  iface.name = "wl_thing";
  // The text gives interface, message and argument names as they stand in the protocol, without
  // Rust casing. It differs from the stop text of gen_message_enum, which names no argument.
  EXPECT_EQ(stop_message([&] { gen_parse_body(iface, Side::Client); }),
            "Argument wl_thing.evt.bad has type destructor ?!");
  EXPECT_EQ(stop_message([&] { gen_parse_body(iface, Side::Server); }),
            "Argument wl_thing.req.d has type destructor ?!");
}

// ---------------------------------------------------------------------------
// Encoding

TEST(WriteBody, NoMessagesInFull) {
  // The encoder matches on an enum it knows in full, so there is no catch-all arm. The hidden
  // lifetime variant still needs one for the match to be exhaustive. The client encodes requests
  // and the server events.
  EXPECT_TOKENS(gen_write_body(interface_with({}, {}), Side::Client),
                "match msg { Request::__phantom_lifetime { never, .. } => match never {} }");
  EXPECT_TOKENS(gen_write_body(interface_with({}, {}), Side::Server),
                "match msg { Event::__phantom_lifetime { never, .. } => match never {} }");
}

TEST(WriteBody, ClientArms) {
  // The three requests give the three forms of child_spec: no new object, a new object of known
  // interface, and one whose interface the caller picks at run time.
  const Interface iface = interface_with(
      {message("destroy"), message("sync", {arg("callback", Type::NewId, "wl_callback")}),
       message("bind", {arg("name", Type::Uint), arg("id", Type::NewId)})},
      {message("evt", {arg("e", Type::Int)})});
  // For sync the interface is known and the version is taken from the parent object. For bind both
  // come from the caller's tuple, id.0 and id.1. In either case the pushed id is null, as the
  // client has no id for the object yet at this point. Sync's pattern is empty because its enum
  // variant has no field for the callback.
  const TokenStream out = gen_write_body(iface, Side::Client);
  EXPECT_CONTAINS(out, R"rs(match msg {
      Request::Destroy {} => {
          let child_spec = None;
          let args = smallvec::SmallVec::new();
          Ok((Message { sender_id: self.id.clone(), opcode: 0u16, args }, child_spec))
      },
      Request::Sync {} => {
          let child_spec = {
              let my_info = conn.object_info(self.id())?;
              Some((super::wl_callback::WlCallback::interface(), my_info.version))
          };
          let args = { let mut vec = smallvec::SmallVec::new();
                       vec.push(Argument::NewId(ObjectId::null())); vec };
          Ok((Message { sender_id: self.id.clone(), opcode: 1u16, args }, child_spec))
      },
      Request::Bind { name, id } => {
          let child_spec = Some((id.0, id.1));
          let args = { let mut vec = smallvec::SmallVec::new();
                       vec.push(Argument::Uint(name));
                       vec.push(Argument::Str(Some(Box::new(std::ffi::CString::new(id.0.name).unwrap()))));
                       vec.push(Argument::Uint(id.1));
                       vec.push(Argument::NewId(ObjectId::null()));
                       vec };
          Ok((Message { sender_id: self.id.clone(), opcode: 2u16, args }, child_spec))
      },
      Request::__phantom_lifetime { never, .. } => match never {}
  })rs");
  EXPECT_NOT_CONTAINS(out, "Argument::Int(e)");
}

TEST(WriteBody, ServerArmsAndArgumentListForms) {
  // Four and five arguments lie on either side of the switch between the two list forms: up to
  // four are pushed one by one into a SmallVec, while five go through from_vec.
  const std::vector<Arg> four = {arg("a", Type::Int), arg("b", Type::Int), arg("c", Type::Int),
                                 arg("d", Type::Int)};
  std::vector<Arg> five = four;
  five.push_back(arg("e", Type::Int));
  const Interface iface = interface_with({}, {message("four", four), message("five", five)});
  // Server arms return a bare Message, without the child_spec that the client pairs with it.
  EXPECT_TOKENS(gen_write_body(iface, Side::Server), R"rs(match msg {
      Event::Four { a, b, c, d } => Ok(Message {
          sender_id: self.id.clone(),
          opcode: 0u16,
          args: { let mut vec = smallvec::SmallVec::new();
                  vec.push(Argument::Int(a)); vec.push(Argument::Int(b));
                  vec.push(Argument::Int(c)); vec.push(Argument::Int(d)); vec },
      }),
      Event::Five { a, b, c, d, e } => Ok(Message {
          sender_id: self.id.clone(),
          opcode: 1u16,
          args: smallvec::SmallVec::from_vec(vec![Argument::Int(a), Argument::Int(b),
              Argument::Int(c), Argument::Int(d), Argument::Int(e)]),
      }),
      Event::__phantom_lifetime { never, .. } => match never {}
  })rs");
}

TEST(WriteBody, ArgumentValues) {
  // These expressions mirror the decoder's: a fixed value is multiplied by 256, so 2.5 is sent as
  // 640, and None becomes a null string, a null object id or an empty array. An enum on a signed
  // argument is converted to u32 first and then cast to i32, because the generated enums convert
  // to u32. For an untyped new_id, allow-null is ignored and three values are pushed.
  const std::vector<ValueCase> cases = {
      {with_enum(arg("x", Type::Int), "mode"), Side::Client,
       "Argument::Int(Into::<u32>::into(x) as i32)"},
      {nullable(arg("x", Type::Int)), Side::Server, "Argument::Int(x)"},
      {with_enum(arg("x", Type::Uint), "a.b"), Side::Server, "Argument::Uint(x.into())"},
      {arg("x", Type::Fixed), Side::Client, "Argument::Fixed((x * 256.) as i32)"},
      {arg("s", Type::Str), Side::Client,
       "Argument::Str(Some(Box::new(std::ffi::CString::new(s).unwrap())))"},
      {nullable(arg("s", Type::Str)), Side::Server,
       "Argument::Str(s.map(|s| Box::new(std::ffi::CString::new(s).unwrap())))"},
      {arg("o", Type::Object, "wl_surface"), Side::Client, "Argument::Object(Proxy::id(&o))"},
      {nullable(arg("o", Type::Object, "wl_surface")), Side::Client,
       "if let Some(obj) = o { Argument::Object(Proxy::id(&obj)) } "
       "else { Argument::Object(ObjectId::null()) }"},
      {nullable(arg("o", Type::Object, "wl_surface")), Side::Server,
       "if let Some(obj) = o { Argument::Object(Resource::id(&obj)) } "
       "else { Argument::Object(ObjectId::null()) }"},
      {arg("id", Type::NewId, "wl_data_offer"), Side::Server, "Argument::NewId(Resource::id(&id))"},
      {nullable(arg("id", Type::NewId, "wl_data_offer")), Side::Server,
       "if let Some(obj) = id { Argument::NewId(Resource::id(&obj)) } "
       "else { Argument::NewId(ObjectId::null()) }"},
      // The server's untyped new_id field is (interface name, version, id).
      {nullable(arg("id", Type::NewId)), Side::Server,
       "vec.push(Argument::Str(Some(Box::new(std::ffi::CString::new(id.0).unwrap())))); "
       "vec.push(Argument::Uint(id.1)); vec.push(Argument::NewId(id.2));"},
      {arg("a", Type::Array), Side::Server, "Argument::Array(Box::new(a))"},
      {nullable(arg("a", Type::Array)), Side::Client,
       "if let Some(array) = a { Argument::Array(Box::new(array)) } "
       "else { Argument::Array(Box::new(Vec::new())) }"},
      {nullable(arg("fd", Type::Fd)), Side::Client, "Argument::Fd(fd)"},
      {arg("move", Type::Uint), Side::Client, "Argument::Uint(_move)"},
  };
  for (const ValueCase& c : cases) {
    const Interface iface = interface_with({message("m", {c.arg})}, {message("m", {c.arg})});
    // Just a fragment of the body is compared here. The framing around it is covered by ClientArms
    // and ServerArmsAndArgumentListForms.
    EXPECT_CONTAINS(gen_write_body(iface, c.side), c.value);
  }
}

TEST(WriteBody, Stops) {
  // The request creates two objects, but child_spec has room for one, so the client encoder stops
  // at the second. It makes no difference that one is typed and the other is not.
  Interface iface = interface_with(
      {message("two", {arg("a", Type::NewId, "wl_callback"), arg("b", Type::NewId)})},
      {message("evt", {arg("gone", Type::Destructor)})});
  iface.name = "wl_thing";
  EXPECT_EQ(stop_message([&] { gen_write_body(iface, Side::Client); }),
            "assertion failed: child_spec.is_none()");
  // Must run before the swap below, while the faulty event is still in the list that the server
  // encodes.
  EXPECT_EQ(stop_message([&] { gen_write_body(iface, Side::Server); }),
            "Argument wl_thing.evt.gone has type destructor ?!");
  // The server tells the runtime nothing about new objects, so two new_ids are fine there.
  std::swap(iface.requests, iface.events);
  // After the swap the two-object message is an event. Each new_id is encoded in its own form: the
  // typed one pushes the id of an existing resource, and the untyped one starts with its interface
  // name.
  EXPECT_CONTAINS(gen_write_body(iface, Side::Server),
                  "vec.push(Argument::NewId(Resource::id(&a))); "
                  "vec.push(Argument::Str(Some(Box::new(std::ffi::CString::new(b.0).unwrap()))));");
}

// ---------------------------------------------------------------------------
// Which of several faults in one message is reported

TEST(StopOrder, FaultsAreReportedInTheOrderTheyAreWritten) {
  // Selects the generator for a case. RequestEnum writes an enum from the requests alone, while
  // the other two write function bodies from a whole interface.
  enum class Gen { RequestEnum, ParseBody, WriteBody };
  struct Case {
    const char* what;
    Gen gen;
    Side side;
    Message message;
    const char* stop;  // nullptr: no stop
  };
  // Most messages here hold two faults, and the expected text names the one that must win. In the
  // first case both the name "bad-name" and the Destructor argument would stop the generator, and
  // the name is written first. For the encoder, a bad name in a later argument wins over a bad
  // type in an earlier one, because the whole pattern precedes the values. The nullptr cases have
  // an invalid name that is never written.
  const std::vector<Case> cases = {
      {"variant name before a field type", Gen::RequestEnum, Side::Client,
       message("bad-name", {arg("d", Type::Destructor)}), "\"Bad-name\" is not a valid identifier"},
      {"field name before its type", Gen::RequestEnum, Side::Client,
       message("m", {arg("a-b", Type::Object, "c-d")}), "\"a-b\" is not a valid identifier"},
      {"field name before its type", Gen::RequestEnum, Side::Server,
       message("m", {arg("a-b", Type::Destructor)}), "\"a-b\" is not a valid identifier"},
      {"no field, no name", Gen::RequestEnum, Side::Client,
       message("m", {arg("new-id", Type::NewId, "wl_callback")}), nullptr},
      {"variant name before the field values", Gen::ParseBody, Side::Server,
       message("bad-name", {arg("o", Type::Object, "c-d")}),
       "\"Bad-name\" is not a valid identifier"},
      {"variant name before the values", Gen::WriteBody, Side::Client,
       message("bad-name", {arg("d", Type::Destructor)}), "\"Bad-name\" is not a valid identifier"},
      {"whole pattern before the values", Gen::WriteBody, Side::Server,
       message("m", {arg("d", Type::Destructor), arg("y-z", Type::Int)}),
       "\"y-z\" is not a valid identifier"},
      {"whole pattern before the values", Gen::WriteBody, Side::Client,
       message("m", {arg("a", Type::NewId, "c-d"), arg("y-z", Type::Int)}),
       "\"y-z\" is not a valid identifier"},
      {"a new object the client asks for is not bound", Gen::WriteBody, Side::Client,
       message("m", {arg("new-id", Type::NewId, "wl_callback")}), nullptr},
  };
  for (const Case& c : cases) {
    // Two descriptions are used twice, so the trace narrows a failure down to a group of cases,
    // and the stop text tells the rest.
    SCOPED_TRACE(c.what);
    const Interface iface = interface_with({c.message}, {});
    auto run = [&] {
      switch (c.gen) {
        case Gen::RequestEnum:
          // The messages are requests, so the receiving side is the server. Deriving the flag from
          // side keeps the two consistent.
          return gen_message_enum("Request", c.side, c.side == Side::Server, iface.requests);
        case Gen::ParseBody:
          return gen_parse_body(iface, c.side);
        case Gen::WriteBody:
          // Encoding is handled after the switch because the server needs the message moved into
          // the event list, while iface holds it as a request.
          break;
      }
      // The client sends the requests, the server the events.
      return c.side == Side::Client ? gen_write_body(iface, c.side)
                                    : gen_write_body(interface_with({}, {c.message}), c.side);
    };
    if (c.stop == nullptr) {
      // Calling run() directly also shows that the invalid argument name does not stop the
      // generator. Checking for output guards against passing on an empty stream.
      EXPECT_FALSE(run().empty());
    } else {
      EXPECT_EQ(stop_message(run), c.stop);
    }
  }
}

TEST(EffectiveAllowNull, OnlyNullableShapesWithoutEnum) {
  // Allow-null counts for strings, arrays, objects with or without an interface, and new_ids with
  // one. It is ignored on numbers, file descriptors and untyped new_ids, and an enum reference
  // cancels it even on a string or object. Without the flag the result is false whatever the type.
  struct Case {
    Arg arg;
    bool expected;
  };
  const std::vector<Case> cases = {
      {nullable(arg("s", Type::Str)), true},
      {nullable(arg("o", Type::Object)), true},
      {nullable(arg("o", Type::Object, "wl_surface")), true},
      {nullable(arg("a", Type::Array)), true},
      {nullable(arg("id", Type::NewId, "wl_surface")), true},
      {nullable(arg("id", Type::NewId)), false},
      {nullable(arg("x", Type::Int)), false},
      {nullable(arg("x", Type::Uint)), false},
      {nullable(arg("x", Type::Fixed)), false},
      {nullable(arg("fd", Type::Fd)), false},
      {nullable(with_enum(arg("s", Type::Str), "mode")), false},
      {nullable(with_enum(arg("o", Type::Object, "wl_surface"), "mode")), false},
      {arg("s", Type::Str), false},
      {arg("o", Type::Object, "wl_surface"), false},
  };
  for (const Case& c : cases) {
    // Several cases share a name such as "x" or "o", so the numeric type is printed too.
    EXPECT_EQ(effective_allow_null(c.arg), c.expected) << c.arg.name << " " << int(c.arg.type);
  }
}

}  // namespace
}  // namespace wlgen
