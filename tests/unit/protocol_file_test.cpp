// Finding the protocol file: the argument joined onto the manifest directory.
#include "protocol_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wlgen {
namespace {

TEST(JoinProtocolPath, JoinRule) {
  struct Case {
    std::optional<std::string> base;
    std::string arg, path;
  } cases[] = {
      {"/base/dir", "protocols/x.xml", "/base/dir/protocols/x.xml"},
      {"/base/dir/", "protocols/x.xml", "/base/dir/protocols/x.xml"},
      {"/base/dir", "/abs/x.xml", "/abs/x.xml"},
      {"", "protocols/x.xml", "protocols/x.xml"},
      {std::nullopt, "protocols/x.xml", "protocols/x.xml"},
      {"/base", "", "/base/"},
      {"/base", "../up/./x.xml", "/base/../up/./x.xml"},  // nothing is resolved
      {"/base", "~/x.xml", "/base/~/x.xml"},              // nor expanded
      {"rel", "x.xml", "rel/x.xml"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_protocol_path(c.base, c.arg), c.path) << c.arg;
  }
}
}  // namespace
}  // namespace wlgen
