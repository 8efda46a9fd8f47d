// Client modules: one `pub mod` per interface with the proxy type, its
// `Proxy` implementation and one request-sending method per request.

#include "client_gen.h"

#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "lib.h"
#include "tokenstream/quote.h"
#include "util.h"

namespace wlgen::client_gen {

namespace {

using ts::TokenStream;

// An interface without events still gets an `Event` enum, because the `Proxy` implementation names
// one as its associated type. Only the sentence changes, so that readers are not sent to an enum
// with nothing to show.
std::string proxy_doc_text(const Interface& interface) {
  return object_doc_text(interface, interface.events.empty()
                                        ? "This interface has no events."
                                        : "See also the [Event] enum for this interface.");
}

// ---------------------------------------------------------------------------
// Request methods

// The parameter a request method takes for one argument, if any. A new
// object is the method's result; for an untyped one the caller picks the
// interface through a type parameter and passes its version.
std::optional<TokenStream> request_param(const Arg& arg) {
  // Handled ahead of method_param, whose new_id case produces a reference to an existing object
  // and stops when the argument names no interface.
  if (arg.type == Type::NewId) {
    if (arg.interface) return std::nullopt;
    // The parameter is literally called `version`, and request_field writes the same word into the
    // tuple it builds. The two have to change together.
    return QUOTE(R"rs(version: u32)rs");
  }
  return method_param(arg);
}

// The field of the `Request` variant built from the parameter of the same
// name, if any.
std::optional<TokenStream> request_field(const Arg& arg) {
  // The same escaped name is used by method_param, so the field's value refers to the parameter
  // that the method really declares.
  const TokenStream name = ts::ident(escaped_name(arg.name));
  // The method takes the plain enum but the variant stores a `WEnum`, hence the wrapping. An
  // argument `mode` gives `mode: WEnum::Value(mode)`. The test comes before those on the type, as
  // it does in method_param, so both treat an enum argument alike.
  if (arg.enum_ref) return QUOTE(R"rs($name: WEnum::Value($name))rs", {"name", name});
  if (arg.type == Type::NewId) {
    // The sending client variant has no field for a typed new object (see gets_field in
    // common.cpp), so naming one here would not compile.
    if (arg.interface) return std::nullopt;
    // `I` is the type parameter that request_method declares for untyped new objects. The pair
    // matches the `(&'static Interface, u32)` field type from plain_field_type.
    return QUOTE(R"rs($name: (I::interface(), version))rs", {"name", name});
  }
  // The method borrows the object while the message owns one, so a clone is needed. For a nullable
  // argument, `cloned()` turns `Option<&T>` into `Option<T>`.
  if (arg.type == Type::Object) {
    return effective_allow_null(arg) ? QUOTE(R"rs($name: $name.cloned())rs", {"name", name})
                                     : QUOTE(R"rs($name: $name.clone())rs", {"name", name});
  }
  // The other types are stored as they were passed, so the bare name is enough as Rust's field
  // shorthand.
  return name;
}

// Emits one of three method forms. Without a new_id the method returns nothing, with an untyped
// one it returns the caller's `I`, and with a typed one it returns the proxy of the named
// interface. All three build a `Request` variant whose fields must be the ones that
// gen_message_enum declared.
TokenStream request_method(const Message& request) {
  const Arg* new_id = nullptr;
  // The first new_id decides the form. In generate_objects_for the encoding body is built earlier,
  // and its ChildSpec raises an assertion failure on a second object in one request.
  for (const Arg& arg : request.args) {
    if (arg.type == Type::NewId) {
      new_id = &arg;
      break;
    }
  }
  // The names come first, then every parameter, then every field, so that
  // of several faults in one request the same one is always reported: a bad
  // name before a bad argument, and an argument's parameter message before
  // its field's.
  const TokenStream method = ts::ident(escaped_name(request.name));
  // The same conversion as variant_ident in common.cpp; if the two differed, the method would name
  // a variant that does not exist.
  const TokenStream variant = ts::ident(snake_to_camel(request.name));
  const TokenStream doc = doc_attr_of(request.description);
  // Stays empty for the two forms that do not mention a child type.
  const TokenStream child =
      new_id != nullptr && new_id->interface ? sibling_type(*new_id->interface) : TokenStream();
  std::vector<TokenStream> params;
  std::vector<TokenStream> fields;
  params.reserve(request.args.size());
  fields.reserve(request.args.size());
  for (const Arg& arg : request.args) {
    const LocationScope scope(arg.location);
    if (std::optional<TokenStream> param = request_param(arg)) params.push_back(std::move(*param));
  }
  for (const Arg& arg : request.args) {
    const LocationScope scope(arg.location);
    if (std::optional<TokenStream> field = request_field(arg)) fields.push_back(std::move(*field));
  }

  // Nothing is created, so there is no object data to pass and nothing to hand back. If the
  // backend is gone the method returns early, and `let _` discards the result of the send, so the
  // caller learns of neither.
  if (new_id == nullptr) {
    return QUOTE(R"rs(
        $doc
        #[allow(clippy::too_many_arguments)]
        pub fn $method(&self, $params) {
            let backend = match self.backend.upgrade() {
                Some(b) => b,
                None => return,
            };
            let conn = Connection::from_backend(backend);
            let _ = conn.send_request(self, Request::$Variant { $fields }, None);
        }
    )rs",
                 {"doc", doc}, {"method", method}, {"params", ts::separated(params)},
                 {"Variant", variant}, {"fields", ts::separated(fields)});
  }
  if (!new_id->interface) {
    // If send_constructor fails, the method still returns an `I`: an inert proxy with a null id
    // and version 0. The `$params` list always holds at least `version` here, which the field
    // tuple reads.
    return QUOTE(R"rs(
        $doc
        #[allow(clippy::too_many_arguments)]
        pub fn $method<I: Proxy + 'static, U: Send + Sync + 'static, D: Dispatch<I, U> + 'static>(
            &self,
            $params
            qh: &QueueHandle<D>,
            udata: U
        ) -> I {
            self.send_constructor(
                Request::$Variant { $fields },
                qh.make_data::<I, U>(udata),
            )
            .unwrap_or_else(|_| Proxy::inert(self.backend.clone()))
        }
    )rs",
                 {"doc", doc}, {"method", method}, {"params", ts::separated(params, ',', true)},
                 {"Variant", variant}, {"fields", ts::separated(fields)});
  }
  // The template has no comma between `$params` and `qh`, so the list has to bring its own
  // trailing one, which the last argument of separated asks for. The form without a child needs
  // none because its parameters come last.
  return QUOTE(R"rs(
      $doc
      #[allow(clippy::too_many_arguments)]
      pub fn $method<U: Send + Sync + 'static, D: Dispatch<$Child, U> + 'static>(
          &self,
          $params
          qh: &QueueHandle<D>,
          udata: U
      ) -> $Child {
          self.send_constructor(
              Request::$Variant { $fields },
              qh.make_data::<$Child, U>(udata),
          )
          .unwrap_or_else(|_| Proxy::inert(self.backend.clone()))
      }
  )rs",
               {"doc", doc}, {"method", method}, {"Child", child},
               {"params", ts::separated(params, ',', true)}, {"Variant", variant},
               {"fields", ts::separated(fields)});
}

