// Token streams of Rust source: identifiers, punctuation with joint/alone
// spacing, literals (kept as their source text) and delimited groups.
//
// A stream is stored flat: a group is an Open token, its contents and the
// matching Close token. Appending streams is therefore plain concatenation
// and rendering is one linear pass.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace wlgen::ts {

enum class Delimiter : std::uint8_t { Parenthesis, Brace, Bracket, None };
enum class Spacing : std::uint8_t { Alone, Joint };

class TextArena;

// The text of an identifier or literal: a pointer to bytes kept by a
// TextArena that the owning stream holds, preceded by their length. Small
// and trivially copyable, so that moving tokens between streams is a plain
// copy of 16-byte records.
class Text {
 public:
  Text() = default;

  std::string_view view() const {
    if (data_ == nullptr) return {};
    std::uint32_t n;
    __builtin_memcpy(&n, data_ - sizeof n, sizeof n);
    return {data_, n};
  }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  const char* data() const { return data_ == nullptr ? "" : data_; }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  char front() const { return view().front(); }
  char back() const { return view().back(); }
  std::size_t find_first_not_of(std::string_view chars, std::size_t pos = 0) const {
    return view().find_first_not_of(chars, pos);
  }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, const char* b) { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }

 private:
  friend class TextArena;
  explicit Text(const char* data) : data_(data) {}
  const char* data_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Text& text);

struct Token {
  enum class Kind : std::uint8_t { Ident, Punct, Literal, Open, Close };

  Kind kind = Kind::Punct;
  Delimiter delim = Delimiter::None;  // Open and Close
  Spacing spacing = Spacing::Alone;   // Punct
  char punct = 0;                     // Punct
  Text text;                          // Ident name, Literal source text

  // Spacing is not compared: `Vec<Vec<u8>>` written in one piece and the same
  // tokens assembled from two templates are the same token sequence. Use
  // same_spacing() where the joint/alone flags matter.
  bool operator==(const Token& o) const {
    return kind == o.kind && delim == o.delim && punct == o.punct && text == o.text;
  }
};

// Memory for token vectors. A generator makes and drops a great many
// short-lived streams; their blocks, once freed, are kept by the thread
// that freed them (a megabyte at most) for the next stream of about
// that size, instead of going back to the heap.
namespace blocks {
void* take(std::size_t bytes);
void give(void* block, std::size_t bytes) noexcept;
}  // namespace blocks

template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(blocks::take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { blocks::give(p, n * sizeof(T)); }
  friend bool operator==(const BlockAllocator&, const BlockAllocator&) { return true; }
};

using Tokens = std::vector<Token, BlockAllocator<Token>>;

// Append-only storage for token texts, in chunks that never move. A stream
// keeps every arena its tokens point into alive (shared ownership), so
// tokens may be copied between streams freely.
class TextArena {
 public:
  explicit TextArena(std::size_t first_chunk = 256) : next_chunk_(first_chunk) {}
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  Text store(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_chunk_;
};

// While one is alive, the streams of this thread store their texts in one
// arena of the scope (instead of one arena per stream): generators open one
// per call. Streams made inside keep the arena alive after the scope ends.
class TextScope {
 public:
  TextScope();
  ~TextScope();
  TextScope(const TextScope&) = delete;
  TextScope& operator=(const TextScope&) = delete;

  // Stops using the scope's arena for a while (for text that outlives the
  // call, such as a cached template's).
  struct Suspend {
    Suspend();
    ~Suspend();
    Suspend(const Suspend&) = delete;
    Suspend& operator=(const Suspend&) = delete;

   private:
    const std::shared_ptr<TextArena>* saved_;
  };

 private:
  std::shared_ptr<TextArena> arena_;
  const std::shared_ptr<TextArena>* saved_;  // the scope around this one's
};

class TokenStream {
 public:
  TokenStream() = default;
  TokenStream(const TokenStream& o) : tokens_(o.tokens_), arenas_(o.arenas_) {}
  TokenStream(TokenStream&& o) noexcept
      : tokens_(std::move(o.tokens_)), arenas_(std::move(o.arenas_)), own_(o.own_) {
    o.own_ = nullptr;
  }
  TokenStream& operator=(const TokenStream& o) {
    if (this != &o) {
      tokens_ = o.tokens_;
      arenas_ = o.arenas_;
      own_ = nullptr;
    }
    return *this;
  }
  TokenStream& operator=(TokenStream&& o) noexcept {
    tokens_ = std::move(o.tokens_);
    arenas_ = std::move(o.arenas_);
    own_ = o.own_;
    o.own_ = nullptr;
    return *this;
  }

  bool empty() const { return tokens_.empty(); }
  std::size_t size() const { return tokens_.size(); }
  const Tokens& tokens() const { return tokens_; }
  bool operator==(const TokenStream& o) const { return tokens_ == o.tokens_; }

