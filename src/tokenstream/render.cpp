// Renders token streams as Rust source text. The hard rule is that the text
// lexes back to the same tokens with the same spacing: joint punctuation is
// glued to what follows, and nothing else is glued where it could merge with
// its neighbour. On top of that a small layout pass breaks lines after `;`,
// `,`, braces and attributes at block level, keeps short brace groups on one
// line and leaves out spaces where Rust code usually has none, so that
// generated files can be read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "tokenstream/token_stream.h"

namespace wlgen::ts {
namespace {

using Kind = Token::Kind;

char open_char(Delimiter d) {
  switch (d) {
    case Delimiter::Parenthesis:
      return '(';
    case Delimiter::Brace:
      return '{';
    case Delimiter::Bracket:
      return '[';
    case Delimiter::None:
      break;
  }
  return 0;
}

char close_char(Delimiter d) {
  switch (d) {
    case Delimiter::Parenthesis:
      return ')';
    case Delimiter::Brace:
      return '}';
    case Delimiter::Bracket:
      return ']';
    case Delimiter::None:
      break;
  }
  return 0;
}

// The spacing rules read a token's kind, delimiter, punctuation and text
// only, so they are written for any token-like type: Token when rendering,
// and Shape when the table of pairs below is worked out at compile time.
struct Shape {
  Kind kind = Kind::Punct;
  Delimiter delim = Delimiter::None;
  Spacing spacing = Spacing::Alone;
  char punct = 0;
  std::string_view text;
};

template <class T>
constexpr bool is_punct(const T* t, char c) {
  return t != nullptr && t->kind == Kind::Punct && t->punct == c;
}
template <class T>
constexpr bool is_alone(const T* t, char c) {
  return is_punct(t, c) && t->spacing == Spacing::Alone;
}
template <class T>
constexpr bool is_kind(const T* t, Kind k) {
  return t != nullptr && t->kind == k;
}
template <class T>
constexpr bool is_open(const T* t, Delimiter d) {
  return is_kind(t, Kind::Open) && t->delim == d;
}
template <class T>
constexpr bool is_close(const T* t, Delimiter d) {
  return is_kind(t, Kind::Close) && t->delim == d;
}
template <class T>
constexpr bool is_ident(const T* t) {
  return is_kind(t, Kind::Ident);
}

// Joint punctuation is rendered glued to what follows, except where gluing
// would start a comment.
template <class T>
constexpr bool glue_joint(const T& prev, const T& next) {
  if (prev.kind != Kind::Punct || prev.spacing != Spacing::Joint) return false;
  if (prev.punct == '/' && (is_punct(&next, '/') || is_punct(&next, '*'))) return false;
  return true;
}

// Pairs rendered without a space between them. None of them can merge when
// lexed again: an alone punctuation character is never glued to another one,
// and a literal is never glued to what follows it.
template <class T>
constexpr bool tight(const T* before, const T& prev, const T& next) {
  const T* p = &prev;
  const T* n = &next;
  if (is_kind(p, Kind::Punct) && is_kind(n, Kind::Punct)) return false;
  if (is_kind(p, Kind::Open) && p->delim != Delimiter::Brace) return true;
  if (is_kind(n, Kind::Close) && n->delim != Delimiter::Brace) return true;
  if (is_punct(n, ',') || is_punct(n, ';')) return true;
  if (is_punct(p, '#') && is_open(n, Delimiter::Bracket)) return true;
  // `f(x)`, `a[i]`, `vec![..]`, `x?`
  if ((is_ident(p) || is_kind(p, Kind::Close)) &&
      (is_open(n, Delimiter::Parenthesis) || is_open(n, Delimiter::Bracket))) {
    return !is_ident(p) || (p->text != "in" && p->text != "as" && p->text != "return" &&
                            p->text != "let" && p->text != "if" && p->text != "match");
  }
  if ((is_ident(p) || is_kind(p, Kind::Close)) && is_punct(n, '?')) return true;
  // macro bang and unary not: `f!(..)`, `!x`
  if (is_ident(p) && is_alone(n, '!')) return false;
  if (is_alone(p, '!') && is_kind(n, Kind::Open)) return true;
  if (is_alone(p, '!') && is_ident(n)) {
    return !is_ident(before) || before->text == "if" || before->text == "return";
  }
  // `a.b`, `x.0`, `f().g`; a literal before `.` keeps its space (`0. x` is a float).
  if (is_alone(n, '.') && (is_ident(p) || is_kind(p, Kind::Close))) return true;
  if (is_alone(p, '.') && (is_ident(n) || is_kind(n, Kind::Literal))) return true;
  // `&x`, `&(a, b)`, `&mut`
  if (is_alone(p, '&') && (is_ident(n) || is_kind(n, Kind::Open))) {
    return before == nullptr ||
           !(is_ident(before) || is_kind(before, Kind::Close) || is_kind(before, Kind::Literal));
  }
  // `*self`, `*const` after an operator or keyword (a dereference, not a product)
  if (is_alone(p, '*') && is_ident(n)) {
    return before == nullptr || is_kind(before, Kind::Punct) || is_kind(before, Kind::Open) ||
           (is_ident(before) && (before->text == "as" || before->text == "match"));
  }
  // `x: u32`, `a::b`, and the second colon of `::` before a name
  if ((is_ident(p) || is_kind(p, Kind::Close)) && is_punct(n, ':')) return true;
  if (is_alone(p, ':') && is_punct(before, ':') && before->spacing == Spacing::Joint &&
      (is_ident(n) || is_open(n, Delimiter::Brace))) {
    return true;
  }
  // generics: `Vec<u8>`, `Option<&T>`, `fn f<'a>(..)`
  if ((is_ident(p) || is_kind(p, Kind::Close)) && (is_punct(n, '<') || is_punct(n, '>'))) {
    return true;
  }
  if (is_alone(p, '<') && (is_ident(n) || is_kind(n, Kind::Open))) return true;
  if (is_alone(p, '>') && is_open(n, Delimiter::Parenthesis)) return true;
  if (is_open(p, Delimiter::Brace) && is_close(n, Delimiter::Brace)) return true;
  return false;
}

// Whether the brace group opening at `i` is short and flat enough to stay on
// one line: no statements, no nested braces, few tokens.
bool short_brace_group(const Tokens& toks, std::size_t i) {
  constexpr std::size_t kMaxTokens = 16;
  int depth = 0;
  for (std::size_t k = i; k < toks.size() && k <= i + kMaxTokens + 1; ++k) {
    const Token& t = toks[k];
    if (t.kind == Kind::Open) {
      if (t.delim == Delimiter::Brace && k != i) return false;
      ++depth;
    } else if (t.kind == Kind::Close) {
      if (--depth == 0) return true;
    } else if (t.kind == Kind::Punct && t.punct == ';') {
      return false;
    } else if (t.kind == Kind::Punct && t.punct == '#') {
      return false;  // attributes inside: one item a line
    }
  }
  return false;
}

enum class Group : std::uint8_t { Inline, Block, Wrapper };

// What the layout rules look at in a token apart from its text: the kind,
// the delimiter, and the punctuation character and its spacing. Each token
// is classified once as it is rendered, and the spacing between two
// neighbours comes from a table over their classes instead of a chain of
// comparisons. Identifiers are one class: the few pairs where the rules
// name keywords look at the text.
enum Cls : std::uint8_t {
  kIdent,
  kLiteral,
  kOpenParen,  // in the order of Delimiter
  kOpenBrace,
  kOpenBracket,
  kCloseParen,
  kCloseBrace,
  kCloseBracket,
  kFirstPunct,  // two classes for each of kPunctChars: alone, then joint
};

// The punctuation characters the rules tell apart; every other one behaves
// like the first.
constexpr char kPunctChars[] = {'+', ',', ';', '#', '?', '!', '.', '&',
                                '*', ':', '<', '>', '=', '/', '-'};
constexpr int kPunctKinds = sizeof kPunctChars;
constexpr int kClasses = kFirstPunct + 2 * kPunctKinds;
// The class of a missing neighbour (the start of the stream).
constexpr int kNoToken = kClasses;
static_assert(kNoToken < 64, "one bit per class in a mask");

struct PunctIndex {
  std::uint8_t of[256] = {};
  constexpr PunctIndex() {
    for (int k = 1; k < kPunctKinds; ++k) of[static_cast<unsigned char>(kPunctChars[k])] = k;
  }
};
constexpr PunctIndex kPunctIndex;

constexpr std::uint8_t punct_class(char c, bool joint) {
  return static_cast<std::uint8_t>(kFirstPunct + 2 * kPunctIndex.of[static_cast<unsigned char>(c)] +
                                   (joint ? 1 : 0));
}
constexpr bool class_is_open(std::uint8_t c) { return c >= kOpenParen && c <= kOpenBracket; }
constexpr bool class_is_close(std::uint8_t c) { return c >= kCloseParen && c <= kCloseBracket; }
// Punctuation `ch` of either spacing.
constexpr bool class_is_punct(std::uint8_t c, char ch) {
  return c >= kFirstPunct && c < kClasses &&
         (c - kFirstPunct) / 2 == kPunctIndex.of[static_cast<unsigned char>(ch)];
}

// The class of a token that is rendered (not a None delimiter).
std::uint8_t class_of(const Token& t) {
  switch (t.kind) {
    case Kind::Ident:
      return kIdent;
    case Kind::Literal:
      return kLiteral;
    case Kind::Punct:
      return punct_class(t.punct, t.spacing == Spacing::Joint);
    case Kind::Open:
      return static_cast<std::uint8_t>(kOpenParen + static_cast<int>(t.delim));
    case Kind::Close:
      break;
  }
  return static_cast<std::uint8_t>(kCloseParen + static_cast<int>(t.delim));
}

// The keywords after which a group is not a call or an index: `in (..)`.
constexpr bool call_keyword(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "in" || s == "as" || s == "if";
    case 3:
      return s == "let";
    case 5:
      return s == "match";
    case 6:
      return s == "return";
    default:
      return false;
  }
}

// What goes between two neighbours when no line break does.
enum Pair : std::uint8_t {
  kGlue,   // joint punctuation glued to what follows, before any layout
  kTight,  // no space
  kSpace,
  kCall,      // an identifier and `(` or `[`: no space unless a call_keyword
  kSlow,      // depends on the texts or the token after: the rules themselves
  kByBefore,  // and up: depends on the class before, by_before[rule - kByBefore]
};

// The spacing rules above, evaluated for every pair of classes on tokens
// that stand for them, at compile time. Where the answer differs between
// identifiers (keywords), the pair is left to kCall or kSlow.
struct PairRules {
  static constexpr int kMaxByBefore = 64;
  std::uint8_t pair[kClasses][kClasses] = {};
  // Bit b: no space when the token before the pair has class b.
  std::uint64_t by_before[kMaxByBefore] = {};
  int by_before_count = 0;

