// A small streaming XML pull reader: one event per call to next(), read from
// a byte source through one fixed buffer, with the line and column of every
// event and error. It builds no tree and holds no more of the input than the
// event it is returning.
//
// Fixed behaviour (the protocol reader needs nothing else):
// - text is trimmed of space, tab, CR and LF at both ends, and text of white
//   space only gives no event; references are not resolved inside text but
//   split it (each `&...;` is an event of its own); line ends are kept as
//   written;
// - an empty-element tag `<a/>` gives a start event followed by an end event;
// - an end tag must close the innermost open element (trailing white space in
//   its name is allowed); a mismatch, or an end tag with nothing open, is an
//   error;
// - a leading UTF-8 byte-order mark is skipped.
//
// Errors never stall the reader: an error either consumes at least one byte
// of input, or is terminal (the input ended inside a construct, or reading
// failed) and is returned again by every later call, as is the end of input.
// The reader reads from its source only when it needs more bytes for the
// event being read, so nothing beyond the buffer that holds the last event's
// end is ever requested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wlgen::xml {

// Where the input delivers its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to `size` bytes into `dst`; returns how many, 0 at the end of
  // the input or on failure.
  virtual std::size_t read(char* dst, std::size_t size) = 0;
  // Whether the last 0 from read() was a failure rather than the end.
  virtual bool failed() const = 0;
};

// Reads a stdio stream. Switches the stream to unbuffered so that the reader's
// own buffer is the only one: construct it before anything else reads from
// the stream. Does not close the stream.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* file);
  std::size_t read(char* dst, std::size_t size) override;
  bool failed() const override;

 private:
  std::FILE* file_;
};

// Reads the stream's buffer directly.
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  std::size_t read(char* dst, std::size_t size) override;
  bool failed() const override { return failed_; }

 private:
  std::istream& in_;
  bool failed_ = false;
};

// 1-based; the column counts characters (UTF-8 lead bytes), not bytes.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
  bool operator==(const Position&) const = default;
};

enum class EventKind : std::uint8_t {
  StartTag,
  EndTag,
  Text,
  CData,
  Comment,
  Declaration,  // <?xml ...?>
  ProcessingInstruction,
  Doctype,
  Reference,  // &name; or &#N; or &#xH;
  EndOfInput,
  Error,
};

enum class ErrorKind : std::uint8_t {
  None,
  MismatchedEndTag,
  UnmatchedEndTag,
  MalformedTag,
  MalformedEndTag,
  MalformedMarkup,
  MalformedProcessingInstruction,
  MalformedReference,
  UnterminatedTag,
  UnterminatedComment,
  UnterminatedCData,
  UnterminatedProcessingInstruction,
  UnterminatedDoctype,
  ReadFailure,
};

// One event. Its views stay valid until the next call to next().
struct Event {
  EventKind kind = EventKind::EndOfInput;
  Position position;
  // StartTag, EndTag: the element name. Reference: the bytes between `&` and
  // `;`. Declaration, ProcessingInstruction: the target.
  std::string_view name;
  // Text, CData, Comment: the content. Declaration, ProcessingInstruction,
  // Doctype: everything after the target or keyword up to the closing
  // delimiter, as written.
  std::string_view content;
  // Error: what went wrong, in words.
  ErrorKind error = ErrorKind::None;
  std::string_view message;
  // EndOfInput and the errors that the reader cannot move past.
  bool terminal = false;
};

enum class AttributeError : std::uint8_t {
  None,
  Malformed,      // no name where one is expected
  MissingValue,   // a name without `=`
  UnquotedValue,  // `=` not followed by a quoted value
  Repeated,       // the same name a second time in the tag
};

// One attribute of a start tag: either a raw key and value (exactly the bytes
// between the quotes, references unresolved), or an error. On an error `key`
// holds the offending name or bytes.
struct Attribute {
  std::string_view key;
  std::string_view value;
  Position position;
  AttributeError error = AttributeError::None;
  bool ok() const { return error == AttributeError::None; }
};

class PullReader {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  explicit PullReader(ByteSource& source);
  PullReader(const PullReader&) = delete;
  PullReader& operator=(const PullReader&) = delete;

  const Event& next();
  // The attributes of the current start tag, in the order written; valid
  // until the next call to next().
  std::span<const Attribute> attributes() const { return attributes_; }
  // Number of elements open.
  std::size_t depth() const { return open_ends_.size(); }

 private:
  bool fill();
  void start();
  int peek();
  void consume_one() { ++cur_; }
  Position position();
  void begin_capture();
  std::string_view end_capture();
  bool captured_ends_with(std::string_view suffix) const;
  template <typename Keep>
  bool take_while(Keep keep);
  bool take_through(std::string_view terminator);
  bool expect(std::string_view literal);

  const Event& read_text(Position at);
  const Event& read_reference(Position at);
  const Event& read_markup(Position at);
  const Event& read_start_tag(Position at);
  const Event& read_end_tag(Position at);
  const Event& read_bang(Position at);
  const Event& read_doctype(Position at);
  const Event& read_processing_instruction(Position at);
  const Event& end_of_input(Position at);
  void parse_attributes(std::string_view s, Position at);

  const Event& emit(EventKind kind, Position at, std::string_view name = {},
                    std::string_view content = {});
  const Event& error(ErrorKind kind, Position at, std::string message, bool terminal = false);
  std::string_view top() const;

  ByteSource& source_;
  std::unique_ptr<unsigned char[]> buffer_;
  const unsigned char* cur_;  // the next byte to read
  const unsigned char* end_;  // the end of the bytes in the buffer
  bool started_ = false;
  bool eof_ = false;
  bool pending_end_ = false;
  // The position of the byte at counted_; position() brings it up to cur_.
  Position here_;
  const unsigned char* counted_;

  // The bytes of the current event are viewed in the buffer from capture_
  // on; when the buffer is refilled under them, the part read so far moves
  // to scratch_ and the event is assembled there.
  const unsigned char* capture_ = nullptr;
  bool spilled_ = false;
  std::string scratch_;

  std::string message_;  // the current error's text
  std::vector<Attribute> attributes_;
  std::string open_names_;              // names of the open elements, concatenated
  std::vector<std::size_t> open_ends_;  // end of each name in open_names_
  Event event_;
};

// Resolves a character reference given by its name (`#65`, `#x41`) to its
// character; nullopt when the name is not a character reference or does not
// denote a character allowed in XML.
std::optional<char32_t> resolve_char_ref(std::string_view name);

// A readable one-line rendering that names the kind and the position, e.g.
// "end of input at 12:1" or
// "error: mismatched end tag </foo> (expected </bar>) at 3:5".
std::string describe(const Event& event);
std::string describe(const Attribute& attribute);
std::string describe(Position position);

}  // namespace wlgen::xml
