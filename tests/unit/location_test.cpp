// Where a stop points in the protocol file: the element or attribute at
// fault, with the element named when the message does not name it, for
// stops of the reader and of the generators; and the CLI's `-->` line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capi/wlgen_capi.h"
#include "lib.h"
#include "stop.h"

namespace wlgen {
namespace {

namespace fs = std::filesystem;

// Feeds small protocol files, each with one fault, to the generators and checks the position that
// the resulting Stop carries. In the table test a case goes through stop_of, which writes the text
// to p.xml, runs generate_from_argument and flattens the Stop into a message and a rendered
// location. Two further tests send the same kind of file through the command-line binary and
// through the C interface, to see that the location survives both. The fixture owns one directory
// and write reuses one file name in it, so a file must be consumed before the next is written.
struct LocatedStop {
  std::string message;
  std::string location;  // empty when the stop has none
};

class Locations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // get the same name again, which is why TearDown removes the whole tree.
    dir_ = fs::temp_directory_path() / ("wlgen-location-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& xml) {
    const fs::path path = dir_ / "p.xml";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Binary mode keeps the bytes as given, and the expected columns rely on
    // that.
    std::ofstream(path, std::ios::binary) << xml;
    return path.string();
  }

  LocatedStop stop_of(Mode mode, const std::string& xml) {
    const std::string path = write(xml);
    try {
      generate_from_argument(mode, path, CallEnvironment{});
    } catch (const Stop& stop) {
      return {stop.message(), stop.location() ? stop.location()->render() : ""};
    }
    // This message matches no expected one, so a case that unexpectedly generates code fails the
    // comparison instead of passing.
    return {"(no stop)", ""};
  }

