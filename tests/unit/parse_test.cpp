// Reading protocol descriptions into the model: vocabulary, conversions,
// every stop, the real protocols, and how far the input is read.

#include "parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "stop.h"
#include "xml/pull_reader.h"

namespace wlgen {
namespace {

// Feeds protocol text to the parser and checks either the model it builds or the exact message of
// the Stop it throws. Short cases go through read, which wraps a string in a stream, and stop_of
// turns a Stop into text so that expect_stops can run whole tables. Real protocol files are
// checked against totals taken from the same text by plain search, and against a few known facts.
// The last group counts how many bytes the parser takes from a stream buffer or a stdio stream and
// whether it closes the file. Many expected messages hold columns worked out from the literals, so
// a change to a wrapper such as in_interface shifts them.
Protocol read(const std::string& xml) {
  std::istringstream in(xml);
  return parse_stream(in);
}

std::string stop_of(const std::string& xml) {
  // Only Stop is caught. Another kind of exception leaves the helper and fails the test, so it
  // cannot pass for a refusal of the input.
  try {
    read(xml);
  } catch (const Stop& stop) {
    return stop.message();
  }
  return "(no stop)";
}

// A protocol around one interface body.
std::string in_interface(const std::string& body) {
  return "<protocol name=\"p\"><interface name=\"i\">" + body + "</interface></protocol>";
}

std::string file_text(const std::filesystem::path& path) {
  // Binary mode gives the same bytes that the parser sees, so searches in this text can be
  // compared with the model.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// U+FFFD in UTF-8, shown in messages where the input is not valid UTF-8. One bad byte \xFF gives
// one of them, and the pair \xC0\xAF gives two.
const std::string kReplacement = "\xEF\xBF\xBD";

struct StopCase {
  const char* what;
  std::string xml;
  // Compared as a whole, not as a prefix, so a position appearing in or vanishing from a message
  // is noticed.
  std::string message;
};

void expect_stops(const std::vector<StopCase>& cases) {
  // EXPECT lets the remaining rows run after a failure, and the label tells which row it was.
  for (const StopCase& c : cases) EXPECT_EQ(stop_of(c.xml), c.message) << c.what;
}

// ---------------------------------------------------------------------------
// Finding the root

TEST(ParseRoot, AcceptedPreludes) {
  // The root may come as late as the third event: a declaration and a comment before it are fine,
  // while a declaration and two comments are refused in the Stops test below. A byte order mark
  // and blank lines do no harm. Of two name attributes the first counts, so the last row gives p
  // and not q.
  for (const std::string xml : {
           "<protocol name=\"p\"/>",
           "<?xml version=\"1.0\"?><!-- c --><protocol name=\"p\"/>",
           "<!DOCTYPE protocol><!-- c --><protocol name=\"p\"></protocol>",
           "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n\n<protocol name=\"p\"/>",
           "<protocol other=\"x\" name=\"p\" name=\"q\"/>",
       }) {
    const Protocol p = read(xml);
    EXPECT_EQ(p.name, "p") << xml;
    EXPECT_TRUE(p.interfaces.empty());
    // An element that is absent leaves its optional empty, which differs from an element that is
    // present without text.
    EXPECT_FALSE(p.copyright);
    EXPECT_FALSE(p.description);
  }
}

TEST(ParseRoot, Stops) {
  // Whatever goes wrong before a start tag is found gives the same bare message, without a
  // position. Once there is a start tag, its name is checked before its attributes, so an
  // interface root with a name is still reported as a missing protocol tag. Element and attribute
  // names are matched exactly, including case and prefix. An unquoted name is skipped as a faulty
  // attribute, so it counts as missing, while a quoted name that is not UTF-8 stops the call.
  expect_stops({
      {"empty input", "", "Ill-formed protocol file"},
      {"white space only", " \n\t ", "Ill-formed protocol file"},
      {"text first", "hello<protocol name=\"p\"/>", "Ill-formed protocol file"},
      {"fourth event", "<?xml version=\"1.0\"?><!-- a --><!-- b --><protocol name=\"p\"/>",
       "Ill-formed protocol file"},
      {"processing instruction", "<?style x?><protocol name=\"p\"/>", "Ill-formed protocol file"},
      {"CDATA", "<![CDATA[x]]><protocol name=\"p\"/>", "Ill-formed protocol file"},
      {"reference", "&amp;<protocol name=\"p\"/>", "Ill-formed protocol file"},
      {"end tag", "</protocol>", "Ill-formed protocol file"},
      {"reader error", "<!x><protocol name=\"p\"/>", "Ill-formed protocol file"},
      {"unterminated comment", "<!-- <protocol name=\"p\"/>", "Ill-formed protocol file"},
      {"other root", "<interface name=\"p\"/>", "Missing protocol toplevel tag"},
      {"root name in other case", "<Protocol name=\"p\"/>", "Missing protocol toplevel tag"},
      {"prefixed root", "<wl:protocol name=\"p\"/>", "Missing protocol toplevel tag"},
      {"no name", "<protocol/>", "Protocol must have a name"},
      {"name in other case", "<protocol Name=\"p\" version=\"1\"></protocol>",
       "Protocol must have a name"},
      {"unquoted name is a reader error, skipped", "<protocol name=p/>",
       "Protocol must have a name"},
      {"name not UTF-8", "<protocol name=\"a\xFF\"/>", "Invalid UTF8: 'a" + kReplacement + "'"},
  });
}

// ---------------------------------------------------------------------------
// Stops in the body

TEST(ParseBody, StopsInProtocol) {
  // Directly under the root, an unknown child is reported with the protocol's name, and other
  // unexpected content with a description and a position. Text is shown trimmed, and its position
  // is that of the first character that is not white space: hello after a newline and two spaces
  // is at 2:3. The opening tag is 19 characters long, which explains the many 1:20. A mismatched
  // end tag stops the call here, although inside an interface a stray end tag is passed over, as
  // FullDocument shows.
  expect_stops({
      {"unknown child", "<protocol name=\"p\"><request name=\"r\"/></protocol>",
       "Ill-formed protocol file: unexpected token `request` in protocol p"},
      {"child name shown lossy", "<protocol name=\"pr\"><a\xFF/></protocol>",
       "Ill-formed protocol file: unexpected token `a" + kReplacement + "` in protocol pr"},
      {"text", "<protocol name=\"p\">\n  hello\n</protocol>",
       "Ill-formed protocol file: unexpected token text \"hello\" at 2:3"},
      {"CDATA", "<protocol name=\"p\"><![CDATA[x]]></protocol>",
       "Ill-formed protocol file: unexpected token CDATA section at 1:20"},
      {"reference", "<protocol name=\"p\">&amp;</protocol>",
       "Ill-formed protocol file: unexpected token reference &amp; at 1:20"},
      {"processing instruction", "<protocol name=\"p\"><?pi x?></protocol>",
       "Ill-formed protocol file: unexpected token processing instruction <?pi?> at 1:20"},
      {"declaration", "<protocol name=\"p\">\n<?xml version=\"1.0\"?></protocol>",
       "Ill-formed protocol file: unexpected token XML declaration at 2:1"},
      {"doctype", "<protocol name=\"p\"><!DOCTYPE p></protocol>",
       "Ill-formed protocol file: unexpected token doctype at 1:20"},
      {"mismatched end tag", "<protocol name=\"p\"></interface>",
       "Ill-formed protocol file: unexpected token error: mismatched end tag </interface> "
       "(expected </protocol>) at 1:20"},
      {"end of input", "<protocol name=\"p\">\n",
       "Ill-formed protocol file: unexpected token end of input at 2:1"},
  });
}

TEST(ParseBody, EndOfInputInsideElements) {
  // The end of input is reported one past the last character: 19, 11 and 9 characters of tags put
  // it at 1:40 in the request row. A comment or tag left open is reported where it starts instead,
  // so the comment after 30 characters is at 1:31. Such an error has to end the call even inside
  // an interface, where other reader errors are skipped, because no further event would come.
  expect_stops({
      {"interface", "<protocol name=\"p\">\n<interface name=\"i\">\n",
       "Ill-formed protocol file: unexpected token end of input at 3:1"},
      {"request", "<protocol name=\"p\"><interface><request>",
       "Ill-formed protocol file: unexpected token end of input at 1:40"},
      {"event", "<protocol name=\"p\"><interface><event>",
       "Ill-formed protocol file: unexpected token end of input at 1:38"},
      {"arg", "<protocol name=\"p\"><interface><event><arg>",
       "Ill-formed protocol file: unexpected token end of input at 1:43"},
      {"enum", "<protocol name=\"p\"><interface><enum>",
       "Ill-formed protocol file: unexpected token end of input at 1:37"},
      {"entry", "<protocol name=\"p\"><interface><enum><entry>",
       "Ill-formed protocol file: unexpected token end of input at 1:44"},
      // Errors the reader cannot move past end the call the same way.
      {"unterminated comment", "<protocol name=\"p\"><interface><!-- open",
       "Ill-formed protocol file: unexpected token error: the input ends inside a comment at "
       "1:31"},
      {"unterminated tag", "<protocol name=\"p\"><interface><request><arg name='a",
       "Ill-formed protocol file: unexpected token error: the input ends inside the tag <arg at "
       "1:40"},
  });
}

TEST(ParseBody, StopsInCopyrightAndDescription) {
  expect_stops({
      {"comment in copyright", "<protocol name=\"p\"><copyright>a<!-- c --></copyright></protocol>",
       "Ill-formed protocol file: comment at 1:32"},
      {"element in copyright", "<protocol name=\"p\"><copyright><b/></copyright></protocol>",
       "Ill-formed protocol file: start tag <b> at 1:31"},
      {"processing instruction in copyright",
       "<protocol name=\"p\"><copyright><?x?></copyright></protocol>",
       "Ill-formed protocol file: processing instruction <?x?> at 1:31"},
      {"reader error in copyright", "<protocol name=\"p\"><copyright>a &b</copyright></protocol>",
       "Ill-formed protocol file: error: malformed reference &b (expected &name; or &#number;) "
       "at 1:33"},
      {"mismatched end tag in copyright", "<protocol name=\"p\"><copyright></protocol>",
       "Ill-formed protocol file: error: mismatched end tag </protocol> (expected </copyright>) "
       "at 1:31"},
      {"end of input in copyright", "<protocol name=\"p\"><copyright>text",
       "Ill-formed protocol file: end of input at 1:35"},
      {"reference in description",
       "<protocol name=\"p\"><description summary=\"s\">a &lt; b</description></protocol>",
       "Ill-formed protocol file: reference &lt; at 1:47"},
      {"character reference in description", in_interface("<description>&#65;</description>"),
       "Ill-formed protocol file: reference &#65; at 1:53"},
      {"CDATA in description", in_interface("<description><![CDATA[x]]></description>"),
       "Ill-formed protocol file: CDATA section at 1:53"},
      {"element in description", in_interface("<description>a <b>x</b></description>"),
       "Ill-formed protocol file: start tag <b> at 1:55"},
      {"end tag of another element", in_interface("<request><description></request>"),
       "Ill-formed protocol file: error: mismatched end tag </request> (expected </description>) "
       "at 1:62"},
      {"end of input in description", "<protocol name=\"p\"><description>\n  text\n",
       "Ill-formed protocol file: end of input at 3:1"},
      {"description nested in an arg",
       in_interface("<request><arg name=\"a\"><description>x &amp; y</description></arg>"
                    "</request>"),
       "Ill-formed protocol file: reference &amp; at 1:78"},
  });
}

TEST(ParseBody, UnexpectedChildElements) {
  expect_stops({
      {"in interface", in_interface("<foo/>"), "Unexpected token: `foo`"},
      {"copyright in interface", in_interface("<copyright/>"), "Unexpected token: `copyright`"},
      {"element names are case-sensitive", in_interface("<Request name=\"r\"/>"),
       "Unexpected token: `Request`"},
      {"in request", in_interface("<request><entry/></request>"), "Unexpected token: `entry`"},
      {"in event", in_interface("<event><event/></event>"), "Unexpected token: `event`"},
      {"in arg", in_interface("<event><arg><arg/></arg></event>"), "Unexpected token: `arg`"},
      {"in enum", in_interface("<enum><arg/></enum>"), "Unexpected token: `arg`"},
      {"in entry", in_interface("<enum><entry><entry/></entry></enum>"),
       "Unexpected token: `entry`"},
      {"shown lossy", in_interface("<x\xC3/>"), "Unexpected token: `x" + kReplacement + "`"},
  });
}

// ---------------------------------------------------------------------------
// Attribute conversions that stop

TEST(ParseAttributes, Stops) {
  // The attributes are pasted in unescaped, so a row can pass several of them, raw bytes or none
  // at all.
  const auto entry = [](const std::string& attrs) {
    return in_interface("<enum name=\"e\"><entry name=\"x\" " + attrs + "/></enum>");
  };
  // The arg gets no name of its own, because a second name attribute in a row would be skipped and
  // the row would test nothing.
  const auto arg = [](const std::string& attrs) {
    return in_interface("<request name=\"r\"><arg " + attrs + "/></request>");
  };
  // Starts with the quote that closes the value. The rows open it, so "Invalid value '-1" plus
  // this text makes the full message.
  const std::string u32 = "' for parsing type 'u32'";
  const std::string u16 = "' for parsing type 'u16'";
  // A value that starts with 0x is read as hexadecimal and has its own message. Others are read as
  // decimal, so 0X10 with a capital X fails there. White space is not trimmed from numbers or
  // types. The since of an entry or enum has 16 bits and stops at 65536, while the since of a
  // request or event has 32 bits and stops at 4294967296. Attributes are converted in the order
  // written, so the first bad one decides the message.
  expect_stops({
      {"arg type", arg("type=\"Int\""), "Unexpected type: Int"},
      {"empty arg type", arg("type=\"\""), "Unexpected type: "},
      {"arg type not UTF-8", arg("type=\"\xFF\""), "Unexpected type: " + kReplacement},
      {"request type", in_interface("<request name=\"r\" type=\"destroy\"/>"),
       "Unexpected type: destroy"},
      {"event type", in_interface("<event type=\"int \"/>"), "Unexpected type: int "},

      {"bare 0x", entry("value=\"0x\""), "Invalid number: 0x"},
      {"bad hex digit", entry("value=\"0x1G\""), "Invalid number: 0x1G"},
      {"hex too large", entry("value=\"0x100000000\""), "Invalid number: 0x100000000"},
      {"hex with minus", entry("value=\"0x-1\""), "Invalid number: 0x-1"},
      {"hex with plus only", entry("value=\"0x+\""), "Invalid number: 0x+"},
      {"hex not UTF-8", entry("value=\"0x1\xFF\""), "Invalid number: 0x1" + kReplacement},
      {"decimal too large", entry("value=\"4294967296\""), "Invalid value '4294967296" + u32},
      {"negative", entry("value=\"-1\""), "Invalid value '-1" + u32},
      {"capital X", entry("value=\"0X10\""), "Invalid value '0X10" + u32},
      {"empty", entry("value=\"\""), "Invalid value '" + u32},
      {"white space", entry("value=\" 1\""), "Invalid value ' 1" + u32},
      {"plus only", entry("value=\"+\""), "Invalid value '+" + u32},
      {"non-ASCII digit", entry("value=\"\xD9\xA1\""), "Invalid value '\xD9\xA1" + u32},
      {"decimal not UTF-8", entry("value=\"1\xFF\""), "Invalid value '1" + kReplacement + u32},
      {"entry since above u16", entry("since=\"65536\""), "Invalid value '65536" + u16},
      {"enum since above u16", in_interface("<enum since=\"65536\"/>"),
       "Invalid value '65536" + u16},
      {"interface version", "<protocol name=\"p\"><interface version=\"1.0\"/></protocol>",
       "Invalid value '1.0" + u32},
      {"request since", in_interface("<request since=\"x\"/>"), "Invalid value 'x" + u32},
      {"event since", in_interface("<event since=\"4294967296\"/>"),
       "Invalid value '4294967296" + u32},

      {"arg interface not UTF-8", arg("interface=\"wl_\xFF\""),
       "Invalid value 'wl_" + kReplacement + "' for parsing type 'alloc::string::String'"},
      {"interface name", "<protocol name=\"p\"><interface name=\"\xC0\xAF\"/></protocol>",
       "Invalid UTF8: '" + kReplacement + kReplacement + "'"},
      {"request name", in_interface("<request name=\"\xFF\"/>"),
       "Invalid UTF8: '" + kReplacement + "'"},
      {"event name", in_interface("<event name=\"\xFF\"/>"),
       "Invalid UTF8: '" + kReplacement + "'"},
      {"arg name", arg("name=\"\xFF\""), "Invalid UTF8: '" + kReplacement + "'"},
      {"arg enum", arg("enum=\"a.\xFF\""), "Invalid UTF8: 'a." + kReplacement + "'"},
      {"enum name", in_interface("<enum name=\"\xFF\"/>"), "Invalid UTF8: '" + kReplacement + "'"},
      {"entry name", in_interface("<enum><entry name=\"\xFF\"/></enum>"),
       "Invalid UTF8: '" + kReplacement + "'"},

      {"first failing attribute decides (type)", arg("type=\"bad\" name=\"\xFF\""),
       "Unexpected type: bad"},
      {"first failing attribute decides (name)", arg("name=\"\xFF\" type=\"bad\""),
       "Invalid UTF8: '" + kReplacement + "'"},
      {"a repeated attribute is skipped, so the first counts", arg("type=\"bad\" type=\"uint\""),
       "Unexpected type: bad"},
  });
}

// ---------------------------------------------------------------------------
// The model built

TEST(ParseModel, EntryValuesAndSince) {
  struct EntryCase {
    std::string attrs;
    std::uint32_t value;
    std::uint16_t since;
  };
  // Both readings accept a plus sign, after the 0x in hexadecimal, and leading zeros. What counts
  // is the value and not the number of digits, so 0x00000000000A is 10 although it has more than
  // eight digits. An absent value is 0 and an absent since is 1. The rows with 4294967295 and
  // 65535 sit at the upper limits.
  const std::vector<EntryCase> cases = {
      {"value=\"0x1F\"", 31, 1},
      {"value=\"0x1f\"", 31, 1},
      {"value=\"0x+1f\"", 31, 1},
      {"value=\"0xFFFFFFFF\"", 4294967295u, 1},
      {"value=\"0x00000000000A\"", 10, 1},
      {"value=\"+5\"", 5, 1},
      {"value=\"007\"", 7, 1},
      {"value=\"4294967295\"", 4294967295u, 1},
      {"", 0, 1},
      {"value=\"3\" since=\"65535\"", 3, 65535},
      {"since=\"+2\"", 0, 2},
  };
  std::string body = "<enum name=\"e\">";
  // All rows go into one enum, so entry i belongs to case i. That works because entries keep their
  // order and repeated names are neither merged nor refused.
  for (const EntryCase& c : cases) body += "<entry name=\"x\" " + c.attrs + "/>";
  body += "</enum>";
  const Protocol p = read(in_interface(body));
  const auto& entries = p.interfaces.at(0).enums.at(0).entries;
  // Has to abort on a difference, since the loop indexes entries by the number of cases.
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(entries[i].value, cases[i].value) << cases[i].attrs;
    EXPECT_EQ(entries[i].since, cases[i].since) << cases[i].attrs;
  }
}

TEST(ParseModel, TypesAndFlags) {
  // The first request holds fourteen args. Numbers 0 to 9 go through the types and end with an arg
  // that has none, and numbers 10 to 13 try spellings of allow-null. The second request, the event
  // and the enums cover the flags and types outside args.
  const Protocol p = read(in_interface(
      "<request name=\"r\">"
      "<arg type=\"int\"/><arg type=\"uint\"/><arg type=\"fixed\"/><arg type=\"string\"/>"
      "<arg type=\"object\"/><arg type=\"new_id\"/><arg type=\"array\"/><arg type=\"fd\"/>"
      "<arg type=\"destructor\"/><arg/>"
      "<arg allow-null=\"true\"/><arg allow-null=\"True\"/><arg allow-null=\"1\"/>"
      "<arg allow-null=\"true \"/>"
      "</request>"
      "<request name=\"d\" type=\"destructor\" since=\"65536\"/>"
      "<event name=\"e\" type=\"new_id\"/>"
      "<enum name=\"a\" bitfield=\"true\"/><enum name=\"b\" bitfield=\"TRUE\"/><enum "
      "name=\"c\"/>"));
  const Interface& i = p.interfaces.at(0);
  // In the order of the first ten args. The last element is what an arg without a type attribute
  // becomes: an object.
  const std::vector<Type> types = {Type::Int,        Type::Uint,  Type::Fixed, Type::Str,
                                   Type::Object,     Type::NewId, Type::Array, Type::Fd,
                                   Type::Destructor, Type::Object};
  const auto& args = i.requests.at(0).args;
  ASSERT_EQ(args.size(), 14u);
  for (std::size_t k = 0; k < types.size(); ++k) EXPECT_EQ(args[k].type, types[k]) << k;
  // Only the exact text true sets the flag. Other spellings, including 1 and true with a trailing
  // space, read as false without a stop.
  EXPECT_TRUE(args[10].allow_null);
  EXPECT_FALSE(args[11].allow_null);
  EXPECT_FALSE(args[12].allow_null);
  EXPECT_FALSE(args[13].allow_null);

  // A message without a type keeps an empty optional, unlike an arg, which falls back to Object.
  EXPECT_EQ(i.requests.at(0).type, std::nullopt);
  EXPECT_EQ(i.requests.at(1).type, Type::Destructor);
  // The same number is refused for an entry or enum, whose since has 16 bits.
  EXPECT_EQ(i.requests.at(1).since, 65536u);
  // A message's type accepts the names used for args, not just destructor, and the parser keeps it
  // without asking whether it makes sense.
  EXPECT_EQ(i.events.at(0).type, Type::NewId);
  EXPECT_TRUE(i.enums.at(0).bitfield);
  EXPECT_FALSE(i.enums.at(1).bitfield);
  EXPECT_FALSE(i.enums.at(2).bitfield);
}

TEST(ParseModel, SummariesCollapsed) {
  // Runs of white space become one space and the ends are trimmed, also for white space outside
  // ASCII. References stay as written: &#10; is not turned into a newline, so it is not collapsed
  // either. Bytes that are not UTF-8 are replaced here, whereas in a name they stop the call.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  two   words  ", "two words"},
      {"one", "one"},
      {"", ""},
      {" \t\r\n ", ""},
      {"a\n\t b", "a b"},
      {"a\xC2\xA0\xE3\x80\x80"
       "b",
       "a b"},  // no-break and ideographic spaces are white space too
      {"x &amp; &#10; y", "x &amp; &#10; y"},
      {"bad\xFF byte", "bad" + kReplacement + " byte"},
  };
  std::string body = "<request name=\"r\">";
  for (const auto& c : cases) body += "<arg summary=\"" + c.first + "\"/>";
  body += "</request><enum><entry summary=\"  e  ntry \"/></enum>";
  const Protocol p = read(in_interface(body));
  const auto& args = p.interfaces.at(0).requests.at(0).args;
  ASSERT_EQ(args.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // The summary is optional, so the rows that expect an empty string also check that an empty
    // attribute counts as present.
    EXPECT_EQ(args[k].summary, cases[k].second) << cases[k].first;
  }
  EXPECT_EQ(p.interfaces.at(0).enums.at(0).entries.at(0).summary, "e ntry");
}

TEST(ParseModel, FullDocument) {
  const Protocol p = read(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- leading comment -->
<protocol name="demo" version="ignored">
  <copyright>replaced</copyright>
  <copyright>
    Copyright &#169; 2024 A &amp; B
    <![CDATA[<cdata>]]> &unknown; &#x263A; &lt;end&gt; &#xD800;
  </copyright>
  <description summary="  the   demo
     protocol ">
    First paragraph,
      indented line.
    <!-- split -->
    Second paragraph.
  </description>
  <!-- between interfaces -->
  <interface name="demo_manager" version="7" unknown="ignored">
    text directly in an interface is ignored
    <?pi ignored?> <![CDATA[ignored]]> &amp; </stray>
    <description summary="manager"/>
    <request name="destroy" type="destructor"/>
    <request name="create" since="4294967295">
      <description>creates</description>
      <arg name="id" type="new_id" interface="demo_item" summary="the item"/>
      <arg name="flags" type="uint" enum="demo_item.flags"/>
      <arg name="label" type="string" allow-null="true"><description summary="l">doc</description></arg>
    </request>
    <event name="done" since="2"><arg name="serial" type="uint"/></event>
    <enum name="flags" bitfield="true" since="3">
      <description summary="flags">some flags</description>
      <entry name="a" value="1" summary="first" since="2"><description>entry doc</description></entry>
      <entry name="b" value="0x10"/>
    </enum>
  </interface>
  <interface name="demo_item">
    <description summary="first">one</description>
    <description>second</description>
    <event name="e"><description/></event>
  </interface>
</protocol>
trailing garbage </nope> <<< &)");

  EXPECT_EQ(p.name, "demo");
  EXPECT_EQ(p.copyright, "Copyright\u00A92024 A&B<cdata>\u263A<end>");
  // The summary is collapsed to single spaces, but the text keeps its inner line breaks and
  // indentation and loses white space only at its ends. A comment splits the text, and the parts
  // are joined by a blank line.
  EXPECT_EQ(p.description,
            (Description{"the demo protocol",
                         "First paragraph,\n      indented line.\n\nSecond paragraph."}));
  ASSERT_EQ(p.interfaces.size(), 2u);

  const Interface& m = p.interfaces[0];
  EXPECT_EQ(m.name, "demo_manager");
  EXPECT_EQ(m.version, 7u);
  // The element has a summary and no content, which gives an empty text and not an absent
  // description.
  EXPECT_EQ(m.description, (Description{"manager", ""}));
  ASSERT_EQ(m.requests.size(), 2u);
  EXPECT_EQ(m.requests[0].name, "destroy");
  EXPECT_TRUE(m.requests[0].is_destructor());
  EXPECT_EQ(m.requests[0].since, 1u);
  EXPECT_FALSE(m.requests[0].description);
  EXPECT_TRUE(m.requests[0].args.empty());

  const Message& create = m.requests[1];
  EXPECT_EQ(create.since, 4294967295u);
  EXPECT_EQ(create.type, std::nullopt);
  // The reverse case: content without a summary attribute leaves the summary empty.
  EXPECT_EQ(create.description, (Description{"", "creates"}));
  ASSERT_EQ(create.args.size(), 3u);
  EXPECT_EQ(create.args[0].name, "id");
  EXPECT_EQ(create.args[0].type, Type::NewId);
  EXPECT_EQ(create.args[0].interface, "demo_item");
  EXPECT_EQ(create.args[0].summary, "the item");
  EXPECT_FALSE(create.args[0].allow_null);
  EXPECT_FALSE(create.args[0].enum_ref);
  EXPECT_FALSE(create.args[0].description);
  EXPECT_EQ(create.args[1].enum_ref, "demo_item.flags");
  // Attributes that were not written stay empty optionals, so later code can tell them from empty
  // strings.
  EXPECT_FALSE(create.args[1].interface);
  EXPECT_FALSE(create.args[1].summary);
  EXPECT_TRUE(create.args[2].allow_null);
  EXPECT_EQ(create.args[2].description, (Description{"l", "doc"}));

  ASSERT_EQ(m.events.size(), 1u);
  EXPECT_EQ(m.events[0].since, 2u);
  EXPECT_EQ(m.events[0].args.at(0).name, "serial");

  ASSERT_EQ(m.enums.size(), 1u);
  const Enum& flags = m.enums[0];
  EXPECT_EQ(flags.name, "flags");
  EXPECT_TRUE(flags.bitfield);
  EXPECT_EQ(flags.since, 3);
  EXPECT_EQ(flags.description, (Description{"flags", "some flags"}));
  ASSERT_EQ(flags.entries.size(), 2u);
  EXPECT_EQ(flags.entries[0].name, "a");
  EXPECT_EQ(flags.entries[0].value, 1u);
  EXPECT_EQ(flags.entries[0].since, 2);
  EXPECT_EQ(flags.entries[0].summary, "first");
  EXPECT_EQ(flags.entries[0].description, (Description{"", "entry doc"}));
  EXPECT_EQ(flags.entries[1].value, 16u);
  EXPECT_EQ(flags.entries[1].since, 1);
  EXPECT_FALSE(flags.entries[1].summary);
  EXPECT_FALSE(flags.entries[1].description);

  const Interface& item = p.interfaces[1];
  // An interface without a version counts as version 1, just as an absent since means 1.
  EXPECT_EQ(item.version, 1u);
  EXPECT_EQ(item.description, (Description{"", "second"}));
  // An empty description element is present, with two empty texts.
  EXPECT_EQ(item.events.at(0).description, (Description{"", ""}));
}

TEST(ParseModel, MissingNamesAndEmptyElements) {
  // Only the protocol itself needs a name to be parsed. Further down a missing name becomes an
  // empty string, and it is left to the generators to stop on it. Both ways to write an empty
  // interface give an interface in the model.
  const Protocol p = read(
      "<protocol name=\"p\"><interface><request/><event/><enum><entry/></enum></interface>"
      "<interface></interface></protocol>");
  ASSERT_EQ(p.interfaces.size(), 2u);
  const Interface& i = p.interfaces[0];
  EXPECT_EQ(i.name, "");
  EXPECT_EQ(i.version, 1u);
  EXPECT_EQ(i.requests.at(0).name, "");
  EXPECT_EQ(i.events.at(0).since, 1u);
  EXPECT_EQ(i.enums.at(0).since, 1);
  EXPECT_EQ(i.enums.at(0).entries.at(0).value, 0u);
}

TEST(ParseModel, DescriptionTextEdges) {
  // The requests serve as numbered slots, so r.at(0) to r.at(4) below match these five
  // descriptions in order.
  const Protocol p = read(in_interface(
      "<request name=\"a\"><description>\r\n  line one\r\n  line two  \r\n</description></request>"
      "<request name=\"b\"><description><!-- x -->only<!-- y --></description></request>"
      "<request name=\"c\"><description>one<!-- x -->two<!-- y -->three</description></request>"
      "<request name=\"d\"><description>ok<!-- x -->bad\xFF</description></request>"
      "<request name=\"e\"><description summary=\"  \"> </description></request>"));
  const auto& r = p.interfaces.at(0).requests;
  // Only the ends are trimmed. The carriage return between the lines stays, so line endings are
  // not converted.
  EXPECT_EQ(r.at(0).description->text, "line one\r\n  line two");
  EXPECT_EQ(r.at(1).description->text, "only");
  // A comment adds a separator only after some text, which is why the comment before "only" in the
  // previous case leaves no blank line.
  EXPECT_EQ(r.at(2).description->text, "one\n\ntwo\n\nthree");
  // Text that is not UTF-8 is dropped, but the separator before it stays.
  EXPECT_EQ(r.at(3).description->text, "ok\n\n");
  // White space alone gives the same result as an empty element: present, with two empty texts.
  EXPECT_EQ(r.at(4).description, (Description{"", ""}));
}

TEST(ParseModel, CopyrightPieces) {
  const Protocol p = read(
      "<protocol name=\"p\"><copyright> a &lt;b&gt; &quot;c&apos; &#65;&#x42; &bogus;&#0; "
      "<![CDATA[ d ]]>\xFF<![CDATA[\xFF]]> e\n f </copyright></protocol>");
  // The pieces are a, <, b, >, a double quote, c, an apostrophe, A and B, each trimmed and joined
  // directly. The unknown reference and &#0; vanish, as do the text and the CDATA section that are
  // not UTF-8. CDATA is not trimmed, so " d " brings the spaces on both sides of d, and the final
  // text piece loses its outer spaces but keeps its inner newline.
  EXPECT_EQ(p.copyright, "a<b>\"c'AB d e\n f");
}

// ---------------------------------------------------------------------------
// Real protocols

std::size_t count(const std::string& text, const std::string& needle) {
  // The search resumes one character after each match, so overlapping matches would count too. The
  // needles used here begin with < and contain no second one, so they cannot overlap.
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Sum over the tags opened by `open` of the number in attribute `attr`
// (default when absent), read straight from the text.
std::uint64_t sum_attribute(const std::string& text, const std::string& open,
                            const std::string& attr, std::uint64_t fallback) {
  std::uint64_t sum = 0;
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    // The tag ends at the first >, so the attribute has to come before any > inside a quoted
    // value. Without a > the substring simply runs to the end of the text.
    const std::string tag = text.substr(at, text.find('>', at) - at);
    // The leading space keeps the search from matching the tail of a longer attribute name.
    const std::size_t a = tag.find(" " + attr + "=\"");
    // The 3 skips the space, the equals sign and the quote, so for value the number starts 8
    // characters on. Base 0 lets strtoull read 0x10 as 16 as well as plain decimals, and it stops
    // at the closing quote.
    sum += a == std::string::npos ? fallback
                                  : std::strtoull(tag.c_str() + a + attr.size() + 3, nullptr, 0);
  }
  return sum;
}

std::vector<std::filesystem::path> protocol_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(WLGEN_TEST_PROTOCOLS)) {
    if (e.path().extension() == ".xml") files.push_back(e.path());
  }
  // A directory is listed in no particular order. Sorting makes failures come out in the same
  // order on each run.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ParseRealProtocols, CountsMatchTheText) {
  const auto files = protocol_files();
  // Guards against a wrong or empty directory, for which the loop would check nothing and pass.
  ASSERT_GE(files.size(), 10u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string text = file_text(path);
    const Protocol p = read(text);
    std::size_t requests = 0, events = 0, enums = 0, entries = 0, args = 0;
    // 64 bits wide, because a sum of several 32-bit values could wrap and then differ from the
    // total taken from the text.
    std::uint64_t since = 0, values = 0, versions = 0;
    for (const Interface& i : p.interfaces) {
      requests += i.requests.size();
      events += i.events.size();
      enums += i.enums.size();
      versions += i.version;
      // Requests and events are both lists of Message, so one loop covers them, and the pointers
      // avoid copying the lists. Their since values go into one total, which is why the text side
      // adds two sums.
      for (const auto* list : {&i.requests, &i.events}) {
        for (const Message& m : *list) {
          args += m.args.size();
          since += m.since;
        }
      }
      for (const Enum& e : i.enums) {
        entries += e.entries.size();
        for (const Entry& n : e.entries) values += n.value;
      }
    }
    // The space in the needle keeps longer tag names out of the count. The comparison therefore
    // expects the files to put a space after the element name and to have no such tag inside a
    // comment.
    EXPECT_EQ(p.interfaces.size(), count(text, "<interface "));
    EXPECT_EQ(requests, count(text, "<request "));
    EXPECT_EQ(events, count(text, "<event "));
    EXPECT_EQ(enums, count(text, "<enum "));
    EXPECT_EQ(entries, count(text, "<entry "));
    EXPECT_EQ(args, count(text, "<arg "));
    // The fallback repeats the parser's default for an absent attribute: 1 for versions and since,
    // 0 for entry values. A changed default has to be changed here too.
    EXPECT_EQ(versions, sum_attribute(text, "<interface ", "version", 1));
    EXPECT_EQ(since, sum_attribute(text, "<request ", "since", 1) +
                         sum_attribute(text, "<event ", "since", 1));
    EXPECT_EQ(values, sum_attribute(text, "<entry ", "value", 0));
    EXPECT_TRUE(p.copyright.has_value() == (text.find("<copyright>") != std::string::npos));
  }
}

