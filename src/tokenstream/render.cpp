// Renders token streams as Rust source text. The hard rule is that the text
// lexes back to the same tokens with the same spacing: joint punctuation is
// glued to what follows, and nothing else is glued where it could merge with
// its neighbour. On top of that a small layout pass breaks lines after `;`,
// `,`, braces and attributes at block level, keeps short brace groups on one
// line and leaves out spaces where Rust code usually has none, so that
// generated files can be read.
#include <string>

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

bool is_punct(const Token* t, char c) {
  return t != nullptr && t->kind == Kind::Punct && t->punct == c;
}
bool is_alone(const Token* t, char c) { return is_punct(t, c) && t->spacing == Spacing::Alone; }
bool is_kind(const Token* t, Kind k) { return t != nullptr && t->kind == k; }
bool is_open(const Token* t, Delimiter d) { return is_kind(t, Kind::Open) && t->delim == d; }
bool is_close(const Token* t, Delimiter d) { return is_kind(t, Kind::Close) && t->delim == d; }
bool is_ident(const Token* t) { return is_kind(t, Kind::Ident); }

// Joint punctuation is rendered glued to what follows, except where gluing
// would start a comment.
bool glue_joint(const Token& prev, const Token& next) {
  if (prev.kind != Kind::Punct || prev.spacing != Spacing::Joint) return false;
  if (prev.punct == '/' && (is_punct(&next, '/') || is_punct(&next, '*'))) return false;
  return true;
}

