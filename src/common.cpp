// The pieces of an interface module that the client and the server share:
// enums, message constants, the `Request`/`Event` enums and the bodies that
// decode received messages into them and encode sent ones from them.

#include "common.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "stop.h"
#include "tokenstream/quote.h"
#include "tokenstream/unicode.h"
#include "util.h"

namespace wlgen {

namespace {

using ts::TokenStream;

// Rust's own panic text for unwrapping an absent value, used as the message of the Stop thrown
// when an entry has an empty name or when arg_interface is asked for an interface that the
// argument lacks.
constexpr const char* kUnwrapNone = "called `Option::unwrap()` on a `None` value";

// ---------------------------------------------------------------------------
// Names shared by all generators of this file

// The identifier that stands for an argument everywhere: enum field, binding
// and method parameter.
TokenStream arg_ident(const Arg& arg) { return ts::ident(escaped_name(arg.name)); }

// The enum declaration, its opcode() match and the decoding and encoding arms take a message's
// variant name from here. They must keep doing so, since the generated pieces refer to each other
// only by spelling.
TokenStream variant_ident(const Message& message) {
  return ts::ident(snake_to_camel(message.name));
}

// A message's opcode is its zero-based position in its own list, so the first request and the
// first event both have opcode 0. Nothing may sort or filter a message list before this point, or
// the generated numbers stop matching the wire.
TokenStream opcode_lit(std::size_t position) {
  return ts::int_lit(static_cast<std::uint16_t>(position), "u16");
}

// The runtime library of a side, as the generated modules reach it.
TokenStream runtime_lib(Side side) {
  return ts::ident(side == Side::Client ? "quorlin" : "tavisk");
}

// The runtime trait that object types implement on a side.
TokenStream object_trait(Side side) {
  return ts::ident(side == Side::Client ? "Proxy" : "Resource");
}

// A field or entry documented by its description or else by its summary.
TokenStream doc_of(const std::optional<Description>& description,
                   const std::optional<std::string>& summary) {
  // The description wins when both are present. With neither, the result is an empty stream, so
  // `$doc` in the caller's template simply vanishes.
  if (description) return description_to_doc_attr(*description);
  if (summary) return to_doc_attr(*summary);
  return TokenStream();
}

// Such an argument is one declared argument but three wire values. Code that counts or pairs
// values has to ask this first.
bool is_untyped_new_id(const Arg& arg) { return arg.type == Type::NewId && !arg.interface; }

// Shared by decoding and encoding so that both report the argument by its full path,
// interface.message.argument. It does not return, which lets callers go on as if the type were
// valid.
[[noreturn]] void stop_destructor_arg(const Interface& interface, const Message& message,
                                      const Arg& arg) {
  throw Stop("Argument " + interface.name + "." + message.name + "." + arg.name +
             " has type destructor ?!");
}

// ---------------------------------------------------------------------------
// Enums

// Entry names may start with a digit (`90`); such a variant gets a leading
// underscore to become an identifier.
std::string entry_variant_name(const Entry& entry) {
  // An empty name has no first character to decode, so it has to be caught before the decoding
  // below.
  if (entry.name.empty()) throw Stop(kUnwrapNone);
  std::size_t len = 0;
  bool valid = false;
  // The whole first code point is decoded rather than one byte, because names are UTF-8 and the
  // number test takes a character. The test looks at the name as written, while the underscore
  // goes in front of the converted one.
  const char32_t first = unicode::decode(entry.name, 0, len, valid);
  std::string camel = snake_to_camel(entry.name);
  if (unicode::is_number(first)) camel.insert(camel.begin(), '_');
  return camel;
}

// Variants and match arms are filled in the same pass from the same two streams, so the number
// that declares a variant is also the number that try_from accepts for it. Rust refuses two
// variants with equal discriminants, so entry values must be distinct within one enum.
TokenStream ordinary_enum(const Enum& e, const TokenStream& name) {
  TokenStream variants;
  TokenStream arms;
  for (const Entry& entry : e.entries) {
    const LocationScope scope(entry.location);
    const TokenStream variant = ts::ident(entry_variant_name(entry));
    const TokenStream value = ts::int_lit(entry.value);
    variants +=
        QUOTE(R"rs($doc $Variant = $value,)rs", {"doc", doc_of(entry.description, entry.summary)},
              {"Variant", variant}, {"value", value});
    arms += QUOTE(R"rs($value => Ok($Enum::$Variant),)rs", {"value", value}, {"Enum", name},
                  {"Variant", variant});
  }
  // `repr(u32)` lets the discriminants cover the full range of a wire value, and `val as u32` then
  // gives back exactly the declared number. Numbers without an entry fall to the last arm and
  // become Err(()), so that arm must stay behind the generated ones.
  return QUOTE(R"rs(
      $doc
      #[repr(u32)]
      #[derive(Copy, Clone, Debug, PartialEq, Eq, PartialOrd, Ord, Hash)]
      #[non_exhaustive]
      pub enum $Enum { $variants }

      impl std::convert::TryFrom<u32> for $Enum {
          type Error = ();
          fn try_from(val: u32) -> Result<$Enum, ()> {
              match val {
                  $arms
                  _ => Err(())
              }
          }
      }

      impl std::convert::From<$Enum> for u32 {
          fn from(val: $Enum) -> u32 { val as u32 }
      }
  )rs",
               {"doc", doc_attr_of(e.description)}, {"Enum", name}, {"variants", variants},
               {"arms", arms});
}

// A bitfield becomes a flags struct instead of an enum because a value may combine several
// entries. With entries 1 and 2, from_bits accepts 3 as both flags together, but gives None for 4,
// a bit that no entry defines, which try_from turns into Err(()).
TokenStream bitfield_enum(const Enum& e, const TokenStream& name) {
  TokenStream flags;
  for (const Entry& entry : e.entries) {
    const LocationScope scope(entry.location);
    flags += QUOTE(
        R"rs($doc const $Variant = $value;)rs", {"doc", doc_of(entry.description, entry.summary)},
        {"Variant", ts::ident(entry_variant_name(entry))}, {"value", ts::int_lit(entry.value)});
  }
  return QUOTE(R"rs(
      bitflags::bitflags! {
          $doc
          #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
          pub struct $Enum: u32 { $flags }
      }

      impl std::convert::TryFrom<u32> for $Enum {
          type Error = ();
          fn try_from(val: u32) -> Result<$Enum, ()> {
              $Enum::from_bits(val).ok_or(())
          }
      }

      impl std::convert::From<$Enum> for u32 {
          fn from(val: $Enum) -> u32 { val.bits() }
      }
  )rs",
               {"doc", doc_attr_of(e.description)}, {"Enum", name}, {"flags", flags});
}

