// Server modules: one `pub mod` per interface (wl_display excepted) with the
// resource type, its `Resource` implementation and one event-sending method
// per event.

#include "server_gen.h"

#include <string>
#include <vector>

#include "common.h"
#include "tokenstream/quote.h"
#include "util.h"

namespace wlgen::server_gen {

namespace {

using ts::TokenStream;

// The display object lives inside the server runtime: no module for it.
bool skipped(const Interface& interface) { return interface.name == "wl_display"; }

// The registry's requests are decoded by the runtime itself.
TokenStream parse_body(const Interface& interface) {
  // The Resource trait still needs a parse_request body here, so the generated one panics if it is
  // called. The macro never returns, so it fits the method's Result type without building a value.
  if (interface.name == "wl_registry") {
    return QUOTE(R"rs(unimplemented!($text))rs",
                 {"text", ts::string_lit("`wl_registry` is implemented internally in `tavisk`")});
  }
  return gen_parse_body(interface, Side::Server);
}

std::string resource_doc_text(const Interface& interface) {
  // Only this closing sentence depends on the requests. The `type Request = Request` line in
  // resource_impl is emitted either way, even for an interface that has none.
  return object_doc_text(interface, interface.requests.empty()
                                        ? "This interface has no requests."
                                        : "See also the [Request] enum for this interface.");
}

// Field of the `Event` variant built from the parameter of the same name.
TokenStream event_field(const Arg& arg) {
  const TokenStream name = ts::ident(escaped_name(arg.name));
  // Tested before the type, so an argument that refers to an enum is wrapped whatever its wire
  // type: `state` becomes `state: WEnum::Value(state)`.
  if (arg.enum_ref) return QUOTE(R"rs($name: WEnum::Value($name))rs", {"name", name});
  if (arg.type == Type::Object || arg.type == Type::NewId) {
    // The variant owns its objects while the method borrows them. A nullable argument is an Option
    // of a reference and needs `cloned()`; a plain reference takes `clone()`.
    return effective_allow_null(arg) ? QUOTE(R"rs($name: $name.cloned())rs", {"name", name})
                                     : QUOTE(R"rs($name: $name.clone())rs", {"name", name});
  }
  // Every other type moves in unchanged, and the bare name is Rust's field shorthand: `serial`
  // stands for `serial: serial`.
  return name;
}

// Builds one sending method by filling an `Event` variant from the method's own parameters. An
// event `key` with the arguments `serial` and `state`, the latter referring to an enum, gets the
// body `let _ = self.send_event(Event::Key { serial, state: WEnum::Value(state) });`.
TokenStream event_method(const Message& event) {
  // The names come first, then the parameters, then the fields, so that an
  // event with several faults always reports the same one.
  const TokenStream method = ts::ident(escaped_name(event.name));
  // Made from the raw name, not the escaped one the method uses. It has to match the variant that
  // gen_message_enum emits for this event, or the generated module does not compile.
  const TokenStream variant = ts::ident(snake_to_camel(event.name));
  const TokenStream doc = doc_attr_of(event.description);
  std::vector<TokenStream> params;
  std::vector<TokenStream> fields;
  params.reserve(event.args.size());
  fields.reserve(event.args.size());
  // Two passes instead of one: a fault in the second argument's parameter is reported before a
  // fault in the first argument's field. Merging the loops would change which one comes first.
  for (const Arg& arg : event.args) {
    const LocationScope scope(arg.location);
    params.push_back(method_param(arg));
  }
  for (const Arg& arg : event.args) {
    const LocationScope scope(arg.location);
    fields.push_back(event_field(arg));
  }
  // The generated method drops the Result, so sending after the backend has gone does nothing
  // visible to the caller. Without arguments the text still holds: `(&self, )` and `Event::Done {
  // }` are both valid Rust.
  return QUOTE(R"rs(
      $doc
      #[allow(clippy::too_many_arguments)]
      pub fn $method(&self, $params) {
          let _ = self.send_event(Event::$Variant { $fields });
      }
  )rs",
               {"doc", doc}, {"method", method}, {"params", ts::separated(params)},
               {"Variant", variant}, {"fields", ts::separated(fields)});
}

// Items 9 to 14 of a module: the resource struct and its identity impls.
TokenStream resource_type(const TokenStream& type_name) {
  // Equality, hashing and borrowing all rest on the id alone; version, data and handle play no
  // part. Rust's Borrow contract demands this: a map keyed by the resource can be searched with an
  // ObjectId only while both hash and compare alike. Clones share the same data through the Arc.
  return QUOTE(R"rs(
      #[derive(Debug, Clone)]
      pub struct $Iface {
          id: ObjectId,
          version: u32,
          data: Option<Arc<dyn std::any::Any + Send + Sync + 'static>>,
          handle: WeakHandle,
      }

      impl std::cmp::PartialEq for $Iface {
          #[inline]
          fn eq(&self, other: &$Iface) -> bool { self.id == other.id }
      }

      impl std::cmp::Eq for $Iface {}

      impl PartialEq<Weak<$Iface>> for $Iface {
          #[inline]
          fn eq(&self, other: &Weak<$Iface>) -> bool { self.id == other.id() }
      }

      impl std::borrow::Borrow<ObjectId> for $Iface {
          #[inline]
          fn borrow(&self) -> &ObjectId { &self.id }
      }

      impl std::hash::Hash for $Iface {
          #[inline]
          fn hash<H: std::hash::Hasher>(&self, state: &mut H) { self.id.hash(state) }
      }
  )rs",
               {"Iface", type_name});
}