  constexpr PairRules() {
    // Every identifier the rules name, and one they do not (first).
    constexpr std::string_view kIdents[] = {"x",   "in", "as",    "return",
                                            "let", "if", "match", "else"};
    constexpr int kIdentCount = sizeof kIdents / sizeof kIdents[0];
    Shape rep[kClasses + 1];  // the last: a stand-in for no token
    rep[kIdent] = Shape{Kind::Ident, Delimiter::None, Spacing::Alone, 0, kIdents[0]};
    rep[kLiteral] = Shape{Kind::Literal, Delimiter::None, Spacing::Alone, 0, "0"};
    for (int d = 0; d < 3; ++d) {
      rep[kOpenParen + d] = Shape{Kind::Open, static_cast<Delimiter>(d), Spacing::Alone, 0, {}};
      rep[kCloseParen + d] = Shape{Kind::Close, static_cast<Delimiter>(d), Spacing::Alone, 0, {}};
    }
    for (int k = 0; k < kPunctKinds; ++k) {
      for (const bool joint : {false, true}) {
        rep[punct_class(kPunctChars[k], joint)] = Shape{Kind::Punct,
                                                        Delimiter::None,
                                                        joint ? Spacing::Joint : Spacing::Alone,
                                                        kPunctChars[k],
                                                        {}};
      }
    }
    // The tokens class c stands for: rep[c], or for identifiers every one
    // the rules name.
    auto count = [&](int c) { return c == kIdent ? kIdentCount : 1; };
    auto member = [&](int c, int m) {
      Shape t = rep[c];
      if (c == kIdent) t.text = kIdents[m];
      return t;
    };
    for (int p = 0; p < kClasses; ++p) {
      for (int n = 0; n < kClasses; ++n) {
        const Shape& prev = rep[p];
        const Shape& next = rep[n];
        std::uint8_t& rule = pair[p][n];
        if (glue_joint(prev, next)) {
          rule = kGlue;
          continue;
        }
        if ((is_ident(&prev) && is_alone(&next, '!')) ||
            (is_kind(&prev, Kind::Literal) && is_alone(&next, '.'))) {
          rule = kSlow;
          continue;
        }
        // Bit b: tight after class b; and whether every member of the
        // classes agrees, or (for kCall) agrees with call_keyword.
        std::uint64_t mask = 0;
        bool uniform = true, call = p == kIdent && (n == kOpenParen || n == kOpenBracket);
        for (int b = 0; b <= kNoToken; ++b) {
          const bool first = tight(b == kNoToken ? nullptr : &rep[b], prev, next);
          if (first) mask |= std::uint64_t{1} << b;
          // Classes of one token each agree with their representatives.
          if (b != kIdent && p != kIdent && n != kIdent) continue;
          for (int bi = 0; bi < count(b); ++bi) {
            const Shape bm = member(b, bi);
            for (int pi = 0; pi < count(p); ++pi) {
              const Shape pm = member(p, pi);
              for (int ni = 0; ni < count(n); ++ni) {
                const bool r = tight(b == kNoToken ? nullptr : &bm, pm, member(n, ni));
                if (r != first) uniform = false;
                if (r != !call_keyword(pm.text)) call = false;
              }
            }
          }
        }
        const std::uint64_t all = (std::uint64_t{1} << (kNoToken + 1)) - 1;
        if (call) {
          rule = kCall;
        } else if (!uniform) {
          rule = kSlow;
        } else if (mask == all) {
          rule = kTight;
        } else if (mask == 0) {
          rule = kSpace;
        } else {
          int m = 0;
          while (m < by_before_count && by_before[m] != mask) ++m;
          if (m == by_before_count) {
            if (m == kMaxByBefore) throw "more rules that depend on the token before than room";
            by_before[by_before_count++] = mask;
          }
          rule = static_cast<std::uint8_t>(kByBefore + m);
        }
      }
    }
  }
};

constexpr PairRules kPairRules;

}  // namespace

