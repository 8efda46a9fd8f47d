// The checks of `wlgen check`. Each one stands for generated code that does
// not compile, or compiles and does something else than the protocol says.
#include "check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "common.h"
#include "lib.h"
#include "protocol_file.h"
#include "tokenstream/unicode.h"
#include "util.h"
#include "xml/pull_reader.h"

namespace wlgen::check {

namespace {

// Words the language reserves: a module of that name does not compile.
constexpr std::array<std::string_view, 45> kRustKeywords = {
    "abstract", "as",     "async",  "await",    "become", "box",    "break", "const",  "continue",
    "crate",    "do",     "dyn",    "else",     "enum",   "extern", "false", "final",  "fn",
    "for",      "gen",    "if",     "impl",     "in",     "let",    "loop",  "macro",  "match",
    "mod",      "move",   "mut",    "override", "priv",   "pub",    "ref",   "return", "Self",
    "self",     "static", "struct", "super",    "trait",  "true",   "try",   "type",   "typeof"};
// The stated sizes have to equal the number of words: a larger size would fill up with empty
// strings, which then match an empty name.
constexpr std::array<std::string_view, 7> kMoreRustKeywords = {
    "unsafe", "unsized", "use", "virtual", "where", "while", "yield"};

// Compares the whole name and its case, so `Self` and `self` are separate entries. Both arrays
// have to be searched.
bool is_rust_keyword(std::string_view name) {
  return std::find(kRustKeywords.begin(), kRustKeywords.end(), name) != kRustKeywords.end() ||
         std::find(kMoreRustKeywords.begin(), kMoreRustKeywords.end(), name) !=
             kMoreRustKeywords.end();
}

// Type names that an interface module of either side imports or declares
// itself; an interface's object type or an enum of the same name clashes
// with them.
constexpr std::array<std::string_view, 30> kModuleTypeNames = {
    "Arc",        "OwnedFd",    "Backend",       "WeakBackend",  "ObjectData",    "ObjectId",
    "InvalidId",  "WEnum",      "Argument",      "Message",      "Interface",     "QueueProxyData",
    "Proxy",      "Connection", "Dispatch",      "QueueHandle",  "DispatchError", "Weak",
    "WeakHandle", "Resource",   "DisplayHandle", "ResourceData", "New",           "Request",
    "Event",      "Result",     "Option",        "String",       "Box",           "Vec"};

// Generic parameters of the generated methods (`<I, U, D>`): an enum of that
// name is shadowed inside them.
constexpr std::array<std::string_view, 3> kGenericParams = {"U", "I", "D"};

// Locals of the generated message bodies and methods; an argument of that
// name takes their place. The decoding and encoding bodies of both sides
// have the first ones; the client's request methods and their encoding the
// others, and `version` too beside an untyped new_id.
constexpr std::array<std::string_view, 4> kBodyLocals = {"msg", "conn", "me", "vec"};
constexpr std::array<std::string_view, 3> kRequestLocals = {"child_spec", "qh", "udata"};

// Trait members that generated code calls with method syntax or through
// `Self::`; a message method of that name is found first. Requests are
// methods of the client's proxies, events of the server's resources.
constexpr std::array<std::string_view, 5> kCalledByRequests = {"id", "interface", "from_id",
                                                               "send_constructor", "clone"};
constexpr std::array<std::string_view, 4> kCalledByEvents = {"interface", "from_id", "send_event",
                                                             "clone"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string at(const Location& location) {
  return std::to_string(location.line) + ":" + std::to_string(location.column);
}

bool is_untyped_new_id(const Arg& arg) { return arg.type == Type::NewId && !arg.interface; }

bool is_integer(Type type) { return type == Type::Int || type == Type::Uint; }

// Types as the protocol files spell them, for use in messages: Str is `string` there, not `str`.
const char* type_name(Type type) {
  switch (type) {
    case Type::Int:
      return "int";
    case Type::Uint:
      return "uint";
    case Type::Fixed:
      return "fixed";
    case Type::Str:
      return "string";
    case Type::Object:
      return "object";
    case Type::NewId:
      return "new_id";
    case Type::Array:
      return "array";
    case Type::Fd:
      return "fd";
    case Type::Destructor:
      return "destructor";
  }
  return "?";
}

// An enum variant's name as the generators make it.
std::string variant_name(std::string_view name) {
  std::string camel = snake_to_camel(name);
  if (!name.empty()) {
    std::size_t len = 0;
    bool valid = false;
    // A Rust identifier cannot start with a digit, so an entry whose name starts with one gets an
    // underscore in front. The test looks at the first code point of the protocol's name, not of
    // the converted one.
    if (unicode::is_number(unicode::decode(name, 0, len, valid))) camel.insert(camel.begin(), '_');
  }
  return camel;
}

// Walks all sources once and collects warnings instead of stopping at the first. The constructor
// indexes the interfaces of every file before run starts, so an argument in the first file can
// name an interface defined in the last. The index holds pointers into the sources, which must
// stay alive and unmoved while the checker is used.
class Checker {
 public:
  explicit Checker(const std::vector<Source>& sources) : sources_(sources) {
    for (const Source& source : sources) {
      for (const Interface& interface : source.protocol.interfaces) {
        // When two files define the same interface the first one stays in the index, and
        // references are checked against it. The second is still checked itself, because run walks
        // the sources and not the index.
        interfaces_.emplace(interface.name, &interface);
      }
    }
  }

  // Checks every interface, including one whose name has already been warned about. It moves the
  // warnings out at the end, so it is meant to be called once per Checker.
  std::vector<Warning> run() {
    // Names that must be unique among all the given files.
    Names modules("interface", "module");
    Names statics("interface", "descriptor static");
    for (const Source& source : sources_) {
      // Has to be set before any check of this source, since warn stamps the current file on each
      // warning.
      file_ = &source.file;
      for (const Interface& interface : source.protocol.interfaces) {
        // The static's name is tried only when the module name was free. Otherwise two interfaces
        // with the same name would be reported twice for one mistake.
        if (!modules.add(*this, interface.name, interface.name, interface.location)) {
          statics.add(*this, interface.name, interface_static_name(interface.name),
                      interface.location);
        }
        check_interface(interface);
      }
    }
    return std::move(warnings_);
  }

 private:
  // Collects names in one scope of the generated code and warns at the
  // second element whose generated name is taken.
  class Names {
   public:
    // `scope` ends the message: " of request wl_surface.attach".
    Names(std::string kind, std::string what, std::string scope = "")
        : kind_(std::move(kind)), what_(std::move(what)), scope_(std::move(scope)) {}
    // Whether it warned.
    bool add(Checker& checker, const std::string& name, const std::string& generated,
             const Location& location) {
      // Keyed by the generated name, with the protocol's name and place as the value. A failed
      // emplace leaves the first holder in place, so a third element with the same generated name
      // is also reported against the first one.
      const auto [it, fresh] = seen_.emplace(generated, std::make_pair(name, location));
      if (fresh) return false;
      const auto& [first_name, first_location] = it->second;
      std::string message = kind_ + " " + quoted(name) + scope_;
      // Equal protocol names are a plain duplicate. Different names that meet only after
      // conversion need the generated name in the message, or the reader could not see why they
      // clash.
      if (first_name == name) {
        message += " is defined twice (first at " + at(first_location) + ")";
      } else {
        message += " becomes the " + what_ + " " + quoted(generated) + ", as does " + kind_ + " " +
                   quoted(first_name) + " (at " + at(first_location) + ")";
      }
      checker.warn(location, message + "; rename one of them");
      return true;
    }

   private:
    std::string kind_, what_, scope_;
    std::map<std::string, std::pair<std::string, Location>> seen_;
  };

  // Works on a copy of the location: the element is cleared because the message already says which
  // one is meant, and the file is the one run is working on.
  void warn(const Location& location, std::string message) {
    Location l = location;
    l.element.clear();
    l.file = *file_;
    warnings_.push_back({std::move(l), std::move(message)});
  }

  // The keyword test uses the name as written, because that names the module; the type test uses
  // the converted name, because that names the object type.
  void check_interface(const Interface& interface) {
    const std::string iface = "interface " + quoted(interface.name);
    if (is_rust_keyword(interface.name)) {
      warn(interface.location, iface + " is a keyword, which cannot name its module; rename it");
    }
    const std::string camel = snake_to_camel(interface.name);
    if (among(kModuleTypeNames, camel)) {
      warn(interface.location, iface + " becomes the type " + quoted(camel) +
                                   ", a name its module already uses; rename it");
    }
    check_messages(interface, interface.requests, "request");
    check_messages(interface, interface.events, "event");

    // A fresh set for each interface, so enums of the same name in two interfaces do not clash.
    Names enums("enum", "type", " in interface " + quoted(interface.name));
    for (const Enum& e : interface.enums) {
      enums.add(*this, e.name, snake_to_camel(e.name), e.location);
      check_enum(interface, e);
    }
  }

  void check_messages(const Interface& interface, const std::vector<Message>& messages,
                      const std::string& kind) {
    const std::string scope = " in interface " + quoted(interface.name);
    // Each message yields a method, an enum variant and an opcode constant, and two names may
    // differ in one of these and meet in another. The sets are made anew for requests and for
    // events, so a request and an event may share a name.
    Names methods(kind, "method", scope);
    Names variants(kind, "variant", scope);
    Names constants(kind, "constant", scope);
    // The prefix completes the constant: request `attach` gives `REQ_ATTACH_OPCODE`.
    const std::string prefix = kind == "request" ? "REQ_" : "EVT_";
    // The three add calls below are joined by `||`, which stops at the first that warns. A message
    // that clashes as a method is therefore not recorded as a variant or constant, and later
    // messages are not compared with it there.
    for (const Message& message : messages) {
      // Starts with the kind and a space, as in `request wl_surface.attach`; check_args reads the
      // direction back from this prefix, so rewording it would change which names are checked
      // there.
      const std::string what = kind + " " + interface.name + "." + message.name;
      // One warning for one pair of names.
      methods.add(*this, message.name, escaped_name(message.name), message.location) ||
          variants.add(*this, message.name, snake_to_camel(message.name), message.location) ||
          constants.add(*this, message.name, prefix + ascii_upper(message.name) + "_OPCODE",
                        message.location);
      const std::string method = escaped_name(message.name);
      if (kind == "request" ? among(kCalledByRequests, method) : among(kCalledByEvents, method)) {
        warn(message.location, what + ": its method " + quoted(message.name) +
                                   " hides the trait member of that name that generated code "
                                   "calls; rename it");
      }
      // An object's version is at most that of its interface, so a message since 4 in an interface
      // of version 3 is out of reach. Since 3 would be accepted.
      if (message.since > interface.version) {
        warn(message.location, what + " is since version " + std::to_string(message.since) +
                                   ", above the interface's version " +
                                   std::to_string(interface.version) +
                                   ", so no object can ever use it; raise the interface's "
                                   "version or lower `since`");
      }
      check_args(interface, message, what);
    }
  }

  void check_args(const Interface& interface, const Message& message, const std::string& what) {
    Names args("argument", "field", " of " + what);
    // Found before the loop because `version` is a clash wherever it stands, even in front of the
    // untyped new_id that causes it.
    const bool untyped_new_id = std::any_of(message.args.begin(), message.args.end(),
                                            [](const Arg& a) { return is_untyped_new_id(a); });
    for (const Arg& arg : message.args) {
      const std::string where = "argument " + quoted(arg.name) + " of " + what;
      args.add(*this, arg.name, escaped_name(arg.name), arg.location);
      // Compared in its escaped form, which is how the name appears in the generated code.
      const std::string local = escaped_name(arg.name);
      const bool request = what.starts_with("request ");
      // The first list applies to both directions. The second, and `version` beside an untyped
      // new_id, apply only to requests, so an event argument called `qh` passes.
      if (among(kBodyLocals, local) ||
          (request && (among(kRequestLocals, local) || (untyped_new_id && local == "version")))) {
        warn(arg.location,
             where + " takes the place of a variable of the generated code; rename it");
      }
      // Only objects and new_ids are looked up, as for other types an interface leads to no
      // reference. The lookup covers all the given files, so checking a protocol extension alone
      // warns about core interfaces it uses.
      if (arg.interface && (arg.type == Type::Object || arg.type == Type::NewId) &&
          !interfaces_.count(*arg.interface)) {
        warn(arg.location, where + " names the interface " + quoted(*arg.interface) +
                               ", which none of the given files defines; add the protocol that "
                               "defines it");
      }
      // The two checks are independent: an enum on a string argument is reported for its type and,
      // if the enum does not exist either, once more for the name.
      if (arg.enum_ref) {
        if (!is_integer(arg.type)) {
          warn(arg.location, where + " has an enum but the type " + type_name(arg.type) +
                                 "; enum values are int or uint");
        }
        check_enum_ref(interface, arg, where);
      }
      if (arg.allow_null && !nullable(arg.type)) {
        warn(arg.location, where + " allows null, which the type " +
                               std::string(type_name(arg.type)) +
                               " cannot carry; only string and object arguments can be null");
      }
    }
  }

  // Resolves an enum reference in either of its forms. `wl_shm.format` is split at the first dot
  // into interface `wl_shm` and enum `format`; plain `format` is looked for in the interface that
  // holds the message.
  void check_enum_ref(const Interface& interface, const Arg& arg, const std::string& where) {
    const std::string& ref = *arg.enum_ref;
    const std::size_t dot = ref.find('.');
    const Interface* owner = &interface;
    std::string name = ref;
    if (dot != std::string::npos) {
      const std::string iface = ref.substr(0, dot);
      name = ref.substr(dot + 1);
      const auto it = interfaces_.find(iface);
      if (it == interfaces_.end()) {
        warn(arg.location, where + " names the enum " + quoted(ref) +
                               ", but none of the given "
                               "files defines the interface " +
                               quoted(iface) + "; add the protocol that defines it");
        // Without an owner there is no list of enums to search, and a second warning would only
        // repeat the first.
        return;
      }
      owner = it->second;
    }
    // Compares names as the protocol writes them, before any conversion, so a difference in case
    // counts as not found.
    const bool found = std::any_of(owner->enums.begin(), owner->enums.end(),
                                   [&](const Enum& e) { return e.name == name; });
    if (!found) {
      warn(arg.location, where + " names the enum " + quoted(ref) + ", which the interface " +
                             quoted(owner->name) + " does not define");
    }
  }

  void check_enum(const Interface& interface, const Enum& e) {
    const std::string what = "enum " + interface.name + "." + e.name;
    const std::string camel = snake_to_camel(e.name);
    if (among(kModuleTypeNames, camel)) {
      warn(e.location, what + " becomes the type " + quoted(camel) +
                           ", a name the interface's module already uses; rename it");
    } else if (among(kGenericParams, camel)) {
      warn(e.location, what + " becomes the type " + quoted(camel) +
                           ", a generic parameter of the generated methods; rename it");
    }
    // Only plain enums need an entry, since a Rust enum with no variants has no value to stand for
    // a number. An empty bitfield is let through.
    if (!e.bitfield && e.entries.empty()) {
      warn(e.location, what +
                           " has no entries, and an enum without variants cannot be "
                           "generated; add an entry or remove the enum");
    }
    // Two records over the same entries: one of generated variant names, one of numeric values. An
    // entry can be reported by both.
    Names entries("entry", "variant", " of " + what);
    std::map<std::uint32_t, const Entry*> values;
    for (const Entry& entry : e.entries) {
      entries.add(*this, entry.name, variant_name(entry.name), entry.location);
      // Flags of a bitfield may share a value, for instance as aliases, so only their names are
      // compared. In a plain enum with the values 0, 1, 1 the third entry is reported and the
      // second is named as the holder.
      if (e.bitfield) continue;
      const auto [it, fresh] = values.emplace(entry.value, &entry);
      if (!fresh) {
        warn(entry.location, "entry " + quoted(entry.name) + " of " + what + " has the value " +
                                 std::to_string(entry.value) + " of entry " +
                                 quoted(it->second->name) + " (at " + at(it->second->location) +
                                 "); the values of an enum must differ");
      }
    }
  }

  // A reference, not a copy: the caller's vector has to outlive the checker.
  const std::vector<Source>& sources_;
  // Protocol name to definition, over all files; the pointers lead into `sources_`.
  std::map<std::string, const Interface*> interfaces_;
  // Null until run enters its first source; warn dereferences it, so no check may be called from
  // outside run.
  const std::string* file_ = nullptr;
  std::vector<Warning> warnings_;
};

// The attributes the reader takes, per element. Any other is passed over, so
// a misspelt one (`allow_null`, `interfce`) changes the bindings silently.
struct Vocabulary {
  std::string_view element;
  // Elements that take fewer than six leave the remaining slots as empty views, which taken skips.
  std::array<std::string_view, 6> attributes;
};
// Has to follow the reader: an attribute the reader learns to take but that is not listed here
// would be reported as having no effect. Elements that are not listed at all are passed over
// without a warning.
constexpr std::array<Vocabulary, 9> kVocabulary = {{
    {"protocol", {"name"}},
    {"copyright", {}},
    {"interface", {"name", "version"}},
    {"request", {"name", "type", "since", "deprecated-since"}},
    {"event", {"name", "type", "since", "deprecated-since"}},
    {"arg", {"name", "type", "interface", "summary", "allow-null", "enum"}},
    {"enum", {"name", "since", "bitfield"}},
    {"entry", {"name", "value", "since", "summary", "deprecated-since"}},
    {"description", {"summary"}},
}};

std::string taken(const Vocabulary& v) {
  std::string out;
  for (const std::string_view a : v.attributes) {
    if (a.empty() || a == "deprecated-since") continue;
    if (!out.empty()) out += ", ";
    out += quoted(a);
  }
  return out.empty() ? "none" : out;
}

// unique_ptr calls its deleter only for a pointer that is not null, so a failed fopen does not
// lead to fclose on null.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Attributes the reader passes over, from a second read of a file that has
// been read once without a stop.
std::vector<Warning> unread_attributes(const std::string& path, const std::string& file) {
  std::vector<Warning> warnings;
  const std::unique_ptr<std::FILE, FileCloser> owned(std::fopen(path.c_str(), "rb"));
  // These warnings are an extra, so a file that cannot be opened again yields none instead of an
  // error.
  if (!owned) return warnings;
  xml::FileSource source(owned.get());
  xml::PullReader reader(source);
  // Ends at the end of input, at an event marked terminal, or at the end tag of the root. The
  // depth tells that tag from a nested `protocol` element, whose end leaves the depth above 0.
  for (;;) {
    const xml::Event& event = reader.next();
    if (event.kind == xml::EventKind::EndOfInput || event.terminal) break;
    // Nothing after the root's end tag is read.
    if (event.kind == xml::EventKind::EndTag && event.name == "protocol" && reader.depth() == 0) {
      break;
    }
    if (event.kind != xml::EventKind::StartTag) continue;
    const auto v = std::find_if(kVocabulary.begin(), kVocabulary.end(),
                                [&](const Vocabulary& w) { return w.element == event.name; });
    if (v == kVocabulary.end()) continue;
    for (const xml::Attribute& a : reader.attributes()) {
      // Malformed attributes are left out, as they have no dependable key to compare. Keys are
      // compared as raw bytes and made printable only for the message.
      if (!a.ok() ||
          std::find(v->attributes.begin(), v->attributes.end(), a.key) != v->attributes.end()) {
        continue;
      }
      const std::string element = "<" + std::string(v->element) + ">";
      warnings.push_back({Location{a.position.line, a.position.column, {}, file},
                          "attribute " + quoted(unicode::utf8_lossy(a.key)) + " of " + element +
                              " is not one the generators read, so it has no effect (" + element +
                              " takes " + taken(*v) + "); is it misspelt?"});
    }
  }
  return warnings;
}

}  // namespace

// The temporary Checker refers to `sources` only within this expression, and the warnings are
// moved out before it goes away.
std::vector<Warning> check(const std::vector<Source>& sources) { return Checker(sources).run(); }

// Loads every file before checking any, because references may cross files in both directions. A
// file that stops the parser ends the whole call, so the caller gets either all warnings or the
// Stop.
std::vector<Warning> check_files(const std::vector<std::string>& paths) {
  std::vector<Source> sources;
  sources.reserve(paths.size());
  for (const std::string& path : paths) {
    try {
      sources.push_back({unicode::utf8_lossy(path), load_protocol(path)});
    } catch (Stop& stop) {
      // Caught by non-const reference and passed on with a bare throw, so the same object travels
      // on with the file name added.
      stop.set_file(unicode::utf8_lossy(path));
      throw;
    }
  }
  // Two passes feed one list: the checks on the model for all files first, then the attributes
  // file by file. The sort below brings them together.
  std::vector<Warning> warnings = check(sources);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::vector<Warning> more = unread_attributes(paths[i], sources[i].file);
    warnings.insert(warnings.end(), more.begin(), more.end());
  }
  // In file order, and by place within a file.
  std::map<std::string, std::size_t> order;
  // A file given twice keeps its first position, as emplace does not replace an entry. The size is
  // read before the insertion, so positions start at 0.
  for (const Source& source : sources) order.emplace(source.file, order.size());
  // Sorted by the order of the command's files and not by name. Being stable, the sort leaves
  // warnings at the same place as they were found, those on the model before those on attributes.
  std::stable_sort(warnings.begin(), warnings.end(), [&](const Warning& a, const Warning& b) {
    const Location& x = a.location;
    const Location& y = b.location;
    return std::tuple(order[x.file], x.line, x.column) <
           std::tuple(order[y.file], y.line, y.column);
  });
  return warnings;
}

// Gives the form compilers use, which editors can jump to: `a.xml:12:5: warning: ` and then the
// message.
std::string render(const Warning& warning) {
  const Location& l = warning.location;
  return l.file + ":" + std::to_string(l.line) + ":" + std::to_string(l.column) +
         ": warning: " + warning.message;
}

}  // namespace wlgen::check
