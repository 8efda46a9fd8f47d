// The in-memory model of one protocol description. Plain values that own
// their members; sequences keep file order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stop.h"
#include "tokenstream/token_stream.h"

namespace wlgen {

enum class Type : std::uint8_t { Int, Uint, Fixed, Str, Object, NewId, Array, Fd, Destructor };

struct Description {
  std::string summary;
  std::string text;
  bool operator==(const Description&) const = default;
};

struct Arg {
  std::string name;
  Type type = Type::Object;
  std::optional<std::string> interface;
  std::optional<std::string> summary;
  std::optional<Description> description;
  bool allow_null = false;
  std::optional<std::string> enum_ref;
  // Where the element is in the file; unknown for records built in code.
  Location location;
};

struct Message {
  std::string name;
  std::optional<Type> type;
  std::uint32_t since = 1;
  std::optional<Description> description;
  std::vector<Arg> args;
  Location location;

  bool is_destructor() const { return type == Type::Destructor; }
};

struct Entry {
  std::string name;
  std::uint32_t value = 0;
  std::uint16_t since = 1;
  std::optional<std::string> summary;
  std::optional<Description> description;
  Location location;
};

struct Enum {
  std::string name;
  std::uint16_t since = 1;
  std::optional<Description> description;
  std::vector<Entry> entries;
  bool bitfield = false;
  Location location;
};

struct Interface {
  std::string name;
  std::uint32_t version = 1;
  std::optional<Description> description;
  std::vector<Message> requests;
  std::vector<Message> events;
  std::vector<Enum> enums;
  Location location;
};

struct Protocol {
  explicit Protocol(std::string n) : name(std::move(n)) {}

  std::string name;
  std::optional<std::string> copyright;
  std::optional<Description> description;
  std::vector<Interface> interfaces;
};

// The runtime's argument-type variant for `type` as one identifier. Stops the
// call for Destructor.
ts::TokenStream common_type(Type type);
// Str and Object only.
bool nullable(Type type);
// No argument is an Object or NewId that names an interface.
bool all_null(const Message& message);

}  // namespace wlgen