// ---------------------------------------------------------------------------
// Message constants

void append_constants(TokenStream& out, const std::vector<Message>& messages, bool requests) {
  // Requests and events of one interface share a module, so the prefix keeps a request and an
  // event of the same name apart. A request `move` yields REQ_MOVE_SINCE and REQ_MOVE_OPCODE,
  // while an event `move` yields EVT_MOVE_SINCE and EVT_MOVE_OPCODE.
  const std::string prefix = requests ? "REQ_" : "EVT_";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const LocationScope scope(messages[i].location);
    const std::string name = prefix + ascii_upper(messages[i].name);
    const TokenStream since_name = ts::ident(name + "_SINCE");
    const TokenStream opcode_name = ts::ident(name + "_OPCODE");
    const TokenStream since = ts::int_lit(messages[i].since, "u32");
    // The two branches differ only in the word "request" or "event" of the generated
    // documentation. A change to the constants themselves has to be made in both.
    if (requests) {
      out += QUOTE(R"rs(
          #[doc = r" The minimal object version supporting this request"]
          pub const $SINCE: u32 = $since;
          #[doc = r" The wire opcode for this request"]
          pub const $OPCODE: u16 = $opcode;
      )rs",
                   {"SINCE", since_name}, {"since", since}, {"OPCODE", opcode_name},
                   {"opcode", opcode_lit(i)});
    } else {
      out += QUOTE(R"rs(
          #[doc = r" The minimal object version supporting this event"]
          pub const $SINCE: u32 = $since;
          #[doc = r" The wire opcode for this event"]
          pub const $OPCODE: u16 = $opcode;
      )rs",
                   {"SINCE", since_name}, {"since", since}, {"OPCODE", opcode_name},
                   {"opcode", opcode_lit(i)});
    }
  }
}

// ---------------------------------------------------------------------------
// Message enums

// Whether an argument has a field in its message's variant: all do but a new
// object the client asks for, whose proxy is the method's result instead.
bool gets_field(const Arg& arg, Side side, bool receiving) {
  // The exception covers typed new objects only. An untyped one keeps its field even when the
  // client sends it, because the caller has to say which interface and version to create.
  // write_arm leaves the same typed argument out of its pattern, so the two conditions must change
  // together.
  return arg.enum_ref ||
         !(arg.type == Type::NewId && arg.interface && side == Side::Client && !receiving);
}

// The field type of an argument that has a field, without its optional
// wrapper.
TokenStream plain_field_type(const Arg& arg, Side side, bool receiving) {
  // An enum reference overrides the wire type, so int and uint arguments with one both become
  // WEnum. This must come before the switch, which looks at the wire type alone.
  if (arg.enum_ref) {
    return QUOTE(R"rs(WEnum<$rel>)rs", {"rel", dotted_to_relname(*arg.enum_ref)});
  }
  switch (arg.type) {
    case Type::Int:
      return QUOTE(R"rs(i32)rs");
    case Type::Uint:
      return QUOTE(R"rs(u32)rs");
    case Type::Fixed:
      return QUOTE(R"rs(f64)rs");
    case Type::Str:
      return QUOTE(R"rs(String)rs");
    case Type::Object:
      if (arg.interface) return sibling_type(*arg.interface);
      return QUOTE(R"rs(super::$lib::ObjectId)rs", {"lib", runtime_lib(side)});
    case Type::NewId:
      if (arg.interface) {
        // Only a server that receives the request sees the object as newly created, hence the New
        // wrapper. decoded_field produces the matching New::wrap, and the generated code compiles
        // only while both agree.
        if (side == Side::Server && receiving) {
          return QUOTE(R"rs(New<$type>)rs", {"type", sibling_type(*arg.interface)});
        }
        return sibling_type(*arg.interface);
      }
      // A client that sends an untyped new_id gives just the interface and the version, since the
      // id does not exist yet and append_encoded writes a null one in its place. In the other
      // cases the id is known and the field is the full triple of name, version and id.
      if (side == Side::Client && !receiving) return QUOTE(R"rs((&'static Interface, u32))rs");
      return QUOTE(R"rs((String, u32, super::$lib::ObjectId))rs", {"lib", runtime_lib(side)});
    case Type::Array:
      return QUOTE(R"rs(Vec<u8>)rs");
    case Type::Fd:
      // A receiver owns the descriptor it was handed, while a sender only lends one. The `'a` used
      // here is the lifetime that gen_message_enum declares on sending enums only, so a borrowed
      // type on the receiving side would name an undeclared lifetime.
      if (receiving) return QUOTE(R"rs(OwnedFd)rs");
      return QUOTE(R"rs(std::os::unix::io::BorrowedFd<'a>)rs");
    case Type::Destructor:
      break;
  }
  throw Stop("An argument cannot have type \"destructor\".");
}

