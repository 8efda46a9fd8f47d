// Quasi-quoting: a fragment of Rust source with `$name` placeholders, lexed
// once into tokens and cached, then expanded by splicing token streams in at
// the placeholders.
//
//   TokenStream item = QUOTE(R"rs(
//       pub mod $iface { $items }
//   )rs", {"iface", ts::ident(name)}, {"items", items});
//
// A placeholder without a binding, or a binding that the template does not
// use, is a programming error and throws std::logic_error at once.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "tokenstream/token_stream.h"

namespace wlgen::ts {

struct Binding {
  std::string_view name;
  const TokenStream& value;
};

class Template {
 public:
  explicit Template(std::string_view source);
  ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  TokenStream expand(std::initializer_list<Binding> bindings) const;
  void expand_into(TokenStream& out, std::initializer_list<Binding> bindings) const;

 private:
  struct Piece {
    std::size_t begin = 0, end = 0;  // literal tokens [begin, end) of tokens_
    std::string placeholder;         // empty for the final piece
  };
  // Which binding fills each placeholder: found by name for the first call,
  // and for later calls recognised by the bindings' names being the same
  // string literals (a template belongs to one call site).
  struct Resolved {
    std::vector<std::string_view> names;  // the bindings' names, in order
    std::vector<std::size_t> binding;     // per piece, the index of its binding
  };
  const Resolved& resolve(std::initializer_list<Binding> bindings,
                          std::unique_ptr<Resolved>& own) const;
  void expand_resolved(TokenStream& out, const Resolved& r,
                       std::initializer_list<Binding> bindings) const;

  std::vector<Token> tokens_;
  std::vector<Piece> pieces_;
  TokenStream storage_;  // keeps the texts of tokens_
  mutable std::atomic<const Resolved*> resolved_{nullptr};
};

}  // namespace wlgen::ts

// Expands a template whose source is lexed only once per call site.
#define QUOTE(source, ...)                                      \
  ([&]() {                                                      \
    static const ::wlgen::ts::Template wlgen_template_{source}; \
    return wlgen_template_.expand({__VA_ARGS__});               \
  }())