struct RenderState::Record {
  bool has_prev = false, has_before = false;
  Token prev, before;
  TokenStream keep;  // the storage of their texts
  int depth = 0, inline_depth = 0, angle_depth = 0;
  std::vector<Group> groups;
  bool prev_was_block_close = false, break_after = false, attribute = false,
       last_close_was_block = false;

  bool operator==(const Record& o) const {
    auto same = [](const Token& a, const Token& b) { return a == b && a.spacing == b.spacing; };
    return has_prev == o.has_prev && has_before == o.has_before &&
           (!has_prev || same(prev, o.prev)) && (!has_before || same(before, o.before)) &&
           depth == o.depth && inline_depth == o.inline_depth && angle_depth == o.angle_depth &&
           groups == o.groups && prev_was_block_close == o.prev_was_block_close &&
           break_after == o.break_after && attribute == o.attribute &&
           last_close_was_block == o.last_close_was_block;
  }
};

namespace {

// kLayout: the layout pass on top of the spacing rules (off for one-line
// diagnostics).
template <bool kLayout>
class Renderer {
 public:
  explicit Renderer(std::string& out) : out_(&out), p_(out.data() + out.size()), end_(p_) {}
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  // The output ends where the text written so far does.
  ~Renderer() { out_->resize(static_cast<std::size_t>(p_ - out_->data())); }