// The Option is added around the finished type, so a nullable typed new_id received by a server
// becomes Option<New<T>>, not New<Option<T>>. decoded_field nests its values in the same order.
TokenStream field_type(const Arg& arg, Side side, bool receiving) {
  TokenStream type = plain_field_type(arg, side, receiving);
  if (effective_allow_null(arg)) return QUOTE(R"rs(Option<$type>)rs", {"type", type});
  return type;
}

// Each optional sentence begins with its own newline. After a description, which ends in a
// newline, this makes a blank line and so a new paragraph. After the destructor sentence, which
// has no final newline, the version sentence just starts the next line. The result is empty when
// none of the parts apply.
std::string variant_doc_text(const Message& message, bool receiving) {
  std::string text;
  if (message.description) {
    text.append(message.description->summary)
        .append("\n\n")
        .append(unicode::trim(message.description->text))
        .append("\n");
  }
  if (message.is_destructor()) {
    text.append("\nThis is a destructor, once ")
        .append(receiving ? "received" : "sent")
        .append(" this object cannot be used any longer.");
  }
  // Version 1 is where every interface starts, so only later additions are worth a note.
  if (message.since > 1) {
    text.append("\nOnly available since version ")
        .append(std::to_string(message.since))
        .append(" of the interface");
  }
  return text;
}

// The variant is built in reading order (its name, then each field's name
// before the field's type), so that of several faults in one message the
// first one written is the one reported.
TokenStream message_variant(const Message& message, Side side, bool receiving) {
  const TokenStream doc = to_doc_attr(variant_doc_text(message, receiving));
  const TokenStream variant = variant_ident(message);
  // The choice between a plain and a braced variant rests on the declared arguments, not on the
  // fields left after filtering. A client request whose only argument is a typed new_id therefore
  // becomes `Variant { }`, and opcode_arm, which makes the same test, matches it with `{ .. }`.
  if (message.args.empty()) {
    return QUOTE(R"rs($doc $Variant,)rs", {"doc", doc}, {"Variant", variant});
  }
  TokenStream fields;
  for (const Arg& arg : message.args) {
    const LocationScope scope(arg.location);
    if (!gets_field(arg, side, receiving)) continue;
    const TokenStream doc_attr = doc_of(arg.description, arg.summary);
    const TokenStream field = arg_ident(arg);
    fields += QUOTE(R"rs($doc $field: $type,)rs", {"doc", doc_attr}, {"field", field},
                    {"type", field_type(arg, side, receiving)});
  }
  return QUOTE(R"rs($doc $Variant { $fields },)rs", {"doc", doc}, {"Variant", variant},
               {"fields", fields});
}

// The `{ .. }` pattern binds nothing, so the generated `match *self` moves no field out of the
// borrowed message.
TokenStream opcode_arm(const TokenStream& enum_name, const Message& message, std::size_t i) {
  if (message.args.empty()) {
    return QUOTE(R"rs($Enum::$Variant => $opcode,)rs", {"Enum", enum_name},
                 {"Variant", variant_ident(message)}, {"opcode", opcode_lit(i)});
  }
  return QUOTE(R"rs($Enum::$Variant { .. } => $opcode,)rs", {"Enum", enum_name},
               {"Variant", variant_ident(message)}, {"opcode", opcode_lit(i)});
}

// ---------------------------------------------------------------------------
// Decoding received messages

// `Err(DispatchError::BadMessage { .. })` for the message being decoded.
TokenStream bad_message(bool trailing_comma = false) {
  // Both forms mean the same to Rust and differ in one token, the comma after the opcode field.
  // object_lookup asks for the comma when the argument is a new_id. Any other change belongs in
  // both templates.
  if (trailing_comma) {
    return QUOTE(R"rs(
        Err(DispatchError::BadMessage {
            sender_id: msg.sender_id,
            interface: Self::interface().name,
            opcode: msg.opcode,
        })
    )rs");
  }
  return QUOTE(R"rs(
      Err(DispatchError::BadMessage {
          sender_id: msg.sender_id,
          interface: Self::interface().name,
          opcode: msg.opcode
      })
  )rs");
}

// The names under which one message's arguments are bound while decoding.
// An untyped new_id arrives as three wire values; the two in front of the id
// (interface name and version) get bindings of their own, chosen so that they
// differ from every argument of the message (and, by their suffixes, from
// the names the decoding body itself uses).
struct ArgBindings {
  std::string name;
  std::string interface_name;  // untyped new_id only
  std::string version;         // untyped new_id only
};

