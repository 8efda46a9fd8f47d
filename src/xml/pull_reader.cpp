#include "xml/pull_reader.h"

#include <array>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "tokenstream/unicode.h"

namespace wlgen::xml {

namespace {

// Character classes that drive the scanning loops.
enum : std::uint8_t {
  kWhite = 1 << 0,      // space, tab, CR, LF
  kNameStart = 1 << 1,  // may begin a name
  kName = 1 << 2,       // may continue a name
  kTextStop = 1 << 3,   // ends a run of text: '<' and '&'
  kTagStop = 1 << 4,    // ends or quotes within a tag: '>', '"' and '\''
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c : {' ', '\t', '\r', '\n'}) table[c] |= kWhite;
  for (unsigned c = 'a'; c <= 'z'; ++c) table[c] |= kNameStart | kName;
  for (unsigned c = 'A'; c <= 'Z'; ++c) table[c] |= kNameStart | kName;
  for (unsigned c = '0'; c <= '9'; ++c) table[c] |= kName;
  for (unsigned c : {'_', ':'}) table[c] |= kNameStart | kName;
  for (unsigned c : {'-', '.'}) table[c] |= kName;
  // Every byte of a multi-byte UTF-8 sequence counts as a name byte; names are
  // kept raw and their decoding is left to the caller.
  for (unsigned c = 0x80; c <= 0xFF; ++c) table[c] |= kNameStart | kName;
  table[static_cast<unsigned char>('<')] |= kTextStop;
  table[static_cast<unsigned char>('&')] |= kTextStop;
  for (unsigned c : {'>', '"', '\''}) table[c] |= kTagStop;
  return table;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

inline bool has(unsigned char c, std::uint8_t cls) { return (kClasses[c] & cls) != 0; }
inline bool has(char c, std::uint8_t cls) { return has(static_cast<unsigned char>(c), cls); }

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of bytes in `mask` that have their high bit set (and no other).
inline std::uint64_t count_marked(std::uint64_t mask) {
  return ((mask >> 7) * 0x0101010101010101u) >> 56;
}

// Moves `p` over the bytes [begin, end): a line feed starts the next line,
// and every other byte but a UTF-8 continuation byte is one column. Eight
// bytes at a time where the machine allows, as this runs over every byte of
// the input.
void advance(Position& p, const unsigned char* begin, const unsigned char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    constexpr std::uint64_t kLow = ~kHigh;
    constexpr std::uint64_t kLineFeeds = 0x0A0A0A0A0A0A0A0Au;
    std::uint64_t line = p.line;
    std::uint64_t column = p.column;
    // The first `size` bytes of `word` (the rest are zero, which counts as
    // neither a line feed nor a continuation byte).
    auto step_word = [&](std::uint64_t word, unsigned size) {
      // The high bit of each byte 10xxxxxx, and of each byte that is '\n'.
      const std::uint64_t continuation = word & ~(word << 1) & kHigh;
      const std::uint64_t x = word ^ kLineFeeds;
      const std::uint64_t line_feeds = ~(((x & kLow) + kLow) | x) & kHigh;
      if (line_feeds == 0) {
        column += size - count_marked(continuation);
        return;
      }
      line += count_marked(line_feeds);
      // The column restarts after the last line feed, the highest byte
      // marked as the word is loaded little-endian.
      const unsigned last = (63 - static_cast<unsigned>(std::countl_zero(line_feeds))) / 8;
      const std::uint64_t after = last == 7 ? 0 : ~std::uint64_t{0} << (8 * (last + 1));
      column = 1 + (size - 1 - last) - count_marked(continuation & after);
    };
    const unsigned char* q = begin;
    for (; end - q >= 8; q += 8) {
      std::uint64_t word;
      std::memcpy(&word, q, sizeof word);
      step_word(word, 8);
    }
    // The last few bytes: the eight that end the range, shifted past those
    // already counted, when the range is that long; else gathered one by one.
    if (q != end) {
      const auto size = static_cast<unsigned>(end - q);
      std::uint64_t word = 0;
      if (end - begin >= 8) {
        std::memcpy(&word, end - 8, sizeof word);
        word >>= 8 * (8 - size);
      } else {
        for (unsigned i = 0; i < size; ++i) word |= std::uint64_t{q[i]} << (8 * i);
      }
      step_word(word, size);
    }
    p.line = line;
    p.column = column;
  } else {
    for (const unsigned char* q = begin; q != end; ++q) {
      if (*q == '\n') {
        ++p.line;
        p.column = 1;
      } else if (!is_continuation(*q)) {
        ++p.column;
      }
    }
  }
}

// Whether `bytes` is ASCII without a line feed, so that each byte is one
// column further than the one before.
bool single_line_ascii(std::string_view bytes) {
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  constexpr std::uint64_t kLow = ~kHigh;
  constexpr std::uint64_t kLineFeeds = 0x0A0A0A0A0A0A0A0Au;
  std::size_t i = 0;
  std::uint64_t marks = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    const std::uint64_t x = word ^ kLineFeeds;
    marks |= (word | ~(((x & kLow) + kLow) | x)) & kHigh;
  }
  if (marks != 0) return false;
  for (; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n' || c >= 0x80) return false;
  }
  return true;
}

