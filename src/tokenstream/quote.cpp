#include "tokenstream/quote.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace wlgen::ts {

Template::Template(std::string_view source) {
  // A cached template outlives the call that first expands it: its texts go
  // into storage of its own, not into the call's.
  const TextScope::Suspend outside_the_call;
  const TokenStream lexed = parse(source);
  storage_.share_storage(lexed);
  const Tokens& toks = lexed.tokens();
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

Template::~Template() { delete resolved_.load(); }

const Template::Resolved& Template::resolve(std::initializer_list<Binding> bindings,
                                            std::unique_ptr<Resolved>& own) const {
  if (const Resolved* r = resolved_.load(std::memory_order_acquire);
      r != nullptr && r->names.size() == bindings.size()) {
    std::size_t k = 0;
    bool same = true;
    for (const Binding& b : bindings) {
      same = same && b.name.data() == r->names[k].data() && b.name.size() == r->names[k].size();
      ++k;
    }
    if (same) return *r;
  }
  // By name. Each binding must be used; the templates are small, so a
  // linear lookup per placeholder is the cheapest thing.
  own = std::make_unique<Resolved>();
  for (const Binding& b : bindings) own->names.push_back(b.name);
  std::vector<bool> used(bindings.size());
  for (const Piece& piece : pieces_) {
    if (piece.placeholder.empty()) {
      own->binding.push_back(0);
      continue;
    }
    const auto found = std::find(own->names.begin(), own->names.end(), piece.placeholder);
    if (found == own->names.end()) {
      throw std::logic_error("template: no binding for $" + piece.placeholder);
    }
    const auto k = static_cast<std::size_t>(found - own->names.begin());
    used[k] = true;
    own->binding.push_back(k);
  }
  if (std::find(used.begin(), used.end(), false) != used.end()) {
    throw std::logic_error("template: a binding is not used by the template");
  }
  const Resolved* expected = nullptr;
  if (resolved_.compare_exchange_strong(expected, own.get(), std::memory_order_acq_rel)) {
    return *own.release();
  }
  return *own;  // another thread was first, or the call differs: for this call only
}

void Template::expand_resolved(TokenStream& out, const Resolved& r,
                               std::initializer_list<Binding> bindings) const {
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    out.append_static(tokens_.data() + piece.begin, tokens_.data() + piece.end);
    if (!piece.placeholder.empty()) out.append(bindings.begin()[r.binding[i]].value);
  }
}

void Template::expand_into(TokenStream& out, std::initializer_list<Binding> bindings) const {
  std::unique_ptr<Resolved> own;
  expand_resolved(out, resolve(bindings, own), bindings);
}

TokenStream Template::expand(std::initializer_list<Binding> bindings) const {
  std::unique_ptr<Resolved> own;
  const Resolved& r = resolve(bindings, own);
  // The exact size, so that the tokens are copied once, with no regrowth.
  std::size_t size = tokens_.size();
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    if (!pieces_[i].placeholder.empty()) size += bindings.begin()[r.binding[i]].value.size();
  }
  TokenStream out;
  out.reserve(size);
  expand_resolved(out, r, bindings);
  return out;
}

}  // namespace wlgen::ts