  void run(const Tokens& toks) {
    feed(toks);
    finish();
  }

  // Continues from a state; `r` must outlive the rendering.
  void restore(const RenderState::Record& r) {
    prev_ = r.has_prev ? &r.prev : nullptr;
    before_ = r.has_before ? &r.before : nullptr;
    prev_class_ = prev_ != nullptr ? class_of(*prev_) : kNoToken;
    before_class_ = before_ != nullptr ? class_of(*before_) : kNoToken;
    set_depth(r.depth);
    inline_depth_ = r.inline_depth;
    angle_depth_ = r.angle_depth;
    groups_ = r.groups;
    prev_was_block_close_ = r.prev_was_block_close;
    break_after_ = r.break_after;
    attribute_ = r.attribute;
    last_close_was_block_ = r.last_close_was_block;
  }

  void save(RenderState::Record& r) const {
    r.has_prev = prev_ != nullptr;
    if (prev_ != nullptr) r.prev = *prev_;
    r.has_before = before_ != nullptr;
    if (before_ != nullptr) r.before = *before_;
    r.depth = depth_;
    r.inline_depth = inline_depth_;
    r.angle_depth = angle_depth_;
    r.groups = groups_;
    r.prev_was_block_close = prev_was_block_close_;
    r.break_after = break_after_;
    r.attribute = attribute_;
    r.last_close_was_block = last_close_was_block_;
  }

