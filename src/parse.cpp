// Reads a protocol description into the model: a recursive descent over the
// events of the pull reader, one function per element. Each function converts
// the attributes of its opening tag first and then reads up to its own end tag.
#include "parse.h"

#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "stop.h"
#include "tokenstream/unicode.h"
#include "xml/pull_reader.h"

namespace wlgen {

namespace {

using xml::Attribute;
using xml::Event;
using xml::EventKind;
using xml::PullReader;
using Attributes = std::span<const Attribute>;

// Every stop raised here ends in this throw. The message says only what is wrong; where it
// happened comes from the LocationScope alive at that moment, so a conversion can stop without
// being told its position.
[[noreturn]] void stop(std::string message) { throw Stop(std::move(message)); }

// Meant for stop messages and summaries, where bad bytes may be replaced. Names are checked by
// decode_utf8_or_panic instead.
std::string lossy(std::string_view bytes) { return unicode::utf8_lossy(bytes); }

// ---------------------------------------------------------------------------
// Attribute conversions

std::string decode_utf8_or_panic(std::string_view bytes) {
  // The whole value is checked before it is copied, so a name that gets past this is valid UTF-8.
  // The message needs the lossy form because the bytes themselves are not valid text.
  if (!unicode::is_valid_utf8(bytes)) stop("Invalid UTF8: '" + lossy(bytes) + "'");
  return std::string(bytes);
}

// Digits in `base` with an optional leading '+', fitting in `max`.
bool parse_unsigned(std::string_view text, unsigned base, std::uint64_t max, std::uint64_t& value) {
  // Only one sign is dropped: "+7" gives 7, while "++7" fails at the second sign and "-7" at the
  // minus.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" fails just like an empty value.
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // The limit is tested after each digit, so `value` is at most `max` before the next step. With
    // the 32-bit limits used here the product cannot overflow 64 bits. For "65536" and a 16-bit
    // limit, 6553 * 10 + 6 = 65536 exceeds 65535 and the parse fails. After a failure `value`
    // holds a partial result that callers must not use.
    value = value * base + d;
    if (value > max) return false;
  }
  return true;
}

// Only declared here: the specializations below are the supported types, and using another one
// fails at link time.
template <typename T>
T parse_or_panic(std::string_view bytes);

// `type_name` serves only the stop message; the accepted range comes from T. Signed types are shut
// out by the constraint, as the digits are gathered in an unsigned value.
template <typename T>
requires std::is_unsigned_v<T> T parse_number_or_panic(std::string_view bytes,
                                                       const char* type_name) {
  std::uint64_t value = 0;
  if (!unicode::is_valid_utf8(bytes) ||
      !parse_unsigned(bytes, 10, std::numeric_limits<T>::max(), value)) {
    stop("Invalid value '" + lossy(bytes) + "' for parsing type '" + type_name + "'");
  }
  // The cast loses nothing, since the parse has already refused values above T's maximum.
  return static_cast<T>(value);
}

template <>
std::uint32_t parse_or_panic<std::uint32_t>(std::string_view bytes) {
  return parse_number_or_panic<std::uint32_t>(bytes, "u32");
}

template <>
std::uint16_t parse_or_panic<std::uint16_t>(std::string_view bytes) {
  return parse_number_or_panic<std::uint16_t>(bytes, "u16");
}

template <>
std::string parse_or_panic<std::string>(std::string_view bytes) {
  // Same check as decode_utf8_or_panic but with a different message, so which of the two an
  // attribute uses shows in the text of the stop.
  if (!unicode::is_valid_utf8(bytes)) {
    stop("Invalid value '" + lossy(bytes) + "' for parsing type 'alloc::string::String'");
  }
  return std::string(bytes);
}

// An entry's value: "0x" and hexadecimal digits, or a decimal u32.
std::uint32_t parse_entry_value(std::string_view bytes) {
  // Only a lower-case "0x" selects hexadecimal. "0X10" takes the decimal path and stops there at
  // the X, with the message for a bad u32.
  if (!bytes.starts_with("0x")) return parse_or_panic<std::uint32_t>(bytes);
  std::uint64_t value = 0;
  // "0x1F" becomes 1, then 1 * 16 + 15 = 31. A bare "0x" leaves no digits and stops, and so does a
  // ninth significant digit, which would exceed 32 bits.
  if (!unicode::is_valid_utf8(bytes) ||
      !parse_unsigned(bytes.substr(2), 16, std::numeric_limits<std::uint32_t>::max(), value)) {
    stop("Invalid number: " + lossy(bytes));
  }
  return static_cast<std::uint32_t>(value);
}

// Summaries: lossy text with every run of white space turned into one space
// and none at either end. The lossy copy is made only for invalid bytes;
// ASCII is classified without decoding, and the text between white space is
// copied in runs.
std::string collapse(std::string_view bytes) {
  std::string repaired;
  std::string_view text = bytes;
  // `text` may view `repaired`, so that string is declared outside this block and lives to the end
  // of the function.
  if (!unicode::is_valid_utf8(bytes)) {
    repaired = lossy(bytes);
    text = repaired;
  }
  std::string out;
  // The result is never longer than the input, because each space written stands for at least one
  // byte of white space. This one allocation is therefore enough.
  out.reserve(text.size());
  std::size_t run = 0;  // start of the pending run of non-white characters
  // Appends the pending run, which ends before `end`. An empty run adds nothing, which is how
  // repeated and leading white space disappears. The space goes in front of a run and only when
  // there is output already, so none is left at the end.
  auto flush = [&](std::size_t end) {
    if (end == run) return;
    if (!out.empty()) out.push_back(' ');
    out.append(text, run, end - run);
  };
  // For " a  b " the run "a" is flushed at index 2 and "b" at index 5. The white space at 0 and 3
  // and the end of the text find empty runs, and the result is "a b".
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    bool white;
    if (byte < 0x80) {
      // Space and the controls from tab to carriage return are the ASCII white space.
      white = byte == ' ' || (byte >= 0x09 && byte <= 0x0d);
    } else {
      bool valid = false;
      // `len` receives the length of the sequence, so that the loop moves past the whole
      // character. `valid` can be ignored, because the text was checked or repaired above.
      white = unicode::is_white_space(unicode::decode(text, i, len, valid));
    }
    if (white) {
      flush(i);
      // The next run starts after the whole white character, which may be several bytes long.
      run = i + len;
    }
    i += len;
  }
  // Text that does not end in white space still has its last run pending here.
  flush(text.size());
  return out;
}