// The result refers into p, so p has to outlive it. A name that is not found throws, which fails
// the test with the name in the message.
const Interface& find_interface(const Protocol& p, const std::string& name) {
  for (const Interface& i : p.interfaces) {
    if (i.name == name) return i;
  }
  throw std::runtime_error("no interface " + name);
}

// Works for any element type with a name member: messages, enums and entries. The result refers
// into the vector, so the vector must live on, and of several equal names the first is returned.
template <typename T>
const T& find(const std::vector<T>& items, const std::string& name) {
  for (const T& t : items) {
    if (t.name == name) return t;
  }
  throw std::runtime_error("nothing named " + name);
}

TEST(ParseRealProtocols, WaylandFacts) {
  std::FILE* file = std::fopen((std::string(WLGEN_TEST_PROTOCOLS) + "/wayland.xml").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // parse takes over the open file and closes it, so there is no fclose here.
  // FileIsReadInBuffersAndClosed checks that.
  const Protocol p = parse(file);
  EXPECT_EQ(p.name, "wayland");
  ASSERT_TRUE(p.copyright);
  // The spaces around the sign survive here, while around a character reference they are trimmed,
  // as in FullDocument.
  EXPECT_TRUE(p.copyright->starts_with(
      "Copyright \u00A9 2008-2011 Kristian H\u00F8gsberg\n    Copyright \u00A9 2010-2011 Intel"));
  EXPECT_EQ(p.interfaces.front().name, "wl_display");

  const Interface& surface = find_interface(p, "wl_surface");
  EXPECT_EQ(surface.version, 5u);
  EXPECT_EQ(find(surface.requests, "offset").since, 5u);
  EXPECT_TRUE(find(surface.requests, "destroy").is_destructor());

  const Interface& seat = find_interface(p, "wl_seat");
  const Enum& capability = find(seat.enums, "capability");
  EXPECT_TRUE(capability.bitfield);
  EXPECT_EQ(find(capability.entries, "keyboard").value, 2u);
  EXPECT_EQ(find(capability.entries, "keyboard").summary, "the seat has one or more keyboards");

  const Enum& transform = find(find_interface(p, "wl_output").enums, "transform");
  EXPECT_FALSE(transform.bitfield);
  EXPECT_EQ(find(transform.entries, "flipped_270").value, 7u);

  const Message& attach = find(surface.requests, "attach");
  EXPECT_EQ(attach.args.at(0).type, Type::Object);
  EXPECT_EQ(attach.args.at(0).interface, "wl_buffer");
  EXPECT_TRUE(attach.args.at(0).allow_null);
  EXPECT_EQ(find(find_interface(p, "wl_registry").requests, "bind").args.at(1).type, Type::NewId);
}

// ---------------------------------------------------------------------------
// How far the input is read

// Serves `data` through the get area a few bytes at a time and knows how much
// of it the reader has taken.
class CountingBuf : public std::streambuf {
 public:
  // Keeps its own copy, because the get area points straight into data_ and the string must not
  // change or go away while the stream is in use.
  explicit CountingBuf(std::string data) : data_(std::move(data)) {}
  // Bytes handed to the get area, minus those still unread in it: with 200 exposed and 30 left,
  // 170 have been taken.
  std::size_t consumed() const { return exposed_ - static_cast<std::size_t>(egptr() - gptr()); }

 protected:
  int_type underflow() override {
    if (exposed_ == data_.size()) return traits_type::eof();
    // Small portions force the reader to go through many refills for one of its own buffers, and
    // the last portion is whatever is left.
    const std::size_t n = std::min<std::size_t>(100, data_.size() - exposed_);
    char* begin = data_.data() + exposed_;
    setg(begin, begin, begin + n);
    exposed_ += n;
    // The conversion keeps a byte 0xFF apart from the end-of-file value, which a plain char
    // converted to int could equal.
    return traits_type::to_int_type(*begin);
  }

 private:
  std::string data_;
  // How far data_ has been handed out. It never passes the size of data_, and reaching it means
  // end of file.
  std::size_t exposed_ = 0;
};

constexpr std::size_t kBuffer = xml::PullReader::kBufferSize;

// The next multiple of the buffer size, or n itself when it already is one: two buffers and one
// byte give three buffers.
std::size_t round_up(std::size_t n) { return (n + kBuffer - 1) / kBuffer * kBuffer; }

// A protocol that spans three of the reader's buffers.
std::string three_buffer_protocol() {
  // The dashes alone fill two and a half buffers, so the root's end tag falls in the third one and
  // the comment crosses two buffer boundaries. The space before the closing --> separates it from
  // the run of dashes.
  return "<protocol name=\"p\"><!--" + std::string(kBuffer * 5 / 2, '-') +
         " --><interface name=\"i\"/>" + "</protocol>";
}

TEST(ParseInput, NothingAfterTheRootEndTagIsRead) {
  // Starts with markup that would raise errors and goes on for a mebibyte, so reading on would
  // show up in the byte count.
  const std::string garbage = "</x><<<&&&<!-- <![CDATA[" + std::string(1 << 20, '<');
  for (const std::string& doc :
       {std::string("<protocol name=\"p\"><interface name=\"i\"/></protocol>"),
        three_buffer_protocol()}) {
    CountingBuf buf(doc + garbage);
    std::istream in(&buf);
    const Protocol p = parse_stream(in);
    EXPECT_EQ(p.interfaces.size(), 1u);
    // The whole document must have been taken, but at most the rest of the buffer that holds its
    // last byte. For the long document that allows three buffers and none of the later ones.
    EXPECT_GE(buf.consumed(), doc.size());
    EXPECT_LE(buf.consumed(), round_up(doc.size()));
  }
}

// A stdio stream over a string whose reads are counted and whose closing is
// seen.
struct Cookie {
  std::string data;
  // Both the read position in data and the number of bytes handed to stdio so far.
  std::size_t served = 0;
  bool closed = false;
};

std::FILE* cookie_file(Cookie& cookie) {
  // Zeroed, so the write and seek hooks that are not set below stay null.
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, std::size_t size) -> ssize_t {
    auto& k = *static_cast<Cookie*>(c);
    // Limited to what stdio asks for, so served shows the size of its requests. Once the data is
    // used up this is 0, which stdio takes as the end of the file.
    const std::size_t n = std::min(size, k.data.size() - k.served);
    k.data.copy(buf, n, k.served);
    k.served += n;
    return static_cast<ssize_t>(n);
  };
  io.close = [](void* c) {
    static_cast<Cookie*>(c)->closed = true;
    return 0;
  };
  // The stream keeps the address of the cookie, so the caller's Cookie must live until the stream
  // is closed.
  return fopencookie(&cookie, "r", io);
}

