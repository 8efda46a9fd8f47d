/*
 * Maps argument types to the identifiers used in generated code, and answers from the model alone
 * which types can be null and whether a message names any object interface.
 */
#include "protocol.h"

#include "stop.h"

namespace wlgen {

ts::TokenStream common_type(Type type) {
  switch (type) {
    case Type::Int:
      return ts::ident("Int");
    case Type::Uint:
      return ts::ident("Uint");
    case Type::Fixed:
      return ts::ident("Fixed");
    case Type::Str:
      return ts::ident("Str");
    case Type::Object:
      return ts::ident("Object");
    case Type::NewId:
      return ts::ident("NewId");
    case Type::Array:
      return ts::ident("Array");
    case Type::Fd:
      return ts::ident("Fd");
    case Type::Destructor:
      break;
  }
  throw Stop("Destructor is not a valid argument type.");
}

bool nullable(Type type) { return type == Type::Str || type == Type::Object; }

bool all_null(const Message& message) {
  for (const Arg& arg : message.args) {
    // A message without arguments passes, and so does one whose only NewId names no interface, as
    // in wl_registry.bind.
    if ((arg.type == Type::Object || arg.type == Type::NewId) && arg.interface) return false;
  }
  return true;
}

}  // namespace wlgen