// Anything but the exact text "true" counts as false, "1" and "True" included; a bad flag never
// stops the parse.
bool flag(std::string_view bytes) { return bytes == "true"; }

// Serves both args and messages, which share the one table. The whole value must match, case
// included: "Int" or "int " stops.
Type parse_type(std::string_view bytes) {
  static constexpr std::pair<std::string_view, Type> kTypes[] = {
      {"int", Type::Int},     {"uint", Type::Uint},     {"fixed", Type::Fixed},
      {"string", Type::Str},  {"object", Type::Object}, {"new_id", Type::NewId},
      {"array", Type::Array}, {"fd", Type::Fd},         {"destructor", Type::Destructor},
  };
  for (const auto& [name, type] : kTypes) {
    if (bytes == name) return type;
  }
  stop("Unexpected type: " + lossy(bytes));
}

// Where an element or attribute is, and what it is in words.
Location location_at(xml::Position at, std::string element) {
  // The last member of the location is left empty here; callers supply only the position and the
  // words.
  return Location{at.line, at.column, std::move(element), {}};
}

// Stops with `message` located at `at`.
[[noreturn]] void stop_at(xml::Position at, std::string element, std::string message) {
  // A named local declared before the scope, so it outlives the scope that is built from it. The
  // scope in turn must still be alive when stop() throws.
  const Location location = location_at(at, std::move(element));
  const LocationScope scope(location);
  stop(std::move(message));
}

[[noreturn]] void stop_unexpected_at(const Event& event, const std::string& element) {
  stop_at(event.position, element,
          "Ill-formed protocol file: unexpected token " + xml::describe(event));
}

// An element being read: its start tag's position and what it is in words,
// `prefix` and `name` joined (`<arg> in ` and `request wl_surface.attach`),
// for the stops inside it. Views: the texts belong to the caller or to the
// record being built, and are joined only for a stop.
struct Open {
  // Held by value, because the reader's current event changes with each next() while the element
  // stays open.
  xml::Position at;
  std::string_view prefix;
  std::string_view name;

  std::string what() const { return std::string(prefix).append(name); }
  // For a stop at a child or event inside the element.
  std::string inside() const {
    // Gives, for example, "inside request wl_surface.attach (opened at ...)". The stop's own
    // position is that of the child or event, so the opening tag has to be named in the words.
    return "inside " + what() + " (opened at " + xml::describe(at) + ")";
  }
};