// Pairs rendered without a space between them. None of them can merge when
// lexed again: an alone punctuation character is never glued to another one,
// and a literal is never glued to what follows it.
bool tight(const Token* before, const Token& prev, const Token& next) {
  const Token* p = &prev;
  const Token* n = &next;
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
bool short_brace_group(const std::vector<Token>& toks, std::size_t i) {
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

// Whether the parenthesis or bracket group opening at `i` is a long list
// that reads better with one element a line: many tokens and, for
// parentheses, a comma at its own level.
bool long_list(const std::vector<Token>& toks, std::size_t i) {
  constexpr std::size_t kMinTokens = 40;
  int depth = 0;
  bool comma = false;
  for (std::size_t k = i; k < toks.size(); ++k) {
    const Token& t = toks[k];
    if (t.kind == Kind::Open) {
      ++depth;
    } else if (t.kind == Kind::Close) {
      if (--depth == 0) return (comma || t.delim == Delimiter::Bracket) && k - i > kMinTokens;
    } else if (depth == 1 && t.kind == Kind::Punct && t.punct == ',') {
      comma = true;
    }
  }
  return false;
}

// Whether the group opening at `i` holds exactly one group, as in
// `SyncWrapper([..])`: it then takes no line of its own, and the inner group
// is laid out as if it stood alone.
bool wraps_one_group(const std::vector<Token>& toks, std::size_t i) {
  if (i + 1 >= toks.size() || toks[i + 1].kind != Kind::Open) return false;
  int depth = 0;
  for (std::size_t k = i + 1; k < toks.size(); ++k) {
    if (toks[k].kind == Kind::Open) ++depth;
    if (toks[k].kind == Kind::Close && --depth == 0) {
      return k + 1 < toks.size() && toks[k + 1].kind == Kind::Close;
    }
  }
  return false;
}

enum class Group : std::uint8_t { Inline, Block, Wrapper };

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

class Renderer {
 public:
  Renderer(std::string& out, bool layout) : out_(&out), layout_(layout) {}

  void run(const std::vector<Token>& toks) {
    feed(toks);
    finish();
  }

  void set_output(std::string& out) { out_ = &out; }
  const Token* prev() const { return prev_; }
  const Token* before() const { return before_; }

  // Continues from a state; `r` must outlive the rendering.
  void restore(const RenderState::Record& r) {
    prev_ = r.has_prev ? &r.prev : nullptr;
    before_ = r.has_before ? &r.before : nullptr;
    depth_ = r.depth;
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
  // point into earlier pieces, which the caller keeps alive.
  void feed(const std::vector<Token>& toks) {
    for (std::size_t i = 0; i < toks.size(); ++i) {
      const Token& t = toks[i];
      if ((t.kind == Kind::Open || t.kind == Kind::Close) && t.delim == Delimiter::None) continue;
      const Token* after = i + 1 < toks.size() ? &toks[i + 1] : nullptr;
      separate(t, after);
      emit(toks, i);
      before_ = prev_;
      prev_ = &t;
    }
  }

  void finish() {
    if (layout_ && !out_->empty() && out_->back() != '\n') out_->push_back('\n');
  }

 private:
  bool block_level() const { return inline_depth_ == 0; }

  void separate(const Token& next, const Token* after) {
    if (prev_ == nullptr) return;
    if (glue_joint(*prev_, next)) return;
    if (!layout_) {
      out_->push_back(' ');
      return;
    }
    const bool brace_close = is_kind(&next, Kind::Close) && next.delim != Delimiter::None &&
                             !groups_.empty() && groups_.back() == Group::Block;
    if (brace_close && is_kind(prev_, Kind::Open)) {
      break_after_ = false;  // `{}`
      return;
    }
    if (break_after_ || brace_close) {
      break_after_ = false;
      // What continues the line after a block: `},`, `};`, `} else`, `} =>`.
      const bool keep_on_line =
          !brace_close && is_kind(prev_, Kind::Close) &&
          (last_close_was_block_ || prev_->delim == Delimiter::Brace) &&
          (is_punct(&next, ',') || is_punct(&next, ';') || is_punct(&next, '=') ||
           is_kind(&next, Kind::Close) || is_punct(&next, '.') || is_punct(&next, '?') ||
           (is_ident(&next) && next.text == "else"));
      if (!keep_on_line) {
        newline(brace_close ? depth_ - 1 : depth_);
        return;
      }
      if (is_punct(&next, ',') || is_punct(&next, ';') || is_kind(&next, Kind::Close)) return;
      out_->push_back(' ');
      return;
    }
    const bool macro_bang = is_ident(prev_) && is_alone(&next, '!') && is_kind(after, Kind::Open);
    // `x.0.as_ptr()`: an integer glued to a `.` that a name follows is still
    // an integer, not a float.
    const bool int_field = is_kind(prev_, Kind::Literal) &&
                           prev_->text.find_first_not_of("0123456789") == std::string::npos &&
                           is_alone(&next, '.') && is_ident(after);
    if (!macro_bang && !int_field && !tight(before_, *prev_, next)) out_->push_back(' ');
  }

  // Generic argument lists are not groups; a rough count of `<` and `>` keeps
  // their commas on the line. `->`, `=>` and `>=` do not count.
  void track_angles(const Token& t) {
    const bool glued_after = prev_ != nullptr && prev_->kind == Kind::Punct &&
                             prev_->spacing == Spacing::Joint &&
                             (prev_->punct == '-' || prev_->punct == '=');
    if (t.punct == '<') {
      ++angle_depth_;
    } else if (t.punct == '>' && !glued_after && angle_depth_ > 0) {
      --angle_depth_;
    } else if (t.punct == ';') {
      angle_depth_ = 0;
    }
  }

  void newline(int depth) {
    out_->push_back('\n');
    out_->append(static_cast<std::size_t>(depth > 0 ? depth : 0) * 4, ' ');
  }

  void emit(const std::vector<Token>& toks, std::size_t i) {
    const Token& t = toks[i];
    switch (t.kind) {
      case Kind::Ident:
      case Kind::Literal:
        out_->append(t.text);
        break;
      case Kind::Punct:
        out_->push_back(t.punct);
        track_angles(t);
        if (layout_ && block_level() &&
            (t.punct == ';' || (t.punct == ',' && depth_ > 0 && angle_depth_ == 0))) {
          break_after_ = true;
        }
        if (layout_ && t.punct == '#' && block_level() && i + 1 < toks.size() &&
            is_open(&toks[i + 1], Delimiter::Bracket)) {
          attribute_ = true;
        }
        break;
      case Kind::Open:
        out_->push_back(open_char(t.delim));
        if (t.delim == Delimiter::Brace) angle_depth_ = 0;
        if (block_level() &&
            (t.delim == Delimiter::Brace ? !short_brace_group(toks, i) : long_list(toks, i))) {
          ++depth_;
          if (layout_) break_after_ = true;
          groups_.push_back(Group::Block);
        } else if (block_level() && t.delim != Delimiter::Brace && wraps_one_group(toks, i)) {
          groups_.push_back(Group::Wrapper);
        } else {
          ++inline_depth_;
          groups_.push_back(Group::Inline);
        }
        break;
      case Kind::Close: {
        const Group group = groups_.empty() ? Group::Inline : groups_.back();
        if (!groups_.empty()) groups_.pop_back();
        last_close_was_block_ = group == Group::Block;
        if (group == Group::Block) {
          --depth_;
          if (layout_) break_after_ = true;
        } else if (group == Group::Wrapper) {
          last_close_was_block_ = is_kind(prev_, Kind::Close) && prev_was_block_close_;
        } else {
          --inline_depth_;
          // A one-line brace group at block level ends an item or an arm.
          if (layout_ && t.delim == Delimiter::Brace && block_level()) break_after_ = true;
          if (layout_ && attribute_ && block_level() && t.delim == Delimiter::Bracket) {
            attribute_ = false;
            break_after_ = true;
          }
        }
        out_->push_back(close_char(t.delim));
        prev_was_block_close_ = last_close_was_block_;
        break;
      }
    }
  }

  std::string* out_;
  bool layout_;
  const Token* prev_ = nullptr;
  const Token* before_ = nullptr;
  int depth_ = 0;         // open block-level braces
  int inline_depth_ = 0;  // open groups laid out inline
  std::vector<Group> groups_;
  bool prev_was_block_close_ = false;
  bool break_after_ = false;
  bool attribute_ = false;
  bool last_close_was_block_ = false;
  int angle_depth_ = 0;
};

}  // namespace

void render_into(const TokenStream& stream, std::string& out) {
  Renderer(out, true).run(stream.tokens());
}

std::string render(const TokenStream& stream) {
  std::string out;
  out.reserve(stream.size() * 6);
  render_into(stream, out);
  return out;
}

RenderState::RenderState() : record_(std::make_shared<const Record>()) {}

bool RenderState::operator==(const RenderState& o) const {
  return record_ == o.record_ || *record_ == *o.record_;
}

RenderState render_piece(const TokenStream& piece, const RenderState& state, std::string& out) {
  if (piece.empty()) return state;
  Renderer renderer(out, true);
  renderer.restore(*state.record_);
  renderer.feed(piece.tokens());
  auto after = std::make_shared<RenderState::Record>();
  renderer.save(*after);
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
  Renderer(out, false).run(stream.tokens());
  return out;
}

}  // namespace wlgen::ts