// Gives one entry per argument, in order, so parse_arm can index it with the argument's position.
// The names of all arguments are collected before any extra name is chosen, so an extra name also
// avoids arguments that come later in the message.
std::vector<ArgBindings> bindings_for(const Message& message) {
  std::vector<ArgBindings> out;
  out.reserve(message.args.size());
  std::vector<std::string> taken;
  taken.reserve(message.args.size());
  for (const Arg& arg : message.args) taken.push_back(escaped_name(arg.name));
  // Appends underscores until the name is unused, then records it so that later extra names avoid
  // it too. If a message has an untyped `id` and another argument called `id_interface`, the
  // interface name is bound as `id_interface_` and the version as `id_version`.
  auto fresh = [&taken](std::string name) {
    while (std::find(taken.begin(), taken.end(), name) != taken.end()) name.push_back('_');
    taken.push_back(name);
    return name;
  };
  for (std::size_t i = 0; i < message.args.size(); ++i) {
    ArgBindings b{taken[i], {}, {}};
    if (is_untyped_new_id(message.args[i])) {
      b.interface_name = fresh(b.name + "_interface");
      b.version = fresh(b.name + "_version");
    }
    out.push_back(std::move(b));
  }
  return out;
}

// The strings are spelled as the runtime's Argument variants, because argument_pattern puts them
// straight into the generated pattern. A destructor has no such variant and gives nullptr, which
// callers must check before making an identifier from it.
const char* argument_kind(Type type) {
  switch (type) {
    case Type::Int:
      return "Int";
    case Type::Uint:
      return "Uint";
    case Type::Fixed:
      return "Fixed";
    case Type::Str:
      return "Str";
    case Type::Object:
      return "Object";
    case Type::NewId:
      return "NewId";
    case Type::Array:
      return "Array";
    case Type::Fd:
      return "Fd";
    case Type::Destructor:
      break;
  }
  return nullptr;
}

// The pattern fails both when the iterator has run out (None) and when the value is of another
// kind. A short message and a mistyped one thus end in the same bad-message branch.
TokenStream argument_pattern(const char* kind, const std::string& binding) {
  return QUOTE(R"rs(Some(Argument::$Kind($binding)))rs", {"Kind", ts::ident(kind)},
               {"binding", ts::ident(binding)});
}

// The typed object behind a received id, or the bad-message error.
TokenStream object_lookup(const Arg& arg, const TokenStream& field, Side side) {
  // Without an interface there is no type to look the object up as, so the field is the bare id,
  // as plain_field_type declares it for untyped objects.
  if (!arg.interface) {
    return QUOTE(R"rs($field.clone())rs", {"field", field});
  }
  // The `return` sits inside a field's value but leaves the whole decoding body, so an id that
  // cannot be turned into the expected type abandons the message before its variant is built. The
  // template relies on a `conn` in the function around it.
  return QUOTE(R"rs(
      match <$type as $Trait>::from_id(conn, $field.clone()) {
          Ok(p) => p,
          Err(_) => return $bad,
      }
  )rs",
               {"type", sibling_type(*arg.interface)}, {"Trait", object_trait(side)},
               {"field", field}, {"bad", bad_message(arg.type == Type::NewId)});
}

// `if id.is_null() { None } else { Some(value) }` for nullable object ids.
TokenStream unless_null(const TokenStream& field, const TokenStream& value) {
  // The value is placed inside the else branch on purpose: an object lookup there runs only for
  // ids that are not null, so a permitted null does not end as a bad message.
  return QUOTE(R"rs(if $field.is_null() { None } else { Some($value) })rs", {"field", field},
               {"value", value});
}

// The value of one field of the decoded variant, or the shorthand field.
TokenStream decoded_field(const Arg& arg, const ArgBindings& names, Side side) {
  const TokenStream field = ts::ident(names.name);
  // The cast brings int and uint bindings to the one type that enum conversions take. A negative
  // int keeps its bit pattern, so -1 becomes 4294967295, and append_encoded casts it back to -1
  // when sending.
  if (arg.enum_ref) return QUOTE(R"rs($field: From::from($field as u32))rs", {"field", field});
  const bool optional = effective_allow_null(arg);
  switch (arg.type) {
    case Type::Int:
    case Type::Uint:
    case Type::Fd:
      return field;
    case Type::Fixed:
      // The wire integer counts 256ths, so a received 384 becomes 1.5 and -128 becomes -0.5.
      // Encoding multiplies by the same 256.
      return QUOTE(R"rs($field: ($field as f64) / 256.)rs", {"field", field});
    case Type::Str:
      // The lossy conversion puts a replacement character where bytes are not valid UTF-8, so odd
      // text does not reject the message. An absent string passes through `map` as None.
      if (optional) {
        return QUOTE(R"rs(
            $field: $field.as_ref().map(|s| String::from_utf8_lossy(s.as_bytes()).into_owned())
        )rs",
                     {"field", field});
      }
      return QUOTE(R"rs(
          $field: String::from_utf8_lossy($field.as_ref().unwrap().as_bytes()).into_owned()
      )rs",
                   {"field", field});
    case Type::Object: {
      const TokenStream value = object_lookup(arg, field, side);
      if (optional) {
        return QUOTE(R"rs($field: $value)rs", {"field", field},
                     {"value", unless_null(field, value)});
      }
      return QUOTE(R"rs($field: $value)rs", {"field", field}, {"value", value});
    }
    case Type::NewId: {
      if (!arg.interface) {
        // Interface name, version and id, as the untyped field's tuple.
        return QUOTE(R"rs(
            $field: (
                String::from_utf8_lossy($iface.as_ref().unwrap().as_bytes()).into_owned(),
                $version,
                $field.clone(),
            )
        )rs",
                     {"field", field}, {"iface", ts::ident(names.interface_name)},
                     {"version", ts::ident(names.version)});
      }
      TokenStream value = object_lookup(arg, field, side);
      // The wrapping order matters: New::wrap goes around the looked-up object first and the null
      // check around both. Swapped, the value would no longer fit the Option<New<T>> that
      // field_type declares.
      if (side == Side::Server) value = QUOTE(R"rs(New::wrap($value))rs", {"value", value});
      if (optional) value = unless_null(field, value);
      return QUOTE(R"rs($field: $value)rs", {"field", field}, {"value", value});
    }
    case Type::Array:
      // The wire has no separate mark for a missing array, so length zero is read as None. Since
      // append_encoded sends None as an empty array, an empty Some(..) from the sender also
      // arrives as None.
      if (optional) {
        return QUOTE(R"rs($field: if $field.len() == 0 { None } else { Some(*$field) })rs",
                     {"field", field});
      }
      return QUOTE(R"rs($field: *$field)rs", {"field", field});
    case Type::Destructor:
      break;
  }
  throw Stop("An argument cannot have type \"destructor\".");
}