  // Renders tokens that follow those fed before; `prev_` and `before_` may
  // point into earlier pieces, which the caller keeps alive. Look-ahead sees
  // only these tokens.
  //
  // The write position is a local that the helpers take and return: stores
  // through a char pointer may alias anything, so a member would be loaded
  // again after every byte written.
  void feed(const Tokens& toks) {
    toks_ = &toks;
    scanned_ = false;
    char* p = p_;
    for (std::size_t i = 0; i < toks.size(); ++i) {
      const Token& t = toks[i];
      std::uint8_t cls;
      switch (t.kind) {
        case Kind::Ident:
        case Kind::Literal: {
          const std::string_view text = t.text.view();
          cls = t.kind == Kind::Ident ? kIdent : kLiteral;
          p = make_room(p, text.size());
          if (prev_ != nullptr) p = separate(p, cls, t, i);
          std::memcpy(p, text.data(), text.size());
          p += text.size();
          break;
        }
        case Kind::Punct:
          cls = punct_class(t.punct, t.spacing == Spacing::Joint);
          p = make_room(p, 1);
          if (prev_ != nullptr) p = separate(p, cls, t, i);
          *p++ = t.punct;
          punct_layout(t.punct, i);
          break;
        case Kind::Open:
          if (t.delim == Delimiter::None) continue;
          cls = static_cast<std::uint8_t>(kOpenParen + static_cast<int>(t.delim));
          p = make_room(p, 1);
          if (prev_ != nullptr) p = separate(p, cls, t, i);
          *p++ = open_char(t.delim);
          open_group(cls, i);
          break;
        case Kind::Close:
        default:
          if (t.delim == Delimiter::None) continue;
          cls = static_cast<std::uint8_t>(kCloseParen + static_cast<int>(t.delim));
          p = make_room(p, 1);
          if (prev_ != nullptr) p = separate(p, cls, t, i);
          *p++ = close_char(t.delim);
          close_group(cls);
          break;
      }
      before_ = prev_;
      before_class_ = prev_class_;
      prev_ = &t;
      prev_class_ = cls;
    }
    p_ = p;
  }

  void finish() {
    if (layout_ && p_ != out_->data() && p_[-1] != '\n') {
      p_ = make_room(p_, 1);
      *p_++ = '\n';
    }
  }

 private:
  bool block_level() const { return inline_depth_ == 0; }

  void set_depth(int depth) {
    depth_ = depth;
    margin_ = static_cast<std::size_t>(depth > 0 ? depth : 0) * 4 + 8;
  }