// `prefix` and `name` joined, as a record keeps it.
std::string label(std::string_view prefix, std::string_view name) {
  std::string out;
  out.reserve(prefix.size() + name.size());
  out.append(prefix).append(name);
  return out;
}

// Calls on(key, value) for each attribute in tag order; attributes the reader
// reports as errors are skipped. A stop in a conversion points at the
// attribute and names the element that carries it.
template <typename On>
void for_each_attribute(Attributes attributes, const Open& element, On on) {
  for (const Attribute& a : attributes) {
    // An attribute skipped here leaves the record's default in place, as a missing one does. If a
    // key is passed on twice, the later value wins, since the callers simply assign.
    if (!a.ok()) continue;
    // A fresh scope for each attribute, ended before the next one, so a stop cannot carry the
    // position of an earlier attribute.
    const LocationScope scope(a.position.line, a.position.column, element.prefix, element.name);
    on(a.key, a.value);
  }
}

// ---------------------------------------------------------------------------
// Elements

// The children of the element being read, collected in vectors kept from
// one element to the next and then moved into a vector of exactly their
// number: building the model reallocates no list, and the model keeps no
// spare capacity.
struct Lists {
  // One vector for each kind is enough because no kind nests in itself. A message takes its args,
  // and an enum its entries, before the next sibling starts to collect.
  std::vector<Arg> args;
  std::vector<Entry> entries;
  std::vector<Message> requests;
  std::vector<Message> events;
  std::vector<Enum> enums;
};

// Moves the elements out and leaves `collected` empty but with its capacity, ready for the next
// element. The new vector learns its length from the iterators and allocates once; an empty list
// gives an empty vector.
template <typename T>
std::vector<T> take(std::vector<T>& collected) {
  std::vector<T> out(std::make_move_iterator(collected.begin()),
                     std::make_move_iterator(collected.end()));
  // The moved-from elements must go, or they would turn up again in the next element's list.
  collected.clear();
  return out;
}

// Reads the body of `element` up to its end tag. Each child start tag goes to
// child(name, attributes, position), which returns false for a name it does
// not take.
template <typename Child>
void read_body(PullReader& reader, std::string_view element, const Open& open, Child child) {
  // Ends only by the element's own end tag or by a stop. Text, comments and the other kinds
  // without a case are ignored between children.
  for (;;) {
    const Event& event = reader.next();
    switch (event.kind) {
      case EventKind::StartTag:
        // A child that accepts the name reads on to its own end tag, so `event` is stale
        // afterwards. One that refuses must not have read anything, because the stop still uses
        // the event's name and position.
        if (!child(event.name, reader.attributes(), event.position)) {
          stop_at(event.position, open.inside(), "Unexpected token: `" + lossy(event.name) + "`");
        }
        break;
      case EventKind::EndTag:
        // `element` has to be text that outlives the reading of the children, since it is compared
        // again after each of them. End tags with other names are passed over.
        if (event.name == element) return;
        break;
      case EventKind::EndOfInput:
        stop_unexpected_at(event, open.inside());
      case EventKind::Error:
        // Errors are passed over, except those the reader cannot move past.
        if (event.terminal) stop_unexpected_at(event, open.inside());
        break;
      default:
        break;
    }
  }
}

// The five entities that XML defines by itself. For any other name the caller gets nullopt and
// decides what to do.
std::optional<std::string_view> predefined_entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  return std::nullopt;
}

// Stricter than read_body: apart from text and comments, only its own end tag is accepted, so a
// child element, CDATA or a reference stops the parse.
Description parse_description(PullReader& reader, Attributes attributes, const Open& open) {
  Description description;
  for_each_attribute(attributes, open, [&](std::string_view key, std::string_view value) {
    if (key == "summary") description.summary = collapse(value);
  });
  for (;;) {
    const Event& event = reader.next();
    switch (event.kind) {
      case EventKind::Text:
        // Separate text events become paragraphs: "a", a comment, then "b" gives "a", an empty
        // line and "b". Nothing is put before the first one.
        if (!description.text.empty()) description.text += "\n\n";
        if (unicode::is_valid_utf8(event.content)) description.text += event.content;
        break;
      case EventKind::Comment:
        break;
      case EventKind::EndTag:
        if (event.name == "description") return description;
        // A wrong end tag gets the same stop as any other unexpected event.
        [[fallthrough]];
      default:
        stop_at(event.position, open.inside(), "Ill-formed protocol file: " + xml::describe(event));
    }
  }
}

