#include "tokenstream/token_stream.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "stop.h"
#include "tokenstream/unicode.h"

namespace wlgen::ts {

bool is_valid_ident(std::string_view name) {
  if (name.empty()) return false;
  if (name == "_") return true;
  // Nearly every name is ASCII: a letter or `_`, then letters, digits and `_`.
  auto ascii_start = [](unsigned char c) {
    return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  };
  auto ascii_continue = [&](unsigned char c) { return ascii_start(c) || (c >= '0' && c <= '9'); };
  bool ascii = ascii_start(static_cast<unsigned char>(name[0]));
  for (std::size_t k = 1; ascii && k < name.size(); ++k) {
    ascii = ascii_continue(static_cast<unsigned char>(name[k]));
  }
  if (ascii) return true;
  std::size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    std::size_t len;
    bool valid;
    const char32_t c = unicode::decode(name, i, len, valid);
    if (!valid) return false;
    if (first ? !(c == '_' || unicode::is_xid_start(c)) : !unicode::is_xid_continue(c)) {
      return false;
    }
    first = false;
    i += len;
  }
  return true;
}

namespace blocks {
namespace {

// Size classes: 256 bytes, then four a power of two (320, 384, 448, 512,
// 640, ...) up to 1 MiB; larger blocks come from the heap each time.
constexpr std::size_t kSmallest = 256;
constexpr int kLargestShift = 20;
constexpr int kClasses = (kLargestShift - 8) * 4 + 1;
// What one thread keeps, at most.
constexpr std::size_t kKept = std::size_t{1} << 20;

// The class of a block of `bytes`, and its size; -1 when it has none.
int class_of(std::size_t bytes, std::size_t& size) {
  if (bytes <= kSmallest) {
    size = kSmallest;
    return 0;
  }
  const std::size_t b = bytes - 1;
  const int k = 63 - __builtin_clzll(b);  // b is in [2^k, 2^(k+1)), k >= 8
  if (k >= kLargestShift) return -1;
  const std::size_t quarter = (b >> (k - 2)) & 3;
  size = (5 + quarter) << (k - 2);
  return (k - 8) * 4 + static_cast<int>(quarter) + 1;
}

struct Free {
  Free* next;
};

// This thread's blocks. Trivially destructible, so that it can be read at
// any time, even while the thread's other objects are being destroyed.
struct Kept {
  Free* head[kClasses];
  std::size_t bytes;
  bool releasing;  // the blocks are given back at the thread's exit
  bool gone;       // they have been: blocks freed now go back to the heap
};
thread_local Kept kept{};

void release(void* kept_blocks) {
  Kept& k = *static_cast<Kept*>(kept_blocks);
  k.gone = true;
  for (Free*& h : k.head) {
    while (h != nullptr) {
      Free* const next = h->next;
      ::operator delete(h);
      h = next;
    }
  }
}

// Whether this thread's blocks are given back at its exit, arranged on the
// first call. A thread key rather than a C++ thread-local object: setting
// one takes no memory, where registering an object's destructor can fail
// (and end the process) when memory runs out. The main thread keeps its
// blocks to the end of the process. Unlike a thread-local object's, the
// key's destructor does not keep the library loaded: a host must not unload
// it while a thread that used it lives (the compiler never unloads its
// procedural macros).
bool released_at_exit() {
  if (kept.releasing) return true;
  static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
    pthread_key_t k;
    if (pthread_key_create(&k, release) != 0) return std::nullopt;
    return k;
  }();
  kept.releasing = key && pthread_setspecific(*key, &kept) == 0;
  return kept.releasing;
}

}  // namespace

// Under the address sanitizer every block goes back to the heap, where a
// use after free is seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif

void* take(std::size_t bytes) {
  if (!kKeepBlocks) return ::operator new(bytes);
  std::size_t size;
  const int c = class_of(bytes, size);
  if (c < 0) return ::operator new(bytes);
  if (Free* const f = kept.head[c]) {
    kept.head[c] = f->next;
    kept.bytes -= size;
    return f;
  }
  return ::operator new(size);
}

void give(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (!kKeepBlocks) {
    ::operator delete(block);
    return;
  }
  std::size_t size;
  const int c = class_of(bytes, size);
  if (c < 0 || kept.gone || kept.bytes + size > kKept || !released_at_exit()) {
    ::operator delete(block);
    return;
  }
  Free* const f = static_cast<Free*>(block);
  f->next = kept.head[c];
  kept.head[c] = f;
  kept.bytes += size;
}

}  // namespace blocks

namespace {

// The arena of the innermost TextScope of this thread, if any. A plain
// pointer (to the scope's own), so that the thread has nothing of this to
// destroy at its exit.
thread_local const std::shared_ptr<TextArena>* scope_arena = nullptr;

}  // namespace

std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.view(); }