// Patterns and `next()` calls grow in step, one pair per wire value, and Rust evaluates the tuple
// from left to right, so the n-th pattern meets the n-th value. A uint `name` followed by an
// untyped `id` makes four pairs: Uint(name), Str(id_interface), Uint(id_version) and NewId(id).
TokenStream parse_arm(const Interface& interface, const Message& message, std::size_t i,
                      const TokenStream& msg_type, Side side) {
  const std::vector<ArgBindings> names = bindings_for(message);
  std::vector<TokenStream> patterns;
  std::vector<TokenStream> nexts;
  std::vector<TokenStream> fields;
  patterns.reserve(message.args.size());
  const TokenStream next = QUOTE(R"rs(arg_iter.next())rs");
  for (std::size_t k = 0; k < message.args.size(); ++k) {
    const Arg& arg = message.args[k];
    const LocationScope scope(arg.location);
    const char* kind = argument_kind(arg.type);
    // This has to come before the kind is used, because nullptr cannot become an identifier. It
    // also means that decoded_field is not reached for a destructor argument.
    if (kind == nullptr) stop_destructor_arg(interface, message, arg);
    if (is_untyped_new_id(arg)) {
      patterns.push_back(argument_pattern("Str", names[k].interface_name));
      patterns.push_back(argument_pattern("Uint", names[k].version));
      nexts.push_back(next);
      nexts.push_back(next);
    }
    patterns.push_back(argument_pattern(kind, names[k].name));
    nexts.push_back(next);
  }
  // The variant's name is written before its field values.
  const TokenStream variant = variant_ident(message);
  for (std::size_t k = 0; k < message.args.size(); ++k) {
    const LocationScope scope(message.args[k].location);
    fields.push_back(decoded_field(message.args[k], names[k], side));
  }
  // A message without arguments gives `if let () = ()`, which matches, and `Variant { }`, which
  // Rust also accepts for a variant declared without fields. One template therefore serves both
  // shapes.
  return QUOTE(R"rs(
      $opcode => {
          if let ($patterns) = ($nexts) {
              Ok((me, $MsgType::$Variant { $fields }))
          } else {
              $bad
          }
      }
  )rs",
               {"opcode", opcode_lit(i)}, {"patterns", ts::separated(patterns)},
               {"nexts", ts::separated(nexts)}, {"MsgType", msg_type}, {"Variant", variant},
               {"fields", ts::separated(fields)}, {"bad", bad_message()});
}

// ---------------------------------------------------------------------------
// Encoding sent messages

// `std::ffi::CString::new(text).unwrap()`
TokenStream c_string(const TokenStream& text) {
  // CString::new returns an error for text with a NUL byte inside, so the unwrap requires strings
  // without one.
  return QUOTE(R"rs(std::ffi::CString::new($text).unwrap())rs", {"text", text});
}

// What one client request tells the runtime about the object it creates.
class ChildSpec {
 public:
  // One request can describe a single child, so a second new_id in the same client request fails
  // this assertion instead of silently replacing the first description.
  void set(TokenStream details) {
    if (details_) assertion_failed("child_spec.is_none()");
    details_ = std::move(details);
  }
  // Moves the stored tokens out, so it may be called only once per request, after all arguments
  // are encoded. A request that creates nothing yields a literal `None`.
  TokenStream take() { return details_ ? std::move(*details_) : QUOTE(R"rs(None)rs"); }

 private:
  std::optional<TokenStream> details_;
};