  // Makes room at `p` for a token of `n` bytes and what may go before it (a
  // line break and its indent) or after it (a space written ahead).
  [[gnu::always_inline]] char* make_room(char* p, std::size_t n) {
    n += margin_;
    if (static_cast<std::size_t>(end_ - p) >= n) return p;
    return grow(p, n);
  }

  // The string grows ahead of the writing by a slice at a time, so that the
  // zeros resize() writes are still in the cache when the text overwrites
  // them; a slice about as long as what is there, so that a short text in a
  // string kept for reuse is not preceded by many more zeros than it has
  // bytes. Rare, and kept out of the loop that calls make_room() per token.
  [[gnu::noinline]] char* grow(char* p, std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p - out_->data());
    const std::size_t slice = std::clamp<std::size_t>(used, 4 * 1024, 64 * 1024);
    // p_ lags behind p while feeding; it must stay valid if a later
    // allocation throws and the destructor cuts the string back to it.
    const std::size_t kept = static_cast<std::size_t>(p_ - out_->data());
    const std::size_t cap = out_->capacity();
    std::size_t want = used + n + slice;
    if (used + n <= cap) {
      if (want > cap) want = cap;
    } else if (want < 2 * cap) {
      out_->reserve(2 * cap);
    }
    out_->resize(want);
    p_ = out_->data() + kept;
    end_ = out_->data() + out_->size();
    return out_->data() + used;
  }

  static char* newline(char* p, int depth) {
    *p++ = '\n';
    for (int d = 0; d < depth; ++d) {
      std::memcpy(p, "    ", 4);
      p += 4;
    }
    return p;
  }

  [[gnu::always_inline]] char* separate(char* p, std::uint8_t cls, const Token& next,
                                        std::size_t i) {
    const std::uint8_t rule = kPairRules.pair[prev_class_][cls];
    if (rule == kGlue) return p;
    if (!layout_) {
      *p++ = ' ';
      return p;
    }
    const bool brace_close =
        class_is_close(cls) && !groups_.empty() && groups_.back() == Group::Block;
    if (brace_close && class_is_open(prev_class_)) {
      break_after_ = false;  // `{}`
      return p;
    }
    if (break_after_ || brace_close) {
      break_after_ = false;
      // What continues the line after a block: `},`, `};`, `} else`, `} =>`.
      const bool keep_on_line =
          !brace_close && class_is_close(prev_class_) &&
          (last_close_was_block_ || prev_class_ == kCloseBrace) &&
          (class_is_punct(cls, ',') || class_is_punct(cls, ';') || class_is_punct(cls, '=') ||
           class_is_close(cls) || class_is_punct(cls, '.') || class_is_punct(cls, '?') ||
           (cls == kIdent && next.text == "else"));
      if (!keep_on_line) return newline(p, brace_close ? depth_ - 1 : depth_);
      if (class_is_punct(cls, ',') || class_is_punct(cls, ';') || class_is_close(cls)) return p;
      *p++ = ' ';
      return p;
    }
    bool glued;
    switch (rule) {
      case kTight:
        glued = true;
        break;
      case kSpace:
        glued = false;
        break;
      case kCall:
        glued = !call_keyword(prev_->text.view());
        break;
      case kSlow: {
        const Tokens& toks = *toks_;
        const Token* after = i + 1 < toks.size() ? &toks[i + 1] : nullptr;
        const bool macro_bang =
            is_ident(prev_) && is_alone(&next, '!') && is_kind(after, Kind::Open);
        // `x.0.as_ptr()`: an integer glued to a `.` that a name follows is
        // still an integer, not a float.
        const bool int_field = is_kind(prev_, Kind::Literal) &&
                               prev_->text.find_first_not_of("0123456789") == std::string::npos &&
                               is_alone(&next, '.') && is_ident(after);
        glued = macro_bang || int_field || tight(before_, *prev_, next);
        break;
      }
      default:
        glued = (kPairRules.by_before[rule - kByBefore] >> before_class_) & 1;
        break;
    }
    // Written either way (there is room) and kept only when wanted.
    *p = ' ';
    return p + (glued ? 0 : 1);
  }