Text TextArena::store(std::string_view text) {
  if (text.size() > UINT32_MAX) throw std::length_error("token text too long");
  const std::uint32_t n = static_cast<std::uint32_t>(text.size());
  const std::size_t need = sizeof n + text.size();
  if (need > left_) {
    const std::size_t size = std::max(next_chunk_, need);
    if (next_chunk_ < (std::size_t{1} << 20)) next_chunk_ *= 2;
    chunks_.emplace_back(new char[size]);
    cur_ = chunks_.back().get();
    left_ = size;
  }
  std::memcpy(cur_, &n, sizeof n);
  std::memcpy(cur_ + sizeof n, text.data(), text.size());
  const Text stored(cur_ + sizeof n);
  cur_ += need;
  left_ -= need;
  return stored;
}

TextScope::TextScope()
    : arena_(std::make_shared<TextArena>(std::size_t{64} << 10)), saved_(scope_arena) {
  scope_arena = &arena_;
}

TextScope::~TextScope() { scope_arena = saved_; }

TextScope::Suspend::Suspend() : saved_(scope_arena) { scope_arena = nullptr; }

TextScope::Suspend::~Suspend() { scope_arena = saved_; }

bool TokenStream::Arenas::holds(const TextArena* arena) const {
  if (first_.get() == arena) return true;
  return std::any_of(rest_.begin(), rest_.end(), [&](const auto& a) { return a.get() == arena; });
}

void TokenStream::Arenas::add(const std::shared_ptr<TextArena>& arena) {
  if (holds(arena.get())) return;
  if (first_ == nullptr) {
    first_ = arena;
  } else {
    rest_.push_back(arena);
  }
}

void TokenStream::Arenas::add_all(const Arenas& other) {
  if (other.first_ != nullptr) add(other.first_);
  for (const auto& a : other.rest_) add(a);
}

Text TokenStream::store(std::string_view text) {
  if (text.empty()) return Text();
  if (scope_arena != nullptr) {
    arenas_.add(*scope_arena);
    return (*scope_arena)->store(text);
  }
  if (own_ == nullptr) {
    auto arena = std::make_shared<TextArena>();
    own_ = arena.get();
    arenas_.add(arena);
  }
  return own_->store(text);
}

void TokenStream::share_storage(const TokenStream& other) {
  if (&other == this) return;
  arenas_.add_all(other.arenas_);
}

void TokenStream::push_text(Token::Kind kind, std::string_view text) {
  Token t;
  t.kind = kind;
  t.text = store(text);
  tokens_.push_back(t);
}

void TokenStream::push(Token t) {
  if (t.kind == Token::Kind::Ident || t.kind == Token::Kind::Literal) t.text = store(t.text);
  tokens_.push_back(t);
}

TokenStream& TokenStream::ident(std::string_view name) {
  if (!is_valid_ident(name)) {
    throw Stop("\"" + unicode::utf8_lossy(name) + "\" is not a valid identifier");
  }
  push_text(Token::Kind::Ident, name);
  return *this;
}

TokenStream& TokenStream::ident_unchecked(std::string_view name) {
  push_text(Token::Kind::Ident, name);
  return *this;
}

TokenStream& TokenStream::punct(char c, Spacing spacing) {
  Token t;
  t.kind = Token::Kind::Punct;
  t.punct = c;
  t.spacing = spacing;
  tokens_.push_back(t);
  return *this;
}

TokenStream& TokenStream::op(std::string_view chars) {
  for (std::size_t i = 0; i < chars.size(); ++i) {
    punct(chars[i], i + 1 < chars.size() ? Spacing::Joint : Spacing::Alone);
  }
  return *this;
}

TokenStream& TokenStream::literal_text(std::string_view source) {
  push_text(Token::Kind::Literal, source);
  return *this;
}

TokenStream& TokenStream::open(Delimiter d) {
  Token t;
  t.kind = Token::Kind::Open;
  t.delim = d;
  tokens_.push_back(t);
  return *this;
}

TokenStream& TokenStream::close(Delimiter d) {
  Token t;
  t.kind = Token::Kind::Close;
  t.delim = d;
  tokens_.push_back(t);
  return *this;
}

TokenStream& TokenStream::group(Delimiter d, const TokenStream& inner) {
  open(d);
  append(inner);
  return close(d);
}

TokenStream& TokenStream::append(const TokenStream& other) {
  if (&other == this) {
    const Tokens copy = tokens_;
    tokens_.insert(tokens_.end(), copy.begin(), copy.end());
    return *this;
  }
  add_tokens(other.tokens_.data(), other.tokens_.data() + other.tokens_.size());
  share_storage(other);
  return *this;
}

TokenStream& TokenStream::append(TokenStream&& other) {
  if (&other == this) return append(static_cast<const TokenStream&>(other));
  if (tokens_.empty() && arenas_.empty()) {
    // Take over everything, the own arena included.
    *this = std::move(other);
    other.tokens_.clear();
    other.arenas_.clear();
    return *this;
  }
  add_tokens(other.tokens_.data(), other.tokens_.data() + other.tokens_.size());
  share_storage(other);
  other.tokens_.clear();
  return *this;
}

bool same_spacing(const TokenStream& a, const TokenStream& b) {
  if (!(a == b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.tokens()[i].spacing != b.tokens()[i].spacing) return false;
  }
  return true;
}