// A short, printable rendering of raw bytes for messages.
std::string excerpt(std::string_view bytes, std::size_t max_chars = 40) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (chars == max_chars) {
      out += "\u2026";
      break;
    }
    std::size_t len = 1;
    bool valid = false;
    const char32_t c = unicode::decode(bytes, i, len, valid);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        unicode::append_utf8(out, c);
    }
    i += len;
    ++chars;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sources

FileSource::FileSource(std::FILE* file) : file_(file) { std::setvbuf(file_, nullptr, _IONBF, 0); }

std::size_t FileSource::read(char* dst, std::size_t size) {
  return std::fread(dst, 1, size, file_);
}

bool FileSource::failed() const { return std::ferror(file_) != 0; }

std::size_t StreamSource::read(char* dst, std::size_t size) {
  std::streambuf* buf = in_.rdbuf();
  if (buf == nullptr) {
    failed_ = true;
    return 0;
  }
  try {
    const std::streamsize n = buf->sgetn(dst, static_cast<std::streamsize>(size));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  } catch (...) {
    failed_ = true;
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Input buffer

PullReader::PullReader(ByteSource& source)
    : source_(source),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(kBufferSize)),
      cur_(buffer_.get()),
      end_(buffer_.get()),
      counted_(buffer_.get()) {}

// Reads the next buffer when the current one is used up. The bytes of an
// event being captured move to the scratch string first, and the capture
// goes on at the start of the new buffer.
bool PullReader::fill() {
  if (eof_) return false;
  advance(here_, counted_, end_);
  counted_ = end_;
  if (capture_ != nullptr) {
    scratch_.append(reinterpret_cast<const char*>(capture_), end_ - capture_);
    spilled_ = true;
    capture_ = end_;
  }
  const std::size_t n = source_.read(reinterpret_cast<char*>(buffer_.get()), kBufferSize);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  cur_ = buffer_.get();
  end_ = cur_ + n;
  counted_ = cur_;
  if (capture_ != nullptr) capture_ = cur_;
  return true;
}

// Fills the buffer far enough to see a byte-order mark, and skips one.
void PullReader::start() {
  started_ = true;
  unsigned char* const buffer = buffer_.get();
  std::size_t size = 0;
  while (size < 3 && !eof_) {
    const std::size_t n = source_.read(reinterpret_cast<char*>(buffer) + size, kBufferSize - size);
    if (n == 0) eof_ = true;
    size += n;
  }
  end_ = buffer + size;
  if (size >= 3 && buffer[0] == 0xEF && buffer[1] == 0xBB && buffer[2] == 0xBF) cur_ = buffer + 3;
  counted_ = cur_;
}

int PullReader::peek() {
  if (cur_ == end_ && !fill()) return -1;
  return *cur_;
}

// The position of the next byte to read. Bytes are counted only here and
// when the buffer is refilled, in long runs.
Position PullReader::position() {
  advance(here_, counted_, cur_);
  counted_ = cur_;
  return here_;
}

// The bytes read from here on, up to end_capture(), are the current event's.
void PullReader::begin_capture() {
  capture_ = cur_;
  spilled_ = false;
  scratch_.clear();
}

// The bytes read since begin_capture(): a view into the buffer, or into the
// scratch string when the buffer was refilled in between. Valid until the
// next refill or capture.
std::string_view PullReader::end_capture() {
  const char* const begin = reinterpret_cast<const char*>(capture_);
  const auto size = static_cast<std::size_t>(cur_ - capture_);
  capture_ = nullptr;
  if (!spilled_) return {begin, size};
  scratch_.append(begin, size);
  return scratch_;
}

// Whether the bytes captured so far end with `suffix`.
bool PullReader::captured_ends_with(std::string_view suffix) const {
  const auto in_buffer = static_cast<std::size_t>(cur_ - capture_);
  const char* const here = reinterpret_cast<const char*>(cur_);
  if (in_buffer >= suffix.size())
    return std::string_view(here - suffix.size(), suffix.size()) == suffix;
  const std::size_t rest = suffix.size() - in_buffer;
  return spilled_ && std::string_view(here - in_buffer, in_buffer) == suffix.substr(rest) &&
         std::string_view(scratch_).ends_with(suffix.substr(0, rest));
}

// Consumes bytes while keep(byte) holds. Returns true when stopped at a byte
// that fails keep(), which stays unread, and false at the end of the input.
template <typename Keep>
bool PullReader::take_while(Keep keep) {
  for (;;) {
    if (cur_ == end_ && !fill()) return false;
    const unsigned char* p = cur_;
    while (p != end_ && keep(*p)) ++p;
    cur_ = p;
    if (p != end_) return true;
  }
}

// Consumes bytes up to and including `terminator`, which must end in '>';
// the terminator is not part of the capture. Returns false at the end of
// the input.
bool PullReader::take_through(std::string_view terminator) {
  const std::string_view before = terminator.substr(0, terminator.size() - 1);
  for (;;) {
    if (cur_ == end_ && !fill()) return false;
    const void* gt = std::memchr(cur_, '>', static_cast<std::size_t>(end_ - cur_));
    if (gt == nullptr) {
      cur_ = end_;
      continue;
    }
    cur_ = static_cast<const unsigned char*>(gt);
    if (captured_ends_with(before)) return true;
    consume_one();
  }
}

// Consumes `literal` byte by byte; false at the first byte that differs (left
// unread) or at the end of the input.
bool PullReader::expect(std::string_view literal) {
  for (const char ch : literal) {
    if (peek() != static_cast<unsigned char>(ch)) return false;
    consume_one();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Events

const Event& PullReader::emit(EventKind kind, Position at, std::string_view name,
                              std::string_view content) {
  event_ = Event{};
  event_.kind = kind;
  event_.position = at;
  event_.name = name;
  event_.content = content;
  return event_;
}

const Event& PullReader::error(ErrorKind kind, Position at, std::string message, bool terminal) {
  message_ = std::move(message);
  event_ = Event{};
  event_.kind = EventKind::Error;
  event_.position = at;
  event_.error = kind;
  event_.message = message_;
  event_.terminal = terminal;
  return event_;
}

std::string_view PullReader::top() const {
  const std::size_t begin = open_ends_.size() > 1 ? open_ends_[open_ends_.size() - 2] : 0;
  return std::string_view(open_names_).substr(begin, open_ends_.back() - begin);
}

const Event& PullReader::next() {
  if (event_.terminal) return event_;
  if (pending_end_) {
    // The end half of an empty-element tag: same name, same position.
    pending_end_ = false;
    attributes_.clear();
    event_.kind = EventKind::EndTag;
    return event_;
  }
  attributes_.clear();
  capture_ = nullptr;
  if (!started_) start();

  take_while([](unsigned char c) { return has(c, kWhite); });
  const Position at = position();
  switch (peek()) {
    case -1:
      return end_of_input(at);
    case '<':
      return read_markup(at);
    case '&':
      return read_reference(at);
    default:
      return read_text(at);
  }
}

const Event& PullReader::end_of_input(Position at) {
  if (source_.failed())
    return error(ErrorKind::ReadFailure, at, "the input could not be read", true);
  const Event& e = emit(EventKind::EndOfInput, at);
  event_.terminal = true;
  return e;
}

// Text up to the next markup or reference; leading white space has been
// skipped already, trailing white space is dropped here.
const Event& PullReader::read_text(Position at) {
  begin_capture();
  for (;;) {
    if (cur_ == end_ && !fill()) break;
    const auto size = static_cast<std::size_t>(end_ - cur_);
    const auto* lt = static_cast<const unsigned char*>(std::memchr(cur_, '<', size));
    const unsigned char* const stop = lt != nullptr ? lt : end_;
    const auto* amp = static_cast<const unsigned char*>(
        std::memchr(cur_, '&', static_cast<std::size_t>(stop - cur_)));
    cur_ = amp != nullptr ? amp : stop;
    if (cur_ != end_) break;
  }
  std::string_view text = end_capture();
  while (!text.empty() && has(text.back(), kWhite)) text.remove_suffix(1);
  return emit(EventKind::Text, at, {}, text);
}

// `&name;`, `&#N;` or `&#xH;`. The name is reported raw; resolving character
// references is up to the caller (resolve_char_ref).
const Event& PullReader::read_reference(Position at) {
  consume_one();  // '&'
  begin_capture();
  const bool numeric = peek() == '#';
  if (numeric) consume_one();
  // Whether a ';' follows is seen before the capture ends, as the name may
  // be a view into the buffer.
  const bool semicolon = take_while([](unsigned char c) { return has(c, kName); }) && *cur_ == ';';
  const std::string_view name = end_capture();
  const bool named = numeric ? name.size() > 1 : !name.empty() && has(name[0], kNameStart);
  if (!named || !semicolon) {
    return error(ErrorKind::MalformedReference, at,
                 "malformed reference &" + excerpt(name) + " (expected &name; or &#number;)");
  }
  consume_one();  // ';'
  return emit(EventKind::Reference, at, name);
}

const Event& PullReader::read_markup(Position at) {
  consume_one();  // '<'
  const int c = peek();
  if (c == -1) {
    return error(ErrorKind::UnterminatedTag, at, "the input ends after '<'", true);
  }
  if (c == '/') return read_end_tag(at);
  if (c == '!') return read_bang(at);
  if (c == '?') return read_processing_instruction(at);
  if (has(static_cast<unsigned char>(c), kNameStart)) return read_start_tag(at);
  return error(ErrorKind::MalformedTag, at, "'<' not followed by a tag name");
}

const Event& PullReader::read_start_tag(Position at) {
  begin_capture();
  take_while([](unsigned char c) { return has(c, kName); });
  const std::size_t name_len = static_cast<std::size_t>(cur_ - capture_) + scratch_.size();
  const Position after_name = position();

  // The rest of the tag up to a '>' outside quotes. Quoted values are
  // skipped whole.
  bool closed = false;
  for (;;) {
    if (!take_while([](unsigned char c) { return !has(c, kTagStop); })) break;
    const unsigned char quote = *cur_;
    if (quote == '>') {
      closed = true;
      break;
    }
    consume_one();
    bool quote_closed = false;
    for (;;) {
      if (cur_ == end_ && !fill()) break;
      const void* q = std::memchr(cur_, quote, static_cast<std::size_t>(end_ - cur_));
      if (q != nullptr) {
        cur_ = static_cast<const unsigned char*>(q) + 1;
        quote_closed = true;
        break;
      }
      cur_ = end_;
    }
    if (!quote_closed) break;
  }
  std::string_view tag = end_capture();
  const std::string_view name = tag.substr(0, name_len);
  if (!closed) {
    return error(ErrorKind::UnterminatedTag, at, "the input ends inside the tag <" + excerpt(name),
                 true);
  }
  consume_one();  // '>'
  // A '/' right before the '>' (never inside quotes, which end before it)
  // makes it an empty-element tag.
  const bool slash = tag.size() > name_len && tag.back() == '/';
  if (slash) tag.remove_suffix(1);

  parse_attributes(tag.substr(name_len), after_name);
  if (slash) {
    pending_end_ = true;
  } else {
    open_names_.append(name);
    open_ends_.push_back(open_names_.size());
  }
  return emit(EventKind::StartTag, at, name);
}

// Splits `s` (the tag after its name, without '/' and '>') into attributes;
// `at` is the position of its first byte. Quotes are balanced there, as the
// tag scan ends only outside them.
void PullReader::parse_attributes(std::string_view s, Position at) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t stepped = 0;  // `at` is the position of s[stepped]
  // Most tags are on one line and in ASCII: columns are then offsets.
  const bool flat = single_line_ascii(s);
  auto position_of = [&](std::size_t k) {
    if (flat) return Position{at.line, at.column + k};
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    advance(at, bytes + stepped, bytes + k);
    stepped = k;
    return at;
  };
  auto skip_white = [&] {
    while (i < n && has(s[i], kWhite)) ++i;
  };
  // Skips an unusable stretch up to the next white space outside quotes.
  auto skip_garbage = [&] {
    while (i < n && !has(s[i], kWhite)) {
      if (s[i] == '"' || s[i] == '\'') {
        const std::size_t close = s.find(s[i], i + 1);
        i = close == std::string_view::npos ? n : close + 1;
      } else {
        ++i;
      }
    }
  };
  auto fail = [&](AttributeError kind, std::size_t begin, std::size_t end) {
    Attribute a;
    a.key = s.substr(begin, end - begin);
    a.position = position_of(begin);
    a.error = kind;
    attributes_.push_back(a);
  };

  for (;;) {
    skip_white();
    if (i == n) break;
    const std::size_t key_begin = i;
    if (!has(s[i], kNameStart)) {
      skip_garbage();
      fail(AttributeError::Malformed, key_begin, i);
      continue;
    }
    while (i < n && has(s[i], kName)) ++i;
    const std::size_t key_end = i;
    skip_white();
    if (i == n || s[i] != '=') {
      fail(AttributeError::MissingValue, key_begin, key_end);
      continue;
    }
    ++i;  // '='
    skip_white();
    if (i == n || (s[i] != '"' && s[i] != '\'')) {
      skip_garbage();
      fail(AttributeError::UnquotedValue, key_begin, key_end);
      continue;
    }
    const std::size_t close = s.find(s[i], i + 1);
    const std::size_t value_end = close == std::string_view::npos ? n : close;
    Attribute a;
    a.key = s.substr(key_begin, key_end - key_begin);
    a.value = s.substr(i + 1, value_end - i - 1);
    a.position = position_of(key_begin);
    attributes_.push_back(a);
    i = value_end == n ? n : value_end + 1;
  }

  // A repeated name is an error at its second and later occurrences.
  constexpr std::size_t kLinearLimit = 8;
  if (attributes_.size() <= kLinearLimit) {
    for (std::size_t k = 1; k < attributes_.size(); ++k) {
      if (!attributes_[k].ok()) continue;
      for (std::size_t j = 0; j < k; ++j) {
        if (attributes_[j].ok() && attributes_[j].key == attributes_[k].key) {
          attributes_[k].error = AttributeError::Repeated;
          break;
        }
      }
    }
  } else {
    std::unordered_set<std::string_view> seen;
    for (Attribute& a : attributes_) {
      if (a.ok() && !seen.insert(a.key).second) a.error = AttributeError::Repeated;
    }
  }
}

const Event& PullReader::read_end_tag(Position at) {
  consume_one();  // '/'
  begin_capture();
  bool closed = false;
  for (;;) {
    if (cur_ == end_ && !fill()) break;
    const void* gt = std::memchr(cur_, '>', static_cast<std::size_t>(end_ - cur_));
    if (gt != nullptr) {
      cur_ = static_cast<const unsigned char*>(gt);
      closed = true;
      break;
    }
    cur_ = end_;
  }
  const std::string_view s = end_capture();
  if (!closed) {
    return error(ErrorKind::UnterminatedTag, at,
                 "the input ends inside the end tag </" + excerpt(s), true);
  }
  consume_one();  // '>'

  std::size_t i = 0;
  if (!s.empty() && has(s[0], kNameStart)) {
    while (i < s.size() && has(s[i], kName)) ++i;
  }
  std::size_t j = i;
  while (j < s.size() && has(s[j], kWhite)) ++j;
  if (i == 0 || j != s.size()) {
    return error(ErrorKind::MalformedEndTag, at, "malformed end tag </" + excerpt(s) + ">");
  }
  const std::string_view name = s.substr(0, i);
  if (open_ends_.empty()) {
    return error(ErrorKind::UnmatchedEndTag, at,
                 "end tag </" + excerpt(name) + "> with no open element");
  }
  if (name != top()) {
    return error(
        ErrorKind::MismatchedEndTag, at,
        "mismatched end tag </" + excerpt(name) + "> (expected </" + excerpt(top()) + ">)");
  }
  open_ends_.pop_back();
  open_names_.resize(open_ends_.empty() ? 0 : open_ends_.back());
  return emit(EventKind::EndTag, at, name);
}

// `<!--`, `<![CDATA[` or `<!DOCTYPE`.
const Event& PullReader::read_bang(Position at) {
  consume_one();  // '!'
  switch (peek()) {
    case '-': {
      if (!expect("--")) break;
      begin_capture();
      const bool closed = take_through("-->");
      std::string_view content = end_capture();
      if (!closed) {
        return error(ErrorKind::UnterminatedComment, at, "the input ends inside a comment", true);
      }
      consume_one();  // '>'
      content.remove_suffix(2);
      return emit(EventKind::Comment, at, {}, content);
    }
    case '[': {
      if (!expect("[CDATA[")) break;
      begin_capture();
      const bool closed = take_through("]]>");
      std::string_view content = end_capture();
      if (!closed) {
        return error(ErrorKind::UnterminatedCData, at, "the input ends inside a CDATA section",
                     true);
      }
      consume_one();  // '>'
      content.remove_suffix(2);
      return emit(EventKind::CData, at, {}, content);
    }
    case 'D':
      if (!expect("DOCTYPE")) break;
      return read_doctype(at);
    default:
      break;
  }
  return error(ErrorKind::MalformedMarkup, at, "'<!' not followed by '--', '[CDATA[' or 'DOCTYPE'");
}

// The rest of a doctype, up to the '>' that is outside quotes and outside the
// internal subset in brackets.
const Event& PullReader::read_doctype(Position at) {
  unsigned char quote = 0;
  std::size_t depth = 0;
  begin_capture();
  const bool closed = take_while([&](unsigned char c) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      return false;
    }
    return true;
  });
  const std::string_view content = end_capture();
  if (!closed) {
    return error(ErrorKind::UnterminatedDoctype, at, "the input ends inside a doctype", true);
  }
  consume_one();  // '>'
  return emit(EventKind::Doctype, at, {}, content);
}