  void punct_layout(char c, std::size_t i) {
    // Generic argument lists are not groups; a rough count of `<` and `>`
    // keeps their commas on the line. `->`, `=>` and `>=` do not count.
    if (c == '<') {
      ++angle_depth_;
    } else if (c == '>') {
      const bool glued_after =
          prev_class_ == punct_class('-', true) || prev_class_ == punct_class('=', true);
      if (!glued_after && angle_depth_ > 0) --angle_depth_;
    } else if (c == ';') {
      angle_depth_ = 0;
    }
    if (!layout_ || !block_level()) return;
    if (c == ';' || (c == ',' && depth_ > 0 && angle_depth_ == 0)) break_after_ = true;
    if (c == '#' && i + 1 < toks_->size() && is_open(&(*toks_)[i + 1], Delimiter::Bracket)) {
      attribute_ = true;
    }
  }

  void open_group(std::uint8_t cls, std::size_t i) {
    if (cls == kOpenBrace) angle_depth_ = 0;
    if (block_level() && (cls == kOpenBrace ? !short_brace_group(*toks_, i) : long_list(i))) {
      set_depth(depth_ + 1);
      if (layout_) break_after_ = true;
      groups_.push_back(Group::Block);
    } else if (block_level() && cls != kOpenBrace && wraps_one_group(i)) {
      groups_.push_back(Group::Wrapper);
    } else {
      ++inline_depth_;
      groups_.push_back(Group::Inline);
    }
  }

  void close_group(std::uint8_t cls) {
    const Group group = groups_.empty() ? Group::Inline : groups_.back();
    if (!groups_.empty()) groups_.pop_back();
    last_close_was_block_ = group == Group::Block;
    if (group == Group::Block) {
      set_depth(depth_ - 1);
      if (layout_) break_after_ = true;
    } else if (group == Group::Wrapper) {
      last_close_was_block_ = class_is_close(prev_class_) && prev_was_block_close_;
    } else {
      --inline_depth_;
      // A one-line brace group at block level ends an item or an arm.
      if (layout_ && cls == kCloseBrace && block_level()) break_after_ = true;
      if (layout_ && attribute_ && block_level() && cls == kCloseBracket) {
        attribute_ = false;
        break_after_ = true;
      }
    }
    prev_was_block_close_ = last_close_was_block_;
  }

  // Whether the parenthesis or bracket group opening at `i` is a long list
  // that reads better with one element a line: many tokens and, for
  // parentheses, a comma at its own level.
  bool long_list(std::size_t i) {
    constexpr std::size_t kMinTokens = 40;
    const Scan g = group_at(i);
    return g.close != kUnclosed && (g.comma || (*toks_)[g.close].delim == Delimiter::Bracket) &&
           g.close - i > kMinTokens;
  }

  // Whether the group opening at `i` holds exactly one group, as in
  // `SyncWrapper([..])`: it then takes no line of its own, and the inner group
  // is laid out as if it stood alone.
  bool wraps_one_group(std::size_t i) {
    const Tokens& toks = *toks_;
    if (i + 1 >= toks.size() || toks[i + 1].kind != Kind::Open) return false;
    const std::size_t close = group_at(i + 1).close;
    return close != kUnclosed && close + 1 < toks.size() && toks[close + 1].kind == Kind::Close;
  }

  // Lists nest (a table of rows of fields), and each list at block level
  // asks where it ends. One pass over the outermost group answers for every
  // group in it: where each closes and whether it holds a comma of its own.
  // Delimiters of every kind count, None included.
  struct Scan {
    std::size_t close;
    bool comma;
  };
  // scans_ packs the comma into the top bit of the close, which a token
  // index never reaches: one word a token of the scanned group.
  static constexpr std::size_t kComma = ~(~std::size_t{0} >> 1);
  static constexpr std::size_t kUnclosed = kComma - 1;