// Item 15: the runtime's view of the resource.
TokenStream resource_impl(const TokenStream& type_name, const TokenStream& static_name,
                          const TokenStream& parse, const TokenStream& write) {
  // `parse` and `write` become whole function bodies, so they may use only the names in those
  // signatures: `conn` and `msg`, and `self` in write_event. The handle is weak, so a resource
  // does not keep the backend alive, and send_event returns InvalidId once the upgrade fails.
  // from_id lets a null id through whatever its interface; an object the connection has no
  // information on gets version 0, and missing data becomes None.
  return QUOTE(R"rs(
      impl super::tavisk::Resource for $Iface {
          type Request = Request;
          type Event<'event> = Event<'event>;

          #[inline]
          fn interface() -> &'static Interface { &super::$INTERFACE }

          #[inline]
          fn id(&self) -> ObjectId { self.id.clone() }

          #[inline]
          fn version(&self) -> u32 { self.version }

          #[inline]
          fn data<U: 'static>(&self) -> Option<&U> {
              self.data
                  .as_ref()
                  .and_then(|arc| (&**arc).downcast_ref::<ResourceData<Self, U>>())
                  .map(|data| &data.udata)
          }

          #[inline]
          fn object_data(&self) -> Option<&Arc<dyn std::any::Any + Send + Sync>> {
              self.data.as_ref()
          }

          fn handle(&self) -> &WeakHandle { &self.handle }

          #[inline]
          fn from_id(conn: &DisplayHandle, id: ObjectId) -> Result<Self, InvalidId> {
              if !same_interface(id.interface(), Self::interface()) && !id.is_null() {
                  return Err(InvalidId)
              }
              let version = conn.object_info(id.clone()).map(|info| info.version).unwrap_or(0);
              let data = conn.get_object_data(id.clone()).ok();
              Ok($Iface { id, data, version, handle: conn.backend_handle().downgrade() })
          }

          fn send_event(&self, evt: Self::Event<'_>) -> Result<(), InvalidId> {
              let handle = DisplayHandle::from(self.handle.upgrade().ok_or(InvalidId)?);
              handle.send_event(self, evt)
          }

          fn parse_request(conn: &DisplayHandle, msg: Message<ObjectId, OwnedFd>)
              -> Result<(Self, Self::Request), DispatchError> {
              $parse
          }

          fn write_event<'a>(&self, conn: &DisplayHandle, msg: Self::Event<'a>)
              -> Result<Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>, InvalidId> {
              $write
          }

          fn __set_object_data(&mut self, odata: std::sync::Arc<dyn std::any::Any + Send + Sync + 'static>) {
              self.data = Some(odata);
          }
      }
  )rs",
               {"Iface", type_name}, {"INTERFACE", static_name}, {"parse", parse},
               {"write", write});
}

}  // namespace