// ---------------------------------------------------------------------------
// The proxy type

// Items 9 to 14 of a module: the proxy struct and its identity impls.
TokenStream proxy_type(const TokenStream& type_name) {
  // Equality, hashing and `Borrow<ObjectId>` all look at the id alone. Rust requires them to agree
  // for a map keyed by proxies to be searched by `ObjectId`, so a further field must not enter
  // just one of them. Two proxies with one id are equal even if their versions or data differ.
  return QUOTE(R"rs(
      #[derive(Debug, Clone)]
      pub struct $Iface {
          id: ObjectId,
          version: u32,
          data: Option<Arc<dyn ObjectData>>,
          backend: WeakBackend,
      }

      impl std::cmp::PartialEq for $Iface {
          fn eq(&self, other: &$Iface) -> bool { self.id == other.id }
      }

      impl std::cmp::Eq for $Iface {}

      impl PartialEq<Weak<$Iface>> for $Iface {
          fn eq(&self, other: &Weak<$Iface>) -> bool { self.id == other.id() }
      }

      impl std::borrow::Borrow<ObjectId> for $Iface {
          fn borrow(&self) -> &ObjectId { &self.id }
      }

      impl std::hash::Hash for $Iface {
          fn hash<H: std::hash::Hasher>(&self, state: &mut H) { self.id.hash(state) }
      }
  )rs",
               {"Iface", type_name});
}