// Appends the wire values of one argument of a sent message; `field` is the
// argument's binding in the arm's pattern (empty for the one argument kind
// that has none, a new object the client asks for).
void append_encoded(std::vector<TokenStream>& values, ChildSpec& child, const Arg& arg,
                    const TokenStream& field, Side side) {
  // Several kinds of argument append more than one value or also set the child, so the results go
  // into the caller's objects instead of being returned. Values must be appended in wire order.
  const bool optional = effective_allow_null(arg);
  switch (arg.type) {
    case Type::Int:
      // The field is a WEnum here, not a number. It converts to u32 first, and the cast to i32
      // then keeps the bits for the signed wire type.
      if (arg.enum_ref) {
        values.push_back(
            QUOTE(R"rs(Argument::Int(Into::<u32>::into($field) as i32))rs", {"field", field}));
      } else {
        values.push_back(QUOTE(R"rs(Argument::Int($field))rs", {"field", field}));
      }
      return;
    case Type::Uint:
      if (arg.enum_ref) {
        values.push_back(QUOTE(R"rs(Argument::Uint($field.into()))rs", {"field", field}));
      } else {
        values.push_back(QUOTE(R"rs(Argument::Uint($field))rs", {"field", field}));
      }
      return;
    case Type::Fixed:
      // The cast drops what is left below one 256th, toward zero: 1.5 becomes 384 exactly, while
      // 0.999 gives 255.744 and is sent as 255.
      values.push_back(QUOTE(R"rs(Argument::Fixed(($field * 256.) as i32))rs", {"field", field}));
      return;
    case Type::Str:
      if (optional) {
        values.push_back(QUOTE(R"rs(Argument::Str($field.map(|s| Box::new($cstr))))rs",
                               {"field", field}, {"cstr", c_string(ts::ident("s"))}));
      } else {
        values.push_back(
            QUOTE(R"rs(Argument::Str(Some(Box::new($cstr))))rs", {"cstr", c_string(field)}));
      }
      return;
    case Type::Object:
      if (optional) {
        values.push_back(QUOTE(R"rs(
            if let Some(obj) = $field {
                Argument::Object($Trait::id(&obj))
            } else {
                Argument::Object(ObjectId::null())
            }
        )rs",
                               {"field", field}, {"Trait", object_trait(side)}));
      } else {
        values.push_back(QUOTE(R"rs(Argument::Object($Trait::id(&$field)))rs",
                               {"Trait", object_trait(side)}, {"field", field}));
      }
      return;
    case Type::NewId:
      // On the server the new object already exists and its real id is sent. On the client, below,
      // the id is still unknown, so a null id holds its place and the child description tells the
      // runtime what to create.
      if (side == Side::Server) {
        if (!arg.interface) {
          // The untyped field's tuple of interface name, version and id.
          values.push_back(QUOTE(R"rs(Argument::Str(Some(Box::new($cstr))))rs",
                                 {"cstr", c_string(QUOTE(R"rs($field.0)rs", {"field", field}))}));
          values.push_back(QUOTE(R"rs(Argument::Uint($field.1))rs", {"field", field}));
          values.push_back(QUOTE(R"rs(Argument::NewId($field.2))rs", {"field", field}));
        } else if (optional) {
          values.push_back(QUOTE(R"rs(
              if let Some(obj) = $field {
                  Argument::NewId(Resource::id(&obj))
              } else {
                  Argument::NewId(ObjectId::null())
              }
          )rs",
                                 {"field", field}));
        } else {
          values.push_back(
              QUOTE(R"rs(Argument::NewId(Resource::id(&$field)))rs", {"field", field}));
        }
        return;
      }
      if (arg.interface) {
        values.push_back(QUOTE(R"rs(Argument::NewId(ObjectId::null()))rs"));
        // A typed child takes the version of the object that the request is sent on, so that
        // version is looked up when the request is written. The `?` leaves the generated body if
        // the lookup fails.
        child.set(QUOTE(R"rs({
            let my_info = conn.object_info(self.id())?;
            Some(($type::interface(), my_info.version))
        })rs",
                        {"type", sibling_type(*arg.interface)}));
      } else {
        // An untyped new_id is sent as name, version and id, in the order in which parse_arm reads
        // them. The name comes from the interface the caller passed, and the same interface and
        // version also form the child description, so the two cannot disagree.
        values.push_back(
            QUOTE(R"rs(Argument::Str(Some(Box::new($cstr))))rs",
                  {"cstr", c_string(QUOTE(R"rs($field.0.name)rs", {"field", field}))}));
        values.push_back(QUOTE(R"rs(Argument::Uint($field.1))rs", {"field", field}));
        values.push_back(QUOTE(R"rs(Argument::NewId(ObjectId::null()))rs"));
        child.set(QUOTE(R"rs(Some(($field.0, $field.1)))rs", {"field", field}));
      }
      return;
    case Type::Array:
      if (optional) {
        values.push_back(QUOTE(R"rs(
            if let Some(array) = $field {
                Argument::Array(Box::new(array))
            } else {
                Argument::Array(Box::new(Vec::new()))
            }
        )rs",
                               {"field", field}));
      } else {
        values.push_back(QUOTE(R"rs(Argument::Array(Box::new($field)))rs", {"field", field}));
      }
      return;
    case Type::Fd:
      values.push_back(QUOTE(R"rs(Argument::Fd($field))rs", {"field", field}));
      return;
    // Nothing is appended here because write_arm stops on a destructor argument before calling
    // this function.
    case Type::Destructor:
      break;
  }
}

