// Writes a synthetic protocol of about SCALE times the size of the core
// protocol file (140883 bytes): many interfaces, each with a long
// description, a plain and a bitfield enum, requests and events carrying
// every argument type (with and without allow-null, interface and enum
// references), a constructor, an untyped new_id and a destructor. The
// content is the same for every interface, so the work grows linearly with
// SCALE.
//
//   synth_protocol SCALE OUTPUT
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr std::size_t kCoreProtocolBytes = 140883;

// Goes into the file as it stands, without escaping, so it must not contain < or &. Quotes,
// backticks and backslashes are plain characters in XML text.
const char kParagraph[] =
    "      This paragraph stands for the prose of a real protocol: what the\n"
    "      object is for, when a client may send which request, what the\n"
    "      compositor answers with, and which errors it raises on misuse.\n"
    "      Such text is long, and the generators turn it into doc comments\n"
    "      with its \"quotes\", `backticks` and \\backslashes kept.\n";

// Builds one complete interface element. Only the index in the names and the summary differs
// between interfaces, along with the references that use those names.
std::string interface_xml(std::size_t i) {
  // The prefix takes 10 characters, a 64-bit index at most 20 and the terminator 1, so 31 of the
  // 32 bytes can be used.
  char name[32], prev[32];
  std::snprintf(name, sizeof name, "syn_iface_%zu", i);
  // References point to the interface before this one, which is in the file wherever main stops.
  // Interface 5 refers to syn_iface_4, and interface 0, having none before it, refers to itself.
  std::snprintf(prev, sizeof prev, "syn_iface_%zu", i == 0 ? 0 : i - 1);
  const std::string n = name, p = prev;
  std::string x;
  x += "  <interface name=\"" + n + "\" version=\"4\">\n";
  x += "    <description summary=\"synthetic interface " + std::to_string(i) + "\">\n";
  // The comma makes both appends the body of the loop, so a blank line follows each of the three
  // paragraphs.
  for (int k = 0; k < 3; ++k) x += kParagraph, x += "\n";
  x += "    </description>\n\n";
  x += "    <enum name=\"error\">\n";
  x += "      <entry name=\"invalid_state\" value=\"0\" summary=\"a request out of order\"/>\n";
  x += "      <entry name=\"invalid_size\" value=\"1\" summary=\"a size below zero\"/>\n";
  x += "      <entry name=\"2d\" value=\"2\" summary=\"a name that starts with a digit\"/>\n";
  x += "    </enum>\n\n";
  x += "    <enum name=\"caps\" bitfield=\"true\" since=\"2\">\n";
  x += "      <description summary=\"capability flags\">\n" + std::string(kParagraph) +
       "      </description>\n";
  x += "      <entry name=\"none\" value=\"0\"/>\n";
  x += "      <entry name=\"read\" value=\"1\"/>\n";
  x += "      <entry name=\"write\" value=\"2\"/>\n";
  // The one hexadecimal value, next to decimal ones, makes the reader handle both notations. Its
  // since is also later than that of the enum around it.
  x += "      <entry name=\"exec\" value=\"0x4\" since=\"3\"/>\n";
  x += "    </enum>\n\n";
  x += "    <request name=\"destroy\" type=\"destructor\">\n";
  x += "      <description summary=\"destroy the object\">\n" + std::string(kParagraph) +
       "      </description>\n    </request>\n\n";
  x += "    <request name=\"create_child\">\n";
  x += "      <description summary=\"make a new object\">\n" + std::string(kParagraph) +
       "      </description>\n";
  x += "      <arg name=\"id\" type=\"new_id\" interface=\"" + p + "\" summary=\"the new one\"/>\n";
  x += "      <arg name=\"tag\" type=\"uint\" summary=\"a tag\"/>\n    </request>\n\n";
  x += "    <request name=\"bind_any\" since=\"2\">\n";
  x += "      <arg name=\"name\" type=\"uint\"/>\n";
  // Without an interface attribute this new_id is untyped, unlike the one in create_child.
  x += "      <arg name=\"id\" type=\"new_id\"/>\n    </request>\n\n";
  // Writes the same three messages once as requests and once as events; kind serves as the element
  // name in the opening and closing tags.
  for (const char* kind : {"request", "event"}) {
    const std::string k = kind;
    x += "    <" + k + " name=\"send_plain\">\n";
    x += "      <description summary=\"every argument type\">\n" + std::string(kParagraph) +
         "      </description>\n";
    x += "      <arg name=\"i\" type=\"int\" summary=\"a signed number\"/>\n";
    x += "      <arg name=\"u\" type=\"uint\" summary=\"an unsigned number\"/>\n";
    x += "      <arg name=\"f\" type=\"fixed\" summary=\"a fixed-point number\"/>\n";
    x += "      <arg name=\"s\" type=\"string\" summary=\"a text\"/>\n";
    x += "      <arg name=\"o\" type=\"object\" interface=\"" + p + "\" summary=\"an object\"/>\n";
    x += "      <arg name=\"a\" type=\"array\" summary=\"bytes\"/>\n";
    x += "      <arg name=\"h\" type=\"fd\" summary=\"a file descriptor\"/>\n";
    x += "    </" + k + ">\n\n";
    x += "    <" + k + " name=\"send_nullable\" since=\"3\">\n";
    x += "      <arg name=\"ns\" type=\"string\" allow-null=\"true\"/>\n";
    // Refers to the interface itself, where send_plain refers to the one before it.
    x += "      <arg name=\"no\" type=\"object\" interface=\"" + n + "\" allow-null=\"true\"/>\n";
    x += "    </" + k + ">\n\n";
    x += "    <" + k + " name=\"set_modes\">\n";
    x += "      <arg name=\"err\" type=\"uint\" enum=\"error\"/>\n";
    x += "      <arg name=\"caps\" type=\"uint\" enum=\"caps\"/>\n";
    // An enum of another interface is written with the interface name and a dot, such as
    // syn_iface_4.caps.
    x += "      <arg name=\"other\" type=\"uint\" enum=\"" + p + ".caps\"/>\n";
    x += "      <arg name=\"type\" type=\"int\" summary=\"a keyword as a name\"/>\n";
    x += "    </" + k + ">\n\n";
  }
  x += "    <event name=\"child\">\n";
  x += "      <arg name=\"id\" type=\"new_id\" interface=\"" + n + "\"/>\n";
  x += "      <arg name=\"serial\" type=\"uint\"/>\n    </event>\n\n";
  // The smallest message, with no arguments or description. Its since equals the interface's
  // version, the highest value that version allows.
  x += "    <event name=\"done\" since=\"4\"/>\n";
  x += "  </interface>\n\n";
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: synth_protocol SCALE OUTPUT\n");
    return 2;
  }
  const double scale = std::strtod(argv[1], nullptr);
  // Any fraction of a byte is cut off: a SCALE of 10 gives 1408830 bytes.
  const std::size_t target = static_cast<std::size_t>(scale * kCoreProtocolBytes);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<protocol name=\"synthetic\">\n";
  xml += "  <copyright>\n    Synthetic protocol for benchmarks; no rights reserved.\n";
  xml += "  </copyright>\n\n";
  const std::string end = "</protocol>\n";
  // Whole interfaces are added until the text and its end tag reach the target, so the file is at
  // least that long and exceeds it by less than one interface. If the header and end tag alone
  // reach the target, there are no interfaces.
  for (std::size_t i = 0; xml.size() + end.size() < target; ++i) xml += interface_xml(i);
  xml += end;
  // Binary mode writes the newlines unchanged, so the size on disk is the size counted above.
  std::ofstream out(argv[2], std::ios::binary);
  out << xml;
  return out.good() ? 0 : 1;
}