TokenStream ident(std::string_view name) {
  TokenStream s;
  s.ident(name);
  return s;
}

namespace {

TokenStream literal(std::string text) {
  TokenStream s;
  s.literal_text(text);
  return s;
}

// The escape that string and byte-string literals share for a byte: the
// quote, the backslash and the characters with a one-letter form. Nothing
// for any other byte.
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\0':
      return "\\0";
    default:
      return nullptr;
  }
}

void append_unicode_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

}  // namespace

namespace {

// Whether the eight bytes at `p` are all printable ASCII other than the
// quote and the backslash, which a string literal keeps as they are.
bool plain_ascii8(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto has_zero = [&](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
  return (w & kHigh) == 0 && !below_space && !has_zero(w ^ (kOnes * '"')) &&
         !has_zero(w ^ (kOnes * '\\')) && !has_zero(w ^ (kOnes * 0x7f));
}

// Whether a string literal spells `c` as an escape rather than as itself:
// characters a reader cannot see or the compiler refuses in literals (the
// bidirectional controls), and a combining mark that would join the opening
// quote or an escape before it.
bool escaped_in_literal(char32_t c, bool after_escape) {
  return !unicode::is_printable(c) || (after_escape && unicode::is_grapheme_extend(c));
}

}  // namespace

TokenStream string_lit(std::string_view value) {
  std::string lossy;
  if (!unicode::is_valid_utf8(value)) lossy = unicode::utf8_lossy(value);
  const std::string_view text = lossy.empty() ? value : std::string_view(lossy);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  bool after_escape = true;  // the opening quote counts as one
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // Printable ASCII but the quote and the backslash stands as itself.
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      std::size_t run = i + 1;
      while (run + 8 <= text.size() && plain_ascii8(text.data() + run)) run += 8;
      while (run < text.size()) {
        const unsigned char r = static_cast<unsigned char>(text[run]);
        if (r < 0x20 || r >= 0x7f || r == '"' || r == '\\') break;
        ++run;
      }
      out.append(text.data() + i, run - i);
      after_escape = false;
      i = run;
      continue;
    }
    if (const char* escape = short_escape(b)) {
      out += escape;
      after_escape = true;
      ++i;
      continue;
    }
    std::size_t len;
    bool valid;
    const char32_t c = unicode::decode(text, i, len, valid);
    after_escape = escaped_in_literal(c, after_escape);
    if (after_escape) {
      append_unicode_escape(out, c);
    } else {
      out.append(text.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
  return literal(std::move(out));
}

TokenStream raw_string_lit(std::string_view value) {
  // A raw string cannot hold a carriage return, nor invalid UTF-8, and it has
  // no escapes for what a literal must not show as itself.
  if (!unicode::is_valid_utf8(value)) return string_lit(value);
  bool after_escape = true;
  for (std::size_t i = 0; i < value.size();) {
    std::size_t len;
    bool valid;
    const char32_t c = unicode::decode(value, i, len, valid);
    if (c != '\n' && escaped_in_literal(c, after_escape)) return string_lit(value);
    after_escape = c == '\n';
    i += len;
  }
  // Enough hashes that no `"###` inside the value closes the literal.
  std::size_t hashes = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '"') continue;
    std::size_t run = 0;
    while (i + 1 + run < value.size() && value[i + 1 + run] == '#') ++run;
    hashes = std::max(hashes, run + 1);
  }
  std::string out = "r";
  out.append(hashes, '#');
  out.push_back('"');
  out.append(value);
  out.push_back('"');
  out.append(hashes, '#');
  return literal(std::move(out));
}

TokenStream byte_string_lit(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 3);
  out += "b\"";
  for (unsigned char c : bytes) {
    if (const char* escape = short_escape(c)) {
      out += escape;
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return literal(std::move(out));
}

TokenStream int_lit(std::uint64_t value) { return literal(std::to_string(value)); }

TokenStream int_lit(std::uint64_t value, std::string_view suffix) {
  std::string text = std::to_string(value);
  text.append(suffix);
  return literal(std::move(text));
}

TokenStream signed_int_lit(std::int64_t value) {
  if (value >= 0) return int_lit(static_cast<std::uint64_t>(value));
  TokenStream s;
  s.punct('-');
  // Negating through unsigned arithmetic keeps INT64_MIN well-defined.
  s.literal_text(std::to_string(0 - static_cast<std::uint64_t>(value)));
  return s;
}

TokenStream float_lit(double value) {
  if (!std::isfinite(value) || value < 0) {
    throw std::logic_error("float_lit takes a finite, non-negative value");
  }
  if (value == std::floor(value) && value < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f.", value);
    return literal(buf);
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  std::string text = buf;
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return literal(std::move(text));
}

TokenStream separated(const std::vector<TokenStream>& items, char sep, bool trailing) {
  TokenStream out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.append(items[i]);
    if (trailing || i + 1 < items.size()) out.punct(sep);
  }
  return out;
}

}  // namespace wlgen::ts