  fs::path dir_;
};

// One interface `i` with `body` inside, starting on line 3.
std::string in_interface(const std::string& body) {
  return "<protocol name=\"p\">\n<interface name=\"i\" version=\"1\">\n" + body +
         "</interface>\n</protocol>\n";
}

TEST_F(Locations, StopsPointAtTheElementOrAttribute) {
  struct Case {
    const char* what;
    Mode mode;
    std::string xml;
    std::string message;
    std::string location;  // after "FILE:"
  };
  // Lines and columns count from 1, and the position is that of the attribute when its value is at
  // fault, else that of the element. For the bad type, four spaces put <arg at column 5, and
  // name="v" fills columns 10 to 17, so type starts at 19. In the row with two accented letters,
  // since is at character 32 but at byte 34.
  const std::vector<Case> cases = {
      {"misspelt type attribute: an untyped object arg", Mode::Client,
       in_interface("  <request name=\"set\">\n    <arg name=\"v\" typ=\"uint\"/>\n  </request>\n"),
       "called `Option::unwrap()` on a `None` value", "4:5: <arg> in request i.set"},
      {"unclosed arg: the next element is unexpected inside it", Mode::Client,
       in_interface("  <request name=\"set\">\n    <arg name=\"v\" type=\"uint\">\n  </request>\n"
                    "  <event name=\"e\"/>\n"),
       "Unexpected token: `event`", "6:3: inside <arg> in request i.set (opened at 4:5)"},
      {"bad type value: the attribute", Mode::Client,
       in_interface("  <event name=\"e\">\n    <arg name=\"v\" type=\"uitn\"/>\n  </event>\n"),
       "Unexpected type: uitn", "4:19: <arg> in event i.e"},
      {"entry since out of range: the attribute", Mode::Client,
       in_interface("  <enum name=\"e\">\n    <entry name=\"a\" value=\"1\" since=\"70000\"/>\n"
                    "  </enum>\n"),
       "Invalid value '70000' for parsing type 'u16'", "4:31: <entry> in enum i.e"},
      {"columns count characters, not bytes", Mode::Client,
       in_interface("  <event name=\"e\" summary=\"\xC3\xA9\xC3\xA9\" since=\"x\"/>\n"),
       "Invalid value 'x' for parsing type 'u32'", "3:32: <event> in interface i"},
      {"destructor argument in the descriptors", Mode::Interfaces,
       in_interface("  <request name=\"set\">\n    <arg name=\"v\" type=\"destructor\"/>\n"
                    "  </request>\n"),
       "Destructor is not a valid argument type.", "4:5: <arg> in request i.set"},
      {"destructor argument on the server side", Mode::Server,
       in_interface("  <request name=\"set\">\n    <arg name=\"v\" type=\"destructor\"/>\n"
                    "  </request>\n"),
       "An argument cannot have type \"destructor\".", "4:5: <arg> in request i.set"},
      {"an argument name that is no identifier", Mode::Client,
       in_interface("  <request name=\"set\">\n    <arg name=\"9v\" type=\"uint\"/>\n"
                    "  </request>\n"),
       "\"9v\" is not a valid identifier", "4:5: <arg> in request i.set"},
      {"an interface name that is no identifier", Mode::Client,
       "<protocol name=\"p\">\n  <interface name=\"9i\" version=\"1\"/>\n</protocol>\n",
       "\"9i\" is not a valid identifier", "2:3: interface 9i"},
      {"an entry without a name", Mode::Client,
       in_interface("  <enum name=\"e\">\n    <entry value=\"1\"/>\n  </enum>\n"),
       "called `Option::unwrap()` on a `None` value", "4:5: <entry> in enum i.e"},
      {"a message name that is no identifier", Mode::Server,
       in_interface("  <event name=\"a-b\"/>\n"), "\"EVT_A-B_SINCE\" is not a valid identifier",
       "3:3: event i.a-b"},
      {"a mismatched end tag at the top", Mode::Client,
       "<protocol name=\"p\">\n  </interface>\n</protocol>\n",
       "Ill-formed protocol file: unexpected token error: mismatched end tag </interface> "
       "(expected </protocol>) at 2:3",
       "2:3: inside protocol p (opened at 1:1)"},
      {"end of input inside an element", Mode::Client,
       "<protocol name=\"p\">\n<interface name=\"i\">\n",
       "Ill-formed protocol file: unexpected token end of input at 3:1",
       "3:1: inside interface i (opened at 2:1)"},
      {"the root without a name", Mode::Client, "<?xml version=\"1.0\"?>\n<protocol/>\n",
       "Protocol must have a name", "2:1"},
  };
  for (const Case& c : cases) {
    const LocatedStop s = stop_of(c.mode, c.xml);
    EXPECT_EQ(s.message, c.message) << c.what;
    // The location starts with the path as it was passed in, so the expected text is built from
    // the same path that write returns.
    EXPECT_EQ(s.location, (dir_ / "p.xml").string() + ":" + c.location) << c.what;
  }
}

TEST_F(Locations, StopsOutsideTheFileHaveNone) {
  try {
    generate_from_argument(Mode::Client, (dir_ / "missing.xml").string(), CallEnvironment{});
    // Without this line a call that returns normally would skip the handler and the test would
    // pass unchecked.
    ADD_FAILURE() << "expected a stop";
  } catch (const Stop& stop) {
    EXPECT_FALSE(stop.location());
  }
}

TEST_F(Locations, TheCliPrintsTheLocationOnTheSecondLine) {
  const std::string path =
      write(in_interface("  <request name=\"set\">\n    <arg name=\"v\" "
                         "type=\"destructor\"/>\n  </request>\n"));
  const std::string err = (dir_ / "err").string();
  // The single quotes keep a temporary path with spaces in one piece for the shell. Standard
  // output is dropped, so only the error text is compared.
  const std::string cmd =
      std::string(WLGEN_BINARY) + " server '" + path + "' >/dev/null 2>'" + err + "'";
  const int raw = std::system(cmd.c_str());
  // std::system returns a wait status, and WEXITSTATUS has a meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  // The whole of standard error is compared, so an extra line of output fails the test too.
  EXPECT_EQ(text.str(), "error: An argument cannot have type \"destructor\".\n  --> " + path +
                            ":4:5: <arg> in request i.set\n");
}

TEST_F(Locations, TheCInterfaceHandsTheLocationToTheHost) {
  const std::string path =
      write(in_interface("  <event name=\"e\">\n    <arg name=\"v\" "
                         "type=\"uitn\"/>\n  </event>\n"));
  // The token carries the source text of a string literal, quotes included. It only points into
  // this string, which therefore has to outlive the call.
  const std::string literal = "\"" + path + "\"";
  const wlgen_token token{WLGEN_TOKEN_LITERAL, 0, 0, 0, literal.data(), literal.size()};
  wlgen_result r;
  ASSERT_EQ(wlgen_generate(WLGEN_MODE_CLIENT, &token, 1, nullptr, 0, &r), 1);
  EXPECT_EQ(std::string(r.text, r.text_len), "Unexpected type: uitn");
  // Stops the test here on null, since building a string from a null pointer on the next line
  // would be undefined.
  ASSERT_NE(r.location, nullptr);
  EXPECT_EQ(std::string(r.location, r.location_len), path + ":4:19: <arg> in event i.e");
  wlgen_result_free(&r);
  // Freeing also clears the pointer in the struct, so the host is not left with a dangling
  // location and r can be filled again below.
  EXPECT_EQ(r.location, nullptr);

  // A stop before the file is read has no location.
  const std::string missing = "\"" + (dir_ / "missing.xml").string() + "\"";
  const wlgen_token none{WLGEN_TOKEN_LITERAL, 0, 0, 0, missing.data(), missing.size()};
  ASSERT_EQ(wlgen_generate(WLGEN_MODE_CLIENT, &none, 1, nullptr, 0, &r), 1);
  EXPECT_EQ(r.location, nullptr);
  wlgen_result_free(&r);
}

}  // namespace
}  // namespace wlgen