// Unlike a description, this joins its pieces with nothing between them, since text, CDATA and
// references are parts of one running text. A comment or a child element stops the parse.
std::string parse_copyright(PullReader& reader, const Open& open) {
  std::string text;
  for (;;) {
    const Event& event = reader.next();
    switch (event.kind) {
      case EventKind::Text:
      case EventKind::CData:
        // Text that is not valid UTF-8 is left out without a stop.
        if (unicode::is_valid_utf8(event.content)) text += event.content;
        break;
      case EventKind::Reference:
        // Numeric references are tried first, then the named ones: "&#65;" adds "A" and "&lt;"
        // adds "<". A reference that is neither adds nothing.
        if (const auto c = xml::resolve_char_ref(event.name)) {
          unicode::append_utf8(text, *c);
        } else if (const auto entity = predefined_entity(event.name)) {
          text += *entity;
        }
        break;
      case EventKind::EndTag:
        if (event.name == "copyright") return text;
        stop_at(event.position, open.inside(), "Ill-formed protocol file");
      default:
        stop_at(event.position, open.inside(), "Ill-formed protocol file: " + xml::describe(event));
    }
  }
}

// A description child of the element `parent`.
Description parse_description_in(PullReader& reader, Attributes attributes, xml::Position at,
                                 std::string_view parent) {
  return parse_description(reader, attributes, Open{at, "<description> in ", parent});
}

Arg parse_arg(PullReader& reader, Attributes attributes, xml::Position at,
              std::string_view message) {
  Arg arg;
  // Set before the attributes are read, as it needs only the message's label. The name of the arg
  // is not part of it.
  arg.location = location_at(at, label("<arg> in ", message));
  // `open` views the string inside `arg`, so arg.location must not change while the body is read.
  const Open open{at, "", arg.location.element};
  // No attribute is required and unknown keys are ignored; what is absent keeps the default of the
  // record.
  for_each_attribute(attributes, open, [&](std::string_view key, std::string_view value) {
    if (key == "name") {
      arg.name = decode_utf8_or_panic(value);
    } else if (key == "type") {
      arg.type = parse_type(value);
    } else if (key == "interface") {
      arg.interface = parse_or_panic<std::string>(value);
    } else if (key == "summary") {
      arg.summary = collapse(value);
    } else if (key == "allow-null") {
      arg.allow_null = flag(value);
    } else if (key == "enum") {
      arg.enum_ref = decode_utf8_or_panic(value);
    }
  });
  read_body(reader, "arg", open,
            [&](std::string_view child, Attributes child_attributes, xml::Position child_at) {
              // Refusing the name makes read_body stop. A second description would replace the
              // first.
              if (child != "description") return false;
              arg.description = parse_description_in(reader, child_attributes, child_at, open.name);
              return true;
            });
  return arg;
}

// Requests and events are the same record; only the closing tag differs.
Message parse_message(PullReader& reader, Lists& lists, Attributes attributes,
                      std::string_view element, xml::Position at, std::string_view interface) {
  Message message;
  // While the attributes are read the message's own name is not known yet, so stops name the
  // interface instead. The full label is built below.
  const std::string_view attribute_prefix =
      element == "request" ? "<request> in interface " : "<event> in interface ";
  for_each_attribute(attributes, Open{at, attribute_prefix, interface},
                     [&](std::string_view key, std::string_view value) {
                       if (key == "name") {
                         message.name = decode_utf8_or_panic(value);
                       } else if (key == "type") {
                         message.type = parse_type(value);
                       } else if (key == "since") {
                         message.since = parse_or_panic<std::uint32_t>(value);
                       }
                     });
  std::string what;
  // The 2 is for the space and the dot: "request wl_surface.attach" is 7 + 10 + 6 + 2 = 25 bytes.
  what.reserve(element.size() + interface.size() + message.name.size() + 2);
  what.append(element).append(" ").append(interface).append(".").append(message.name);
  message.location = location_at(at, std::move(what));
  const Open open{at, "", message.location.element};
  read_body(reader, element, open,
            [&](std::string_view child, Attributes child_attributes, xml::Position child_at) {
              if (child == "description") {
                message.description =
                    parse_description_in(reader, child_attributes, child_at, open.name);
              } else if (child == "arg") {
                // Finished args wait in the shared list, in file order, until the message's end
                // tag.
                lists.args.push_back(parse_arg(reader, child_attributes, child_at, open.name));
              } else {
                return false;
              }
              return true;
            });
  // Must run before the next message is parsed, which would otherwise add its args to this one's.
  message.args = take(lists.args);
  return message;
}