// `<?target ...?>`; the target `xml` makes it the XML declaration.
const Event& PullReader::read_processing_instruction(Position at) {
  consume_one();  // '?'
  begin_capture();
  take_while([](unsigned char c) { return has(c, kName); });
  const std::size_t target_len = static_cast<std::size_t>(cur_ - capture_) + scratch_.size();
  // The target's bytes cannot be part of the "?>" that ends it.
  const bool closed = take_through("?>");
  std::string_view all = end_capture();
  if (!closed) {
    return error(ErrorKind::UnterminatedProcessingInstruction, at,
                 "the input ends inside a processing instruction", true);
  }
  consume_one();  // '>'
  all.remove_suffix(1);
  if (target_len == 0) {
    return error(ErrorKind::MalformedProcessingInstruction, at,
                 "processing instruction without a target");
  }
  const std::string_view target = all.substr(0, target_len);
  const std::string_view content = all.substr(target_len);
  return emit(target == "xml" ? EventKind::Declaration : EventKind::ProcessingInstruction, at,
              target, content);
}

// ---------------------------------------------------------------------------
// Helpers

std::optional<char32_t> resolve_char_ref(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char ch : digits) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + d;
    if (value > 0x10FFFF) return std::nullopt;
  }
  // The characters XML allows.
  const bool allowed = value == 0x9 || value == 0xA || value == 0xD ||
                       (value >= 0x20 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFD) ||
                       (value >= 0x10000 && value <= 0x10FFFF);
  if (!allowed) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::string describe(Position position) {
  return std::to_string(position.line) + ":" + std::to_string(position.column);
}