TEST(ParseInput, FileIsReadInBuffersAndClosed) {
  const std::string doc = three_buffer_protocol();
  // The two extra buffers after the document make sure that the reader stops of its own accord and
  // not because the data ran out.
  Cookie cookie{doc + "</nope>" + std::string(2 * kBuffer, '&')};
  const Protocol p = parse(cookie_file(cookie));
  EXPECT_EQ(p.interfaces.size(), 1u);
  EXPECT_TRUE(cookie.closed);
  // An exact count and not just a limit: two and a half buffers plus the tags must cost three
  // whole buffers, so stdio may not read ahead on its own either.
  EXPECT_EQ(cookie.served, round_up(doc.size()));

  Cookie bad{"<protocol name=\"p\"><nope/>"};
  EXPECT_THROW(parse(cookie_file(bad)), Stop);
  // The file has to be closed as well when the call ends with an exception.
  EXPECT_TRUE(bad.closed);
}

TEST(ParseInput, FileAndStreamAgree) {
  const std::string path = std::string(WLGEN_TEST_PROTOCOLS) + "/xdg-shell.xml";
  const Protocol from_file = parse(std::fopen(path.c_str(), "rb"));
  std::ifstream in(path, std::ios::binary);
  const Protocol from_stream = parse_stream(in);
  // Aborts on different sizes, because the loop below uses one index for both lists.
  ASSERT_EQ(from_file.interfaces.size(), from_stream.interfaces.size());
  EXPECT_EQ(from_file.copyright, from_stream.copyright);
  for (std::size_t i = 0; i < from_file.interfaces.size(); ++i) {
    const Interface& a = from_file.interfaces[i];
    const Interface& b = from_stream.interfaces[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.requests.size(), b.requests.size());
    EXPECT_EQ(a.events.size(), b.events.size());
  }
}