Entry parse_entry(PullReader& reader, Attributes attributes, xml::Position at,
                  std::string_view enumeration) {
  Entry entry;
  entry.location = location_at(at, label("<entry> in ", enumeration));
  const Open open{at, "", entry.location.element};
  for_each_attribute(attributes, open, [&](std::string_view key, std::string_view value) {
    if (key == "name") {
      entry.name = decode_utf8_or_panic(value);
    } else if (key == "value") {
      entry.value = parse_entry_value(value);
    } else if (key == "since") {
      // Entries and enums hold `since` in 16 bits, messages in 32: 65536 stops here but is
      // accepted on a request.
      entry.since = parse_or_panic<std::uint16_t>(value);
    } else if (key == "summary") {
      entry.summary = collapse(value);
    }
  });
  read_body(reader, "entry", open,
            [&](std::string_view child, Attributes child_attributes, xml::Position child_at) {
              if (child != "description") return false;
              entry.description =
                  parse_description_in(reader, child_attributes, child_at, open.name);
              return true;
            });
  return entry;
}

Enum parse_enum(PullReader& reader, Lists& lists, Attributes attributes, xml::Position at,
                std::string_view interface) {
  Enum enumeration;
  for_each_attribute(attributes, Open{at, "<enum> in interface ", interface},
                     [&](std::string_view key, std::string_view value) {
                       if (key == "name") {
                         enumeration.name = decode_utf8_or_panic(value);
                       } else if (key == "since") {
                         enumeration.since = parse_or_panic<std::uint16_t>(value);
                       } else if (key == "bitfield") {
                         enumeration.bitfield = flag(value);
                       }
                     });
  // Needs the name, so it comes after the attributes. The result reads like "enum wl_shm.format".
  enumeration.location =
      location_at(at, label("enum ", label(interface, ".").append(enumeration.name)));
  const Open open{at, "", enumeration.location.element};
  read_body(reader, "enum", open,
            [&](std::string_view child, Attributes child_attributes, xml::Position child_at) {
              if (child == "description") {
                enumeration.description =
                    parse_description_in(reader, child_attributes, child_at, open.name);
              } else if (child == "entry") {
                lists.entries.push_back(parse_entry(reader, child_attributes, child_at, open.name));
              } else {
                return false;
              }
              return true;
            });
  enumeration.entries = take(lists.entries);
  return enumeration;
}

Interface parse_interface(PullReader& reader, Lists& lists, Attributes attributes, xml::Position at,
                          std::string_view protocol) {
  Interface interface;
  for_each_attribute(attributes, Open{at, "<interface> in protocol ", protocol},
                     [&](std::string_view key, std::string_view value) {
                       if (key == "name") {
                         interface.name = decode_utf8_or_panic(value);
                       } else if (key == "version") {
                         interface.version = parse_or_panic<std::uint32_t>(value);
                       }
                     });
  // Built once the name is known; `open` below views this string for as long as the body is read.
  interface.location = location_at(at, label("interface ", interface.name));
  const Open open{at, "", interface.location.element};
  read_body(reader, "interface", open,
            [&](std::string_view child, Attributes child_attributes, xml::Position child_at) {
              if (child == "description") {
                interface.description =
                    parse_description_in(reader, child_attributes, child_at, open.name);
              } else if (child == "request" || child == "event") {
                // The reference stays good during parse_message, which touches only lists.args and
                // none of the lists of messages.
                auto& list = child == "request" ? lists.requests : lists.events;
                // `child` points into the reader's buffer, which reading overwrites.
                const std::string_view element = child == "request" ? "request" : "event";
                list.push_back(parse_message(reader, lists, child_attributes, element, child_at,
                                             interface.name));
              } else if (child == "enum") {
                lists.enums.push_back(
                    parse_enum(reader, lists, child_attributes, child_at, interface.name));
              } else {
                return false;
              }
              return true;
            });
  // The three lists are emptied here for the next interface, which shares the same Lists.
  interface.requests = take(lists.requests);
  interface.events = take(lists.events);
  interface.enums = take(lists.enums);
  return interface;
}