// The maker holds a reference to the interface, not a copy, so the model must stay alive and in
// place until the maker has run. A skipped interface yields an empty maker, which callers have to
// test for before calling.
ts::PieceMaker piece_maker(const Interface& interface) {
  if (skipped(interface)) return {};
  return [&interface] {
    const LocationScope scope(interface.location);
    // Opened when the maker runs rather than when it is created, so each piece gets its own arena.
    const ts::TextScope texts;
    return generate_objects_for(interface);
  };
}

TokenStream generate_server_objects(const Protocol& protocol) {
  const ts::TextScope texts;  // one arena for the texts of the call
  TokenStream out;
  for (const Interface& interface : protocol.interfaces) {
    const LocationScope scope(interface.location);
    // The check belongs to the callers: generate_objects_for does not make it and would build a
    // module for wl_display too.
    if (!skipped(interface)) out += generate_objects_for(interface);
  }
  return out;
}

TokenStream generate_objects_for(const Interface& interface) {
  const TokenStream module_name = ts::ident(interface.name);
  const TokenStream type_name = ts::ident(snake_to_camel(interface.name));
  const TokenStream static_name = ts::ident(interface_static_name(interface.name));
  // The parts are built in this order so that a protocol with several faults
  // always reports the same one first.
  const TokenStream module_doc = doc_attr_of(interface.description);
  const TokenStream enums = generate_enums_for(interface);
  const TokenStream constants = gen_msg_constants(interface.requests, interface.events);
  // The flag is true for requests, which the server parses, and false for events, which it writes.
  const TokenStream requests = gen_message_enum("Request", Side::Server, true, interface.requests);
  const TokenStream events = gen_message_enum("Event", Side::Server, false, interface.events);
  const TokenStream parse = parse_body(interface);
  const TokenStream write = gen_write_body(interface, Side::Server);
  const TokenStream methods = gen_methods(interface);
  const TokenStream resource_doc = to_doc_attr(resource_doc_text(interface));

  // The `super::` paths set what must surround the output: `tavisk` and the interface statics have
  // to be visible in the module that holds these modules. resource_type and resource_impl only
  // paste in tokens that are already built, so calling them in the argument list leaves the order
  // of fault reports alone.
  return QUOTE(R"rs(
      $module_doc
      pub mod $iface {
          use std::sync::Arc;
          use std::os::unix::io::OwnedFd;
          use super::tavisk::{
              backend::{
                  smallvec, ObjectData, ObjectId, InvalidId, WeakHandle,
                  protocol::{WEnum, Argument, Message, Interface, same_interface}
              },
              Resource, Dispatch, DisplayHandle, DispatchError, ResourceData, New, Weak,
          };

          $enums
          $constants
          $requests
          $events

          $resource_doc
          $resource_type
          $resource_impl

          impl $Iface { $methods }
      }
  )rs",
               {"module_doc", module_doc}, {"iface", module_name}, {"enums", enums},
               {"constants", constants}, {"requests", requests}, {"events", events},
               {"resource_doc", resource_doc}, {"resource_type", resource_type(type_name)},
               {"resource_impl", resource_impl(type_name, static_name, parse, write)},
               {"Iface", type_name}, {"methods", methods});
}

// Methods follow the order of the events in the file. An interface without events gives an empty
// stream, which leaves a valid empty `impl` block in the module.
TokenStream gen_methods(const Interface& interface) {
  TokenStream out;
  for (const Message& event : interface.events) {
    // Narrows the location from the interface to this event; event_method narrows it again for
    // each argument.
    const LocationScope scope(event.location);
    out += event_method(event);
  }
  return out;
}

}  // namespace wlgen::server_gen
