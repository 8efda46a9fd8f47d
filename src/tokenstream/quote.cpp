#include "tokenstream/quote.h"

#include <stdexcept>
#include <string>

namespace wlgen::ts {

Template::Template(std::string_view source) {
  // A cached template outlives the call that first expands it: its texts go
  // into storage of its own, not into the call's.
  const TextScope::Suspend outside_the_call;
  const TokenStream lexed = parse(source);
  storage_.share_storage(lexed);
  const std::vector<Token>& toks = lexed.tokens();
  tokens_.reserve(toks.size());
  std::size_t begin = 0;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind == Token::Kind::Punct && t.punct == '$' && i + 1 < toks.size() &&
        toks[i + 1].kind == Token::Kind::Ident) {
      // A character before `$` was lexed as joint with the `$`; it is not
      // joint with whatever is spliced in.
      if (!tokens_.empty() && tokens_.back().kind == Token::Kind::Punct &&
          tokens_.back().punct != '\'') {
        tokens_.back().spacing = Spacing::Alone;
      }
      pieces_.push_back(Piece{begin, tokens_.size(), toks[i + 1].text});
      begin = tokens_.size();
      ++i;
      continue;
    }
    if (t.kind == Token::Kind::Punct && t.punct == '$') {
      throw std::logic_error("template: `$` must be followed by a placeholder name");
    }
    tokens_.push_back(t);
  }
  pieces_.push_back(Piece{begin, tokens_.size(), std::string()});
}

void Template::expand_into(TokenStream& out, std::initializer_list<Binding> bindings) const {
  // Each binding must be used; the templates are small, so a linear lookup
  // per placeholder is the cheapest thing.
  std::uint64_t used = 0;
  for (const Piece& piece : pieces_) {
    out.append_static(tokens_.data() + piece.begin, tokens_.data() + piece.end);
    if (piece.placeholder.empty()) continue;
    std::size_t k = 0;
    const Binding* found = nullptr;
    for (const Binding& b : bindings) {
      if (b.name == piece.placeholder) {
        found = &b;
        used |= std::uint64_t{1} << (k < 63 ? k : 63);
        break;
      }
      ++k;
    }
    if (found == nullptr) {
      throw std::logic_error("template: no binding for $" + piece.placeholder);
    }
    out.append(found->value);
  }
  const std::size_t n = bindings.size();
  const std::uint64_t all = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  if ((used & all) != all) {
    throw std::logic_error("template: a binding is not used by the template");
  }
}

TokenStream Template::expand(std::initializer_list<Binding> bindings) const {
  // The exact size, so that the tokens are copied once, with no regrowth.
  std::size_t size = tokens_.size();
  for (const Piece& piece : pieces_) {
    if (piece.placeholder.empty()) continue;
    for (const Binding& b : bindings) {
      if (b.name == piece.placeholder) {
        size += b.value.size();
        break;
      }
    }
  }
  TokenStream out;
  out.reserve(size);
  expand_into(out, bindings);
  return out;
}

}  // namespace wlgen::ts