// Finds the root among the first three events (after at most two skipped
// ones) and builds the protocol from its name.
Protocol init_protocol(PullReader& reader, xml::Position& root_at) {
  // A declaration, a comment and then <protocol> is accepted. With three skipped events the loop
  // runs out and the stop below has no position to give.
  for (int seen = 0; seen < 3; ++seen) {
    const Event& event = reader.next();
    switch (event.kind) {
      case EventKind::Comment:
      case EventKind::Declaration:
      case EventKind::Doctype:
        continue;
      case EventKind::StartTag:
        if (event.name != "protocol") stop_at(event.position, "", "Missing protocol toplevel tag");
        root_at = event.position;
        // The first usable "name" wins and the search ends there, unlike for_each_attribute, where
        // a later one replaces it.
        for (const Attribute& a : reader.attributes()) {
          if (!a.ok() || a.key != "name") continue;
          const LocationScope scope(a.position.line, a.position.column, "<protocol>");
          return Protocol(decode_utf8_or_panic(a.value));
        }
        stop_at(event.position, "", "Protocol must have a name");
      default:
        stop_at(event.position, "", "Ill-formed protocol file");
    }
  }
  stop("Ill-formed protocol file");
}

// Reads the whole root element; nothing after its end tag is read.
Protocol parse_protocol(PullReader& reader,
                        const std::function<void(Interface&&)>* hand_over = nullptr) {
  xml::Position root_at;
  Protocol protocol = init_protocol(reader, root_at);
  // Owns the text that `open` and the children's labels view, so it has to live until the last
  // child is read.
  const std::string what = label("protocol ", protocol.name);
  const Open open{root_at, "", what};
  // Kept for the whole file, so that the capacity gained by one interface serves the next.
  Lists lists;
  for (;;) {
    const Event& event = reader.next();
    switch (event.kind) {
      case EventKind::StartTag:
        if (event.name == "copyright") {
          protocol.copyright =
              parse_copyright(reader, Open{event.position, "<copyright> in ", what});
        } else if (event.name == "interface") {
          const xml::Position at = event.position;
          Interface interface =
              parse_interface(reader, lists, reader.attributes(), at, protocol.name);
          if (hand_over != nullptr) {
            (*hand_over)(std::move(interface));
          } else {
            // Only without `hand_over`. With it the returned protocol has no interfaces: each went
            // to the callback at its end tag, in file order, and those before a stop have already
            // been handed over.
            protocol.interfaces.push_back(std::move(interface));
          }
        } else if (event.name == "description") {
          const xml::Position at = event.position;
          protocol.description = parse_description_in(reader, reader.attributes(), at, what);
        } else {
          stop_at(event.position, "",
                  "Ill-formed protocol file: unexpected token `" + lossy(event.name) +
                      "` in protocol " + protocol.name);
        }
        break;
      case EventKind::EndTag:
        // The only successful way out. Unlike in read_body, a stray end tag stops the parse, and
        // so does any reader error, terminal or not.
        if (event.name == "protocol") return protocol;
        stop_at(event.position, "", "Unexpected closing token `" + lossy(event.name) + "`");
      case EventKind::Comment:
        break;
      default:
        stop_unexpected_at(event, open.inside());
    }
  }
}

// Lets unique_ptr close the file; the result of fclose is not looked at.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Takes over the file: it is closed on return and also when a Stop unwinds through here, so the
// caller must not close it again.
Protocol parse(std::FILE* file) {
  // Declared first and so destroyed last, which keeps the file open for as long as the source and
  // the reader exist.
  const std::unique_ptr<std::FILE, FileCloser> owned(file);
  xml::FileSource source(file);
  PullReader reader(source);
  return parse_protocol(reader);
}

// The same ownership of the file, but each interface is given away when complete and the result
// holds only the rest. The callback runs on this thread in the middle of reading and must not be
// empty, as calling an empty std::function throws.
Protocol parse(std::FILE* file, const std::function<void(Interface&&)>& interface) {
  const std::unique_ptr<std::FILE, FileCloser> owned(file);
  xml::FileSource source(file);
  PullReader reader(source);
  return parse_protocol(reader, &interface);
}

// The stream remains the caller's, and only the source and the reader end with the call.
Protocol parse_stream(std::istream& in) {
  xml::StreamSource source(in);
  PullReader reader(source);
  return parse_protocol(reader);
}

}  // namespace wlgen
