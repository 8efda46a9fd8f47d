// The model's type operations and record defaults.

#include "protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stop.h"
#include "tokenstream/token_stream.h"

namespace wlgen {
namespace {

// Each row drives two checks on one Type: what nullable returns, and either the identifier
// common_type yields or, for a null token, that it stops.
struct TypeRow {
  Type type;
  const char* token;  // nullptr: stops
  bool nullable;
};

// The single null token belongs to Type::Destructor, and the stop text checked in the loop names
// that type, so a second row with a null token would need its own message.
const std::vector<TypeRow> kTypes = {
    {Type::Int, "Int", false},          {Type::Uint, "Uint", false},
    {Type::Fixed, "Fixed", false},      {Type::Str, "Str", true},
    {Type::Object, "Object", true},     {Type::NewId, "NewId", false},
    {Type::Array, "Array", false},      {Type::Fd, "Fd", false},
    {Type::Destructor, nullptr, false},
};

TEST(ProtocolTypes, CommonTypeAndNullable) {
  for (const TypeRow& row : kTypes) {
    const int ordinal = static_cast<int>(row.type);
    EXPECT_EQ(nullable(row.type), row.nullable) << ordinal;
    if (row.token != nullptr) {
      EXPECT_EQ(common_type(row.type), ts::ident(row.token)) << ordinal;
      continue;
    }
    // Caught by hand because the message is checked as well as the throw. ADD_FAILURE is reached
    // when common_type returns normally; being non-fatal, it lets later rows run.
    try {
      common_type(row.type);
      ADD_FAILURE() << "expected a stop";
    } catch (const Stop& stop) {
      EXPECT_EQ(stop.message(), "Destructor is not a valid argument type.");
    }
  }
}

// Other fields keep their defaults. An absent interface and an explicit "" are different inputs,
// which the last AllNull case depends on.
Arg arg(Type type, std::optional<std::string> interface = std::nullopt) {
  Arg a;
  a.type = type;
  a.interface = std::move(interface);
  return a;
}

TEST(ProtocolTypes, AllNull) {
  struct Case {
    const char* what;
    std::vector<Arg> args;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, true},
      {"object without interface", {arg(Type::Object)}, true},
      {"object with interface", {arg(Type::Object, "wl_surface")}, false},
      {"new_id with interface", {arg(Type::NewId, "wl_callback")}, false},
      {"new_id without interface", {arg(Type::NewId)}, true},
      {"other types ignore an interface",
       {arg(Type::Str, "x"), arg(Type::Uint, "x"), arg(Type::Array, "x"), arg(Type::Fd, "x")},
       true},
      {"one interface among plain arguments",
       {arg(Type::Int), arg(Type::Str), arg(Type::Object, "wl_output"), arg(Type::Fixed)},
       false},
      {"empty interface name still counts", {arg(Type::Object, "")}, false},
  };
  for (const Case& c : cases) {
    Message m;
    m.args = c.args;
    EXPECT_EQ(all_null(m), c.expected) << c.what;
  }
}

// The values are what construction alone gives: versions start at 1, not 0, and the optional texts
// start absent rather than empty.
TEST(ProtocolTypes, Defaults) {
  const Arg a;
  EXPECT_EQ(a.type, Type::Object);
  EXPECT_FALSE(a.interface);
  EXPECT_FALSE(a.allow_null);
  const Message m;
  EXPECT_EQ(m.since, 1u);
  EXPECT_EQ(m.type, std::nullopt);
  EXPECT_FALSE(m.is_destructor());
  EXPECT_EQ(Enum().since, 1);
  EXPECT_EQ(Entry().since, 1);
  EXPECT_EQ(Entry().value, 0u);
  EXPECT_EQ(Interface().version, 1u);
  const Protocol p("name");
  EXPECT_EQ(p.name, "name");
  EXPECT_FALSE(p.copyright);
  EXPECT_FALSE(p.description);
  EXPECT_TRUE(p.interfaces.empty());
}

}  // namespace
}  // namespace wlgen