TEST(ParseInput, MangledProtocolsStopOrParseButNeverHang) {
  // Truncations and markup characters sprinkled over a real protocol: each
  // call ends, with a model or with a stop.
  const std::string text =
      file_text(std::filesystem::path(WLGEN_TEST_PROTOCOLS) / "xdg-decoration-unstable-v1.xml");
  // Characters that have a role in markup, so that an edit is likely to break the structure and
  // not just a word.
  const std::string noise = "<>/&;\"'!?-[]=x";
  // With a fixed seed, mt19937 gives the same sequence everywhere, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  int stops = 0;
  for (int round = 0; round < 400; ++round) {
    // The length runs from 0 to the full size, so the empty input and the untouched file can both
    // occur.
    std::string mangled = text.substr(0, rng() % (text.size() + 1));
    const int edits = static_cast<int>(rng() % 4);
    // An empty string has no position to edit, and the modulo by its size would divide by zero.
    for (int e = 0; e < edits && !mangled.empty(); ++e) {
      // Since C++17 the right side of an assignment is evaluated first, so the two draws happen in
      // a fixed order.
      mangled[rng() % mangled.size()] = noise[rng() % noise.size()];
    }
    try {
      read(mangled);
    } catch (const Stop&) {
      ++stops;
    }
  }
  // A cut before the root's end tag leaves an element open, so most rounds have to stop. A lower
  // number would mean that broken input is being accepted.
  EXPECT_GT(stops, 300);
}

}  // namespace
}  // namespace wlgen