  // An identifier. Stops the call with `"<name>" is not a valid identifier`
  // unless the name is `_` or XID_Start followed by XID_Continue characters.
  TokenStream& ident(std::string_view name);
  // For the lexer, which has already checked the characters (and accepts raw
  // identifiers such as `r#type`).
  TokenStream& ident_unchecked(std::string_view name);
  // One punctuation character.
  TokenStream& punct(char c, Spacing spacing = Spacing::Alone);
  // A multi-character operator such as "::" or "->": every character but the
  // last is joint.
  TokenStream& op(std::string_view chars);
  // A literal given by its source text, which must lex as one literal.
  TokenStream& literal_text(std::string_view source);
  TokenStream& open(Delimiter d);
  TokenStream& close(Delimiter d);
  // A whole group around the given contents.
  TokenStream& group(Delimiter d, const TokenStream& inner);

  TokenStream& append(const TokenStream& other);
  TokenStream& append(TokenStream&& other);
  TokenStream& operator+=(const TokenStream& other) { return append(other); }
  TokenStream& operator+=(TokenStream&& other) { return append(std::move(other)); }

  // A token from another stream or made by hand; its text is copied into
  // this stream's storage.
  void push(Token t);
  void reserve(std::size_t n) { tokens_.reserve(n); }

  // Tokens whose texts live as long as the process (a cached template's),
  // appended without taking over any storage.
  void append_static(const Token* begin, const Token* end) { add_tokens(begin, end); }
  // Keeps the storage of `other`'s texts alive as long as this stream.
  void share_storage(const TokenStream& other);

 private:
  Text store(std::string_view text);
  void push_text(Token::Kind kind, std::string_view text);
  // Many appends are of one token, for which the general insertion costs
  // more than the copying.
  void add_tokens(const Token* begin, const Token* end) {
    if (end - begin == 1) {
      tokens_.push_back(*begin);
    } else {
      tokens_.insert(tokens_.end(), begin, end);
    }
  }

  // The arenas a stream's texts point into. Nearly every stream has one (the
  // call's), which is kept without a heap block of its own.
  class Arenas {
   public:
    bool empty() const { return first_ == nullptr; }
    bool holds(const TextArena* arena) const;
    void add(const std::shared_ptr<TextArena>& arena);
    void add_all(const Arenas& other);
    void clear() {
      first_.reset();
      rest_.clear();
    }

   private:
    std::shared_ptr<TextArena> first_;
    std::vector<std::shared_ptr<TextArena>> rest_;
  };

  Tokens tokens_;
  Arenas arenas_;
  // The arena this stream made for itself (outside a TextScope), which only
  // it writes into.
  TextArena* own_ = nullptr;
};

// Single-token streams, for interpolation into templates.
TokenStream ident(std::string_view name);
TokenStream string_lit(std::string_view value);                     // "..." with escapes
TokenStream raw_string_lit(std::string_view value);                 // r"..." / r#"..."#
TokenStream byte_string_lit(std::string_view bytes);                // b"..." with escapes
TokenStream int_lit(std::uint64_t value);                           // 42
TokenStream int_lit(std::uint64_t value, std::string_view suffix);  // 42u32
TokenStream signed_int_lit(std::int64_t value);                     // -1 is the two tokens `- 1`
TokenStream float_lit(double value);                                // 256. / 0.5

// Items separated by one punctuation character; with `trailing` the last
// item is followed by it too.
TokenStream separated(const std::vector<TokenStream>& items, char sep = ',', bool trailing = false);

// Equality including the joint/alone flag of every punctuation token.
bool same_spacing(const TokenStream& a, const TokenStream& b);

// Whether `name` can be an identifier (see TokenStream::ident).
bool is_valid_ident(std::string_view name);

// Lexes Rust source text into tokens. Comments are dropped and doc comments
// become their attributes (`/// x` is `#[doc = " x"]`); `'a` becomes a
// joint `'` followed by the identifier. Stops the call on text that does not
// lex (an unterminated literal, an unbalanced delimiter, a stray character).
TokenStream parse(std::string_view source);

// Renders a stream as Rust source that lexes back to exactly the same tokens.
// Output is lightly laid out (line breaks after `;`, `{`, `}` and attributes)
// so that generated files stay readable.
std::string render(const TokenStream& stream);
void render_into(const TokenStream& stream, std::string& out);

// Makes one piece of a generator's output (one per interface): the pieces
// in order are the whole output. The makers of one output are independent
// of each other and may run in any order, on any thread.
using PieceMaker = std::function<TokenStream()>;

// What the rendering of the tokens after a point depends on of those before
// it. Copies share one immutable record.
class RenderState {
 public:
  RenderState();  // the start of a stream
  bool operator==(const RenderState& o) const;

  struct Record;

 private:
  friend RenderState render_piece(const TokenStream&, const RenderState&, std::string&);
  std::shared_ptr<const Record> record_;
};

// Renders a piece of a stream, split off between two items (no group open),
// that follows tokens which left `state`: appends to `out` the text render()
// makes of the piece within the whole stream, and returns the state after
// it. Pieces that start from the same state render the same wherever they
// are, so that pieces can be rendered ahead on other threads.
RenderState render_piece(const TokenStream& piece, const RenderState& state, std::string& out);

// One line with single spaces; used for diagnostics.
std::string render_compact(const TokenStream& stream);

}  // namespace wlgen::ts
