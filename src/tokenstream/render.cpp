// Renders token streams as Rust source text. The only hard rule is that the
// text lexes back to the same tokens with the same spacing: tokens are
// separated by a space unless the first is joint punctuation. On top of that
// a small layout pass breaks lines after `;`, braces and attributes and
// drops spaces where no token can merge with its neighbour, so that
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

bool is_punct(const Token& t, char c) { return t.kind == Kind::Punct && t.punct == c; }

// Joint punctuation is rendered glued to what follows, except where gluing
// would start a comment.
bool glue_joint(const Token& prev, const Token& next) {
  if (prev.kind != Kind::Punct || prev.spacing != Spacing::Joint) return false;
  if (prev.punct == '/' && (is_punct(next, '/') || is_punct(next, '*'))) return false;
  return true;
}

// Where the space between two tokens can be left out without changing how the
// text lexes; purely cosmetic.
bool tight(const Token& prev, const Token& next) {
  if (prev.kind == Kind::Open && prev.delim != Delimiter::Brace) return true;
  if (next.kind == Kind::Close && next.delim != Delimiter::Brace) return true;
  if (next.kind == Kind::Punct && (next.punct == ',' || next.punct == ';')) return true;
  if (is_punct(prev, '#') && next.kind == Kind::Open && next.delim == Delimiter::Bracket) {
    return true;
  }
  if (prev.kind == Kind::Ident && next.kind == Kind::Open && next.delim != Delimiter::Brace) {
    return true;  // calls and generic-less paths: `foo(x)`, `vec![]`
  }
  if (prev.kind == Kind::Ident && is_punct(next, '!') && next.spacing == Spacing::Alone) {
    return true;  // macro calls
  }
  // `a.b`, `x.0`: a `.` between identifiers or closers and identifiers or
  // integers. A literal before `.` keeps its space (`0. name` is a float).
  if (is_punct(next, '.') && next.spacing == Spacing::Alone &&
      (prev.kind == Kind::Ident || prev.kind == Kind::Close)) {
    return true;
  }
  if (is_punct(prev, '.') && prev.spacing == Spacing::Alone && next.kind == Kind::Ident) {
    return true;
  }
  if (is_punct(prev, '&') && prev.spacing == Spacing::Alone &&
      (next.kind == Kind::Ident || next.kind == Kind::Open)) {
    return true;
  }
  // `x: u32` and `a::b`.
  if ((prev.kind == Kind::Ident || prev.kind == Kind::Close) && is_punct(next, ':')) {
    return true;
  }
  return false;
}

class Renderer {
 public:
  Renderer(std::string& out, bool layout) : out_(out), layout_(layout) {}

  void run(const std::vector<Token>& toks) {
    for (std::size_t i = 0; i < toks.size(); ++i) {
      const Token& t = toks[i];
      if ((t.kind == Kind::Open || t.kind == Kind::Close) && t.delim == Delimiter::None) continue;
      const Token* after = i + 1 < toks.size() ? &toks[i + 1] : nullptr;
      separate(t, after);
      emit(t);
      prev_ = &t;
      track_attribute(toks, i);
    }
    if (layout_ && !out_.empty() && out_.back() != '\n') out_.push_back('\n');
  }

 private:
  bool block_level() const { return paren_depth_ == 0; }

  void separate(const Token& next, const Token* after) {
    if (prev_ == nullptr) return;
    if (glue_joint(*prev_, next)) return;
    if (!layout_) {
      out_.push_back(' ');
      return;
    }
    const bool brace_close =
        next.kind == Kind::Close && next.delim == Delimiter::Brace && block_level();
    if (break_after_) {
      break_after_ = false;
      const bool keep_on_line =
          !brace_close && ((next.kind == Kind::Punct && (next.punct == ',' || next.punct == ';')) ||
                           (next.kind == Kind::Ident && next.text == "else"));
      if (!keep_on_line) {
        newline(brace_close ? depth_ - 1 : depth_);
        return;
      }
    } else if (brace_close && prev_->kind != Kind::Open) {
      newline(depth_ - 1);
      return;
    }
    const bool macro_bang = prev_->kind == Kind::Ident && is_punct(next, '!') &&
                            next.spacing == Spacing::Alone && after != nullptr &&
                            after->kind == Kind::Open;
    if (!macro_bang && !tight(*prev_, next)) out_.push_back(' ');
  }

  void newline(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth > 0 ? depth : 0) * 4, ' ');
  }

  void emit(const Token& t) {
    switch (t.kind) {
      case Kind::Ident:
      case Kind::Literal:
        out_.append(t.text);
        break;
      case Kind::Punct:
        out_.push_back(t.punct);
        if (t.punct == ';' && block_level()) break_after_ = true;
        break;
      case Kind::Open:
        out_.push_back(open_char(t.delim));
        if (t.delim == Delimiter::Brace && block_level()) {
          ++depth_;
          break_after_ = true;
        } else {
          ++paren_depth_;
        }
        break;
      case Kind::Close:
        // A brace closes at block level exactly when it opened there.
        if (t.delim == Delimiter::Brace && paren_depth_ == 0) {
          --depth_;
          break_after_ = true;
        } else {
          --paren_depth_;
        }
        out_.push_back(close_char(t.delim));
        break;
    }
    if (!layout_) break_after_ = false;
  }

  // An outer attribute `#[...]` at block level ends its line.
  void track_attribute(const std::vector<Token>& toks, std::size_t i) {
    if (!layout_) return;
    const Token& t = toks[i];
    if (is_punct(t, '#') && i + 1 < toks.size() && toks[i + 1].kind == Kind::Open &&
        toks[i + 1].delim == Delimiter::Bracket && block_level()) {
      in_attr_ = true;
    } else if (in_attr_ && t.kind == Kind::Close && t.delim == Delimiter::Bracket &&
               block_level()) {
      in_attr_ = false;
      break_after_ = true;
    }
  }

  std::string& out_;
  bool layout_;
  const Token* prev_ = nullptr;
  int depth_ = 0;        // braces opened at block level
  int paren_depth_ = 0;  // parentheses, brackets and braces inside them
  bool break_after_ = false;
  bool in_attr_ = false;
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

std::string render_compact(const TokenStream& stream) {
  std::string out;
  Renderer(out, false).run(stream.tokens());
  return out;
}

}  // namespace wlgen::ts