std::string describe(const Event& event) {
  std::string what;
  switch (event.kind) {
    case EventKind::StartTag:
      what = "start tag <" + excerpt(event.name) + ">";
      break;
    case EventKind::EndTag:
      what = "end tag </" + excerpt(event.name) + ">";
      break;
    case EventKind::Text:
      what = "text \"" + excerpt(event.content) + "\"";
      break;
    case EventKind::CData:
      what = "CDATA section";
      break;
    case EventKind::Comment:
      what = "comment";
      break;
    case EventKind::Declaration:
      what = "XML declaration";
      break;
    case EventKind::ProcessingInstruction:
      what = "processing instruction <?" + excerpt(event.name) + "?>";
      break;
    case EventKind::Doctype:
      what = "doctype";
      break;
    case EventKind::Reference:
      what = "reference &" + excerpt(event.name) + ";";
      break;
    case EventKind::EndOfInput:
      what = "end of input";
      break;
    case EventKind::Error:
      what = "error: " + std::string(event.message);
      break;
  }
  return what + " at " + describe(event.position);
}

std::string describe(const Attribute& attribute) {
  std::string what;
  switch (attribute.error) {
    case AttributeError::None:
      what = "attribute " + excerpt(attribute.key) + "=\"" + excerpt(attribute.value) + "\"";
      break;
    case AttributeError::Malformed:
      what = "error: malformed attribute " + excerpt(attribute.key);
      break;
    case AttributeError::MissingValue:
      what = "error: attribute " + excerpt(attribute.key) + " without a value";
      break;
    case AttributeError::UnquotedValue:
      what = "error: unquoted value of attribute " + excerpt(attribute.key);
      break;
    case AttributeError::Repeated:
      what = "error: repeated attribute " + excerpt(attribute.key);
      break;
  }
  return what + " at " + describe(attribute.position);
}

}  // namespace wlgen::xml
