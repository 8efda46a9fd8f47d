// The random protocols of tests/fuzz/random_protocol.*: sane ones go
// through every generator (their compilation is the property test in
// tests/rust/random-protocols); a name that cannot be an identifier stops
// the generators with the builder's message.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "client_gen.h"
#include "interfaces.h"
#include "parse.h"
#include "random_protocol.h"
#include "server_gen.h"
#include "stop.h"
#include "tokenstream/token_stream.h"

namespace wlgen {
namespace {

namespace rp = random_protocol;

ts::TokenStream run(int mode, const Protocol& protocol) {
  return mode == 0   ? interfaces::generate(protocol, true)
         : mode == 1 ? client_gen::generate_client_objects(protocol)
                     : server_gen::generate_server_objects(protocol);
}

Protocol read(const std::string& xml) {
  std::istringstream in(xml);
  return parse_stream(in);
}

TEST(RandomProtocols, AreTheSameForTheSameSeed) {
  EXPECT_EQ(rp::generate(rp::seed_of(7, 3)).xml, rp::generate(rp::seed_of(7, 3)).xml);
  EXPECT_NE(rp::generate(rp::seed_of(7, 3)).xml, rp::generate(rp::seed_of(7, 4)).xml);
}

TEST(RandomProtocols, SaneOnesGoThroughEveryGenerator) {
  // A few dozen: the property test compiles hundreds; these also run under
  // the sanitizers.
  for (std::uint64_t i = 0; i < 60; ++i) {
    const std::string xml = rp::generate(rp::seed_of(11, i)).xml;
    SCOPED_TRACE(xml);
    const Protocol protocol = read(xml);
    for (int mode = 0; mode < 3; ++mode) {
      const ts::TokenStream out = run(mode, protocol);
      ASSERT_TRUE(ts::same_spacing(out, ts::parse(ts::render(out))));
    }
  }
}

TEST(RandomProtocols, NamesThatCannotBeIdentifiersStopWithTheBuildersMessage) {
  const std::regex builder("\"(.*)\" is not a valid identifier");
  rp::Options options;
  options.bad_name = true;
  for (std::uint64_t i = 0; i < 300; ++i) {
    const rp::Generated generated = rp::generate(rp::seed_of(13, i), options);
    SCOPED_TRACE(generated.xml);
    const Protocol protocol = read(generated.xml);
    for (int mode = 0; mode < 3; ++mode) {
      try {
        run(mode, protocol);
        // The descriptors name only interfaces; every name reaches the
        // client and server code.
        EXPECT_EQ(mode, 0) << "bad name " << generated.bad_name << " reached the output";
      } catch (const Stop& stop) {
        std::smatch m;
        const std::string message = stop.message();
        ASSERT_TRUE(std::regex_match(message, m, builder)) << message;
        EXPECT_FALSE(ts::is_valid_ident(m[1].str())) << message;
      }
    }
  }
}

}  // namespace
}  // namespace wlgen