// The argument list of a sent message; its form depends on the number of
// declared arguments, not of wire values.
TokenStream argument_list(std::size_t declared, const std::vector<TokenStream>& values) {
  // One to four declared arguments are pushed one by one, and five or more go through a Vec. An
  // untyped new_id counts once: a request with it and two other arguments has three declared
  // arguments and is pushed, although it carries five values. A SmallVec moves to the heap by
  // itself when its inline room runs out.
  if (declared == 0) return QUOTE(R"rs(smallvec::SmallVec::new())rs");
  if (declared >= 5) {
    return QUOTE(R"rs(smallvec::SmallVec::from_vec(vec![$values]))rs",
                 {"values", ts::separated(values)});
  }
  TokenStream pushes;
  for (const TokenStream& value : values) {
    pushes += QUOTE(R"rs(vec.push($value);)rs", {"value", value});
  }
  return QUOTE(R"rs({ let mut vec = smallvec::SmallVec::new(); $pushes vec })rs",
               {"pushes", pushes});
}

TokenStream write_arm(const Interface& interface, const Message& message, std::size_t i,
                      const TokenStream& msg_type, Side side) {
  // In reading order: the variant's name, the whole pattern, then the values.
  const TokenStream variant = variant_ident(message);
  // Has one slot per declared argument so that the second loop can use the same index, while
  // `pattern` holds only the arguments with a field. A slot skipped below stays an empty stream,
  // which append_encoded does not read for that kind.
  std::vector<TokenStream> bindings(message.args.size());
  std::vector<TokenStream> pattern;
  pattern.reserve(message.args.size());
  for (std::size_t k = 0; k < message.args.size(); ++k) {
    const Arg& arg = message.args[k];
    const LocationScope scope(arg.location);
    if (side == Side::Client && arg.type == Type::NewId && arg.interface) continue;
    bindings[k] = arg_ident(arg);
    pattern.push_back(bindings[k]);
  }
  std::vector<TokenStream> values;
  values.reserve(message.args.size());
  ChildSpec child;
  for (std::size_t k = 0; k < message.args.size(); ++k) {
    const Arg& arg = message.args[k];
    const LocationScope scope(arg.location);
    if (arg.type == Type::Destructor) stop_destructor_arg(interface, message, arg);
    append_encoded(values, child, arg, bindings[k], side);
  }
  const TokenStream args = argument_list(message.args.size(), values);
  // Only clients create objects by sending, so the server's arm yields the bare Message and the
  // client's a pair of message and child description. The function that receives this body needs
  // the matching return type.
  if (side == Side::Server) {
    return QUOTE(R"rs(
        $MsgType::$Variant { $pattern } => Ok(Message {
            sender_id: self.id.clone(),
            opcode: $opcode,
            args: $args,
        }),
    )rs",
                 {"MsgType", msg_type}, {"Variant", variant}, {"pattern", ts::separated(pattern)},
                 {"opcode", opcode_lit(i)}, {"args", args});
  }
  // The child description is computed before the arguments, so a failed version lookup leaves
  // before any argument is converted. The pattern names every field without `..`, so a field
  // missing from it is a compile error in the generated module.
  return QUOTE(R"rs(
      $MsgType::$Variant { $pattern } => {
          let child_spec = $child;
          let args = $args;
          Ok((Message { sender_id: self.id.clone(), opcode: $opcode, args }, child_spec))
      },
  )rs",
               {"MsgType", msg_type}, {"Variant", variant}, {"pattern", ts::separated(pattern)},
               {"child", child.take()}, {"args", args}, {"opcode", opcode_lit(i)});
}

}  // namespace

// The flag counts only where the wire can express absence: strings, objects, arrays and typed
// new_ids. On int, uint, fixed, fd, untyped new_id and enum arguments it is ignored. Field types,
// decoding, encoding and method parameters all ask here, so an Option appears in all of them or in
// none.
bool effective_allow_null(const Arg& arg) {
  if (!arg.allow_null || arg.enum_ref) return false;
  switch (arg.type) {
    case Type::Str:
    case Type::Object:
    case Type::Array:
      return true;
    case Type::NewId:
      return arg.interface.has_value();
    default:
      return false;
  }
}

// Returns a reference into the argument, which must outlive its use. A missing interface ends
// generation with a Stop, so method_param has no form for untyped objects or new_ids.
const std::string& arg_interface(const Arg& arg) {
  if (!arg.interface) throw Stop(kUnwrapNone);
  return *arg.interface;
}

// Parameters differ from the fields of the same argument: enums are taken as the plain type
// instead of WEnum, and objects by reference. A caller of the generated method can keep its
// object, and the method's body has to convert both before building the message.
TokenStream method_param(const Arg& arg) {
  const TokenStream name = arg_ident(arg);
  if (arg.enum_ref) {
    return QUOTE(R"rs($name: $path)rs", {"name", name}, {"path", dotted_to_relname(*arg.enum_ref)});
  }
  const bool optional = effective_allow_null(arg);
  switch (arg.type) {
    case Type::Int:
      return QUOTE(R"rs($name: i32)rs", {"name", name});
    case Type::Uint:
      return QUOTE(R"rs($name: u32)rs", {"name", name});
    case Type::Fixed:
      return QUOTE(R"rs($name: f64)rs", {"name", name});
    case Type::Str:
      return optional ? QUOTE(R"rs($name: Option<String>)rs", {"name", name})
                      : QUOTE(R"rs($name: String)rs", {"name", name});
    case Type::Object:
    case Type::NewId: {
      const TokenStream type = sibling_type(arg_interface(arg));
      return optional ? QUOTE(R"rs($name: Option<&$type>)rs", {"name", name}, {"type", type})
                      : QUOTE(R"rs($name: &$type)rs", {"name", name}, {"type", type});
    }
    case Type::Array:
      return optional ? QUOTE(R"rs($name: Option<Vec<u8>>)rs", {"name", name})
                      : QUOTE(R"rs($name: Vec<u8>)rs", {"name", name});
    case Type::Fd:
      return QUOTE(R"rs($name: ::std::os::unix::io::BorrowedFd<'_>)rs", {"name", name});
    case Type::Destructor:
      break;
  }
  throw Stop("An argument cannot have type \"destructor\".");
}