  Scan group_at(std::size_t i) {
    if (!scanned_ || i < scan_first_ || i > scan_last_) scan_from(i);
    const std::size_t s = scans_[i - scan_first_];
    return {s & ~kComma, (s & kComma) != 0};
  }

  void scan_from(std::size_t i) {
    const Tokens& toks = *toks_;
    scanned_ = true;
    scan_first_ = i;
    open_.clear();
    std::size_t k = i;
    for (; k < toks.size(); ++k) {
      const Token& t = toks[k];
      if (t.kind == Kind::Open) {
        if (k - i >= scans_.size()) scans_.resize(std::max(2 * scans_.size(), k - i + 1));
        scans_[k - i] = kUnclosed;
        open_.push_back(k - i);
      } else if (t.kind == Kind::Close) {
        std::size_t& s = scans_[open_.back()];
        s = (s & kComma) | k;
        open_.pop_back();
        if (open_.empty()) break;
      } else if (t.kind == Kind::Punct && t.punct == ',') {
        scans_[open_.back()] |= kComma;
      }
    }
    scan_last_ = k < toks.size() ? k : toks.size() - 1;
  }

  std::string* out_;
  char* p_;    // where the next byte goes, inside out_ (a local while feeding)
  char* end_;  // the end of out_, up to which p_ may write
  static constexpr bool layout_ = kLayout;
  const Tokens* toks_ = nullptr;  // those being fed
  const Token* prev_ = nullptr;
  const Token* before_ = nullptr;
  std::uint8_t prev_class_ = kNoToken;
  std::uint8_t before_class_ = kNoToken;
  int depth_ = 0;           // open block-level braces
  std::size_t margin_ = 8;  // room for a line break and its indent, and a space
  int inline_depth_ = 0;    // open groups laid out inline
  std::vector<Group> groups_;
  bool prev_was_block_close_ = false;
  bool break_after_ = false;
  bool attribute_ = false;
  bool last_close_was_block_ = false;
  int angle_depth_ = 0;
  // The groups of the last scan, by token index from scan_first_.
  std::vector<std::size_t> scans_;
  std::vector<std::size_t> open_;
  bool scanned_ = false;
  std::size_t scan_first_ = 0, scan_last_ = 0;
};

// A whole file renders to tens of megabytes in a fresh buffer, and faulting
// that in 4 KiB at a time takes longer than writing the text (a quarter of
// the time on the largest protocols). Where the system gives huge pages on
// request, ask for them; it is only advice, and nothing changes if refused.
void prefer_huge_pages(std::string& out) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (out.capacity() < 4 * kHuge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (start + out.capacity()) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)out;
#endif
}

}  // namespace

void render_into(const TokenStream& stream, std::string& out) {
  Renderer<true>(out).run(stream.tokens());
}

std::string render(const TokenStream& stream) {
  std::string out;
  out.reserve(stream.size() * 6);
  prefer_huge_pages(out);
  render_into(stream, out);
  return out;
}

RenderState::RenderState() : record_(std::make_shared<const Record>()) {}

bool RenderState::operator==(const RenderState& o) const {
  return record_ == o.record_ || *record_ == *o.record_;
}

RenderState render_piece(const TokenStream& piece, const RenderState& state, std::string& out) {
  if (piece.empty()) return state;
  auto after = std::make_shared<RenderState::Record>();
  {
    Renderer<true> renderer(out);
    renderer.restore(*state.record_);
    renderer.feed(piece.tokens());
    renderer.save(*after);
  }
  // The state keeps copies of the texts of the last two tokens, not the
  // storage of the whole piece.
  {
    const TextScope::Suspend own_storage;
    if (after->has_prev) {
      after->keep.push(after->prev);
      after->prev = after->keep.tokens().back();
    }
    if (after->has_before) {
      after->keep.push(after->before);
      after->before = after->keep.tokens().back();
    }
  }
  RenderState next;
  next.record_ = std::move(after);
  return next;
}

std::string render_compact(const TokenStream& stream) {
  std::string out;
  Renderer<false>(out).run(stream.tokens());
  return out;
}

}  // namespace wlgen::ts