// Item 15: the runtime's view of the proxy.
TokenStream proxy_impl(const TokenStream& type_name, const TokenStream& static_name,
                       const TokenStream& parse, const TokenStream& write) {
  // The `$parse` and `$write` bodies use `conn`, `msg` and `self` by name, so the parameters of
  // parse_event and write_request cannot be renamed here alone. from_id refuses an id of another
  // interface but lets a null id through, and falls back to version 0 and no data when the
  // connection knows nothing of the object. send_request expects a null id back since it creates
  // nothing, while send_constructor turns the returned id into the new proxy.
  return QUOTE(R"rs(
      impl super::quorlin::Proxy for $Iface {
          type Request<'request> = Request<'request>;
          type Event = Event;

          #[inline]
          fn interface() -> &'static Interface { &super::$INTERFACE }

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

          fn send_constructor<I: Proxy>(
              &self,
              req: Self::Request<'_>,
              data: Arc<dyn ObjectData>
          ) -> Result<I, InvalidId> {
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
              Ok($Iface { id, data, version, backend })
          }

          #[inline]
          fn inert(backend: WeakBackend) -> Self {
              $Iface { id: ObjectId::null(), data: None, version: 0, backend }
          }

          fn parse_event(
              conn: &Connection,
              msg: Message<ObjectId, OwnedFd>
          ) -> Result<(Self, Self::Event), DispatchError> {
              $parse
          }

          fn write_request<'a>(
              &self,
              conn: &Connection,
              msg: Self::Request<'a>
          ) -> Result<
              (
                  Message<ObjectId, std::os::unix::io::BorrowedFd<'a>>,
                  Option<(&'static Interface, u32)>
              ),
              InvalidId
          > {
              $write
          }
      }
  )rs",
               {"Iface", type_name}, {"INTERFACE", static_name}, {"parse", parse},
               {"write", write});
}

}  // namespace

ts::PieceMaker piece_maker(const Interface& interface) {
  // Both scopes are opened inside the lambda so that they are in effect when the maker runs, not
  // when it is made.
  return [&interface] {
    const LocationScope scope(interface.location);
    const ts::TextScope texts;
    return generate_objects_for(interface);
  };
}

// Uses the same generator as piece_maker but appends all modules to one stream, in the order of
// the protocol.
TokenStream generate_client_objects(const Protocol& protocol) {
  const ts::TextScope texts;  // one arena for the texts of the call
  TokenStream out;
  for (const Interface& interface : protocol.interfaces) {
    const LocationScope scope(interface.location);
    out += generate_objects_for(interface);
  }
  return out;
}

// The `use` list in the template supplies the short names found in the spliced parts, such as
// `WEnum`, `OwnedFd` and `smallvec`. Generated code that needs another name must add it there or
// write a full path.
TokenStream generate_objects_for(const Interface& interface) {
  const TokenStream module_name = ts::ident(interface.name);
  const TokenStream type_name = ts::ident(snake_to_camel(interface.name));
  // Referred to as `super::NAME`, so the interface statics have to be visible in the module that
  // encloses the generated ones.
  const TokenStream static_name = ts::ident(interface_static_name(interface.name));
  // The parts are built in this order so that a protocol with several faults
  // always reports the same one first.
  const TokenStream module_doc = doc_attr_of(interface.description);
  const TokenStream enums = generate_enums_for(interface);
  const TokenStream constants = gen_msg_constants(interface.requests, interface.events);
  // The third argument tells whether the side receives these messages. Requests are sent, so their
  // enum gets a lifetime and fits `Request<'request>` in the `Proxy` implementation; events are
  // received and their enum has none.
  const TokenStream requests = gen_message_enum("Request", Side::Client, false, interface.requests);
  const TokenStream events = gen_message_enum("Event", Side::Client, true, interface.events);
  // A client decodes events and encodes requests. Both results are function bodies without
  // signatures, which proxy_impl wraps.
  const TokenStream parse = gen_parse_body(interface, Side::Client);
  const TokenStream write = gen_write_body(interface, Side::Client);
  const TokenStream methods = gen_methods(interface);
  const TokenStream proxy_doc = to_doc_attr(proxy_doc_text(interface));

  // proxy_type and proxy_impl can be called within this list because they only place finished
  // tokens into templates and so do not disturb the order above.
  return QUOTE(R"rs(
      $module_doc
      pub mod $iface {
          use std::sync::Arc;
          use std::os::unix::io::OwnedFd;
          use super::quorlin::{
              backend::{
                  Backend, WeakBackend, smallvec, ObjectData, ObjectId, InvalidId,
                  protocol::{WEnum, Argument, Message, Interface, same_interface}
              },
              QueueProxyData, Proxy, Connection, Dispatch, QueueHandle, DispatchError, Weak,
          };

          $enums
          $constants
          $requests
          $events

          $proxy_doc
          $proxy_type
          $proxy_impl

          impl $Iface { $methods }
      }
  )rs",
               {"module_doc", module_doc}, {"iface", module_name}, {"enums", enums},
               {"constants", constants}, {"requests", requests}, {"events", events},
               {"proxy_doc", proxy_doc}, {"proxy_type", proxy_type(type_name)},
               {"proxy_impl", proxy_impl(type_name, static_name, parse, write)},
               {"Iface", type_name}, {"methods", methods});
}

TokenStream gen_methods(const Interface& interface) {
  // An interface without requests leaves this empty, which gives a valid empty `impl` block.
  TokenStream out;
  for (const Message& request : interface.requests) {
    const LocationScope scope(request.location);
    out += request_method(request);
  }
  return out;
}

}  // namespace wlgen::client_gen