TokenStream gen_enum(const Enum& e) {
  const TokenStream name = ts::ident(snake_to_camel(e.name));
  return e.bitfield ? bitfield_enum(e, name) : ordinary_enum(e, name);
}

TokenStream generate_enums_for(const Interface& interface) {
  TokenStream out;
  for (const Enum& e : interface.enums) {
    const LocationScope scope(e.location);
    out += gen_enum(e);
  }
  return out;
}

// Requests come first, then events, and each list numbers its opcodes from 0.
TokenStream gen_msg_constants(const std::vector<Message>& requests,
                              const std::vector<Message>& events) {
  TokenStream out;
  append_constants(out, requests, true);
  append_constants(out, events, false);
  return out;
}

TokenStream gen_message_enum(std::string_view name, Side side, bool receiving,
                             const std::vector<Message>& messages) {
  const TokenStream enum_name = ts::ident(name);
  TokenStream variants;
  for (const Message& message : messages) {
    const LocationScope scope(message.location);
    variants += message_variant(message, side, receiving);
  }
  TokenStream arms;
  // The second pass must go over the same unfiltered list as the first: each message needs both a
  // variant and an arm, and its index is the opcode.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const LocationScope scope(messages[i].location);
    arms += opcode_arm(enum_name, messages[i], i);
  }

  // A sending enum borrows its file descriptors; the hidden variant keeps the
  // lifetime in use when no message has one.
  TokenStream lifetime;
  TokenStream phantom;
  TokenStream phantom_arm;
  // For a receiving enum the three streams stay empty. The template then gives `enum Event<>`,
  // which Rust accepts as an enum without parameters, so both sides can share it.
  if (!receiving) {
    lifetime = QUOTE(R"rs('a)rs");
    phantom = QUOTE(R"rs(
        #[doc(hidden)]
        __phantom_lifetime {
            phantom: std::marker::PhantomData<&'a ()>,
            never: std::convert::Infallible
        }
    )rs");
    // Infallible has no values, so the hidden variant cannot be built and `match never {}` needs
    // no arms. The opcode match still has to name it to be exhaustive. Infallible is Copy, so
    // binding `never` out of `*self` is allowed.
    phantom_arm = QUOTE(R"rs($Enum::__phantom_lifetime { never, .. } => match never {})rs",
                        {"Enum", enum_name});
  }
  return QUOTE(R"rs(
      #[derive(Debug)]
      #[non_exhaustive]
      pub enum $Enum<$lifetime> {
          $variants
          $phantom
      }

      impl<$lifetime> $Enum<$lifetime> {
          #[doc = "Get the opcode number of this message"]
          pub fn opcode(&self) -> u16 {
              match *self {
                  $arms
                  $phantom_arm
              }
          }
      }
  )rs",
               {"Enum", enum_name}, {"lifetime", lifetime}, {"variants", variants},
               {"phantom", phantom}, {"arms", arms}, {"phantom_arm", phantom_arm});
}

// Clients receive events and servers receive requests, the reverse of gen_write_body. The body
// expects `conn` and `msg` in the function around it and defines `me` and `arg_iter`, which the
// arms from parse_arm use. An opcode beyond the list falls to the last arm and becomes a
// bad-message error.
TokenStream gen_parse_body(const Interface& interface, Side side) {
  const std::vector<Message>& messages =
      side == Side::Client ? interface.events : interface.requests;
  const TokenStream msg_type = ts::ident(side == Side::Client ? "Event" : "Request");
  std::vector<TokenStream> arms;
  arms.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const LocationScope scope(messages[i].location);
    arms.push_back(parse_arm(interface, messages[i], i, msg_type, side));
  }
  return QUOTE(R"rs(
      let me = Self::from_id(conn, msg.sender_id.clone()).unwrap();
      let mut arg_iter = msg.args.into_iter();
      match msg.opcode {
          $arms
          _ => $bad,
      }
  )rs",
               {"arms", ts::separated(arms)}, {"bad", bad_message()});
}

// Matches the sending enum, so the list and type name are the opposite of those in gen_parse_body.
// The phantom arm is written unconditionally because a sending enum has that variant even when the
// interface has no messages, and without it the match would not be exhaustive. The arms need
// `self.id`, and typed new_ids on the client also need `conn`.
TokenStream gen_write_body(const Interface& interface, Side side) {
  const std::vector<Message>& messages =
      side == Side::Client ? interface.requests : interface.events;
  const TokenStream msg_type = ts::ident(side == Side::Client ? "Request" : "Event");
  TokenStream arms;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const LocationScope scope(messages[i].location);
    arms += write_arm(interface, messages[i], i, msg_type, side);
  }
  return QUOTE(R"rs(
      match msg {
          $arms
          $MsgType::__phantom_lifetime { never, .. } => match never {}
      }
  )rs",
               {"arms", arms}, {"MsgType", msg_type});
}

}  // namespace wlgen
