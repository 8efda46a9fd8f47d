// The host boundary of the core: flat C tokens in, rendered Rust text or a
// stop message out. Every exception is caught here.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/wlgen_capi.h"
#include "lib.h"
#include "protocol_file.h"
#include "stop.h"
#include "token.h"
#include "tokenstream/token_stream.h"

namespace {

using wlgen::ts::Delimiter;
using wlgen::ts::Spacing;
using wlgen::ts::Token;
using wlgen::ts::TokenStream;

// A malformed token array is a bug in the host, not in the user's code; it is
// still reported as a message rather than trusted.
[[noreturn]] void bad_input(const std::string& what) {
  throw wlgen::Stop("internal error: malformed macro input from the host: " + what);
}

std::string_view token_text(const wlgen_token& t) {
  if (t.text == nullptr) {
    if (t.text_len != 0) bad_input("token text missing");
    return {};
  }
  return {t.text, t.text_len};
}

Delimiter to_delimiter(std::uint32_t d) {
  switch (d) {
    case WLGEN_DELIMITER_PARENTHESIS:
      return Delimiter::Parenthesis;
    case WLGEN_DELIMITER_BRACE:
      return Delimiter::Brace;
    case WLGEN_DELIMITER_BRACKET:
      return Delimiter::Bracket;
    case WLGEN_DELIMITER_NONE:
      return Delimiter::None;
    default:
      bad_input("unknown delimiter " + std::to_string(d));
  }
}

TokenStream to_token_stream(const wlgen_token* tokens, std::size_t count) {
  if (tokens == nullptr && count != 0) bad_input("token array missing");
  TokenStream stream;
  stream.reserve(count);
  std::vector<Delimiter> open_groups;
  for (std::size_t i = 0; i < count; ++i) {
    const wlgen_token& in = tokens[i];
    Token t;
    std::string_view text;
    switch (in.kind) {
      case WLGEN_TOKEN_IDENT:
        t.kind = Token::Kind::Ident;
        text = token_text(in);
        if (text.empty()) bad_input("empty identifier");
        break;
      case WLGEN_TOKEN_PUNCT:
        t.kind = Token::Kind::Punct;
        if (in.punct == 0 || in.punct > 0x7f) bad_input("punctuation is not ASCII");
        t.punct = static_cast<char>(in.punct);
        t.spacing = in.spacing == WLGEN_SPACING_JOINT ? Spacing::Joint : Spacing::Alone;
        break;
      case WLGEN_TOKEN_LITERAL:
        t.kind = Token::Kind::Literal;
        text = token_text(in);
        if (text.empty()) bad_input("empty literal");
        break;
      case WLGEN_TOKEN_GROUP_OPEN:
        t.kind = Token::Kind::Open;
        t.delim = to_delimiter(in.delimiter);
        open_groups.push_back(t.delim);
        break;
      case WLGEN_TOKEN_GROUP_CLOSE:
        t.kind = Token::Kind::Close;
        t.delim = to_delimiter(in.delimiter);
        if (open_groups.empty() || open_groups.back() != t.delim) bad_input("unbalanced group");
        open_groups.pop_back();
        break;
      default:
        bad_input("unknown token kind " + std::to_string(in.kind));
    }
    if (t.kind == Token::Kind::Ident) {
      stream.ident_unchecked(text);
    } else if (t.kind == Token::Kind::Literal) {
      stream.literal_text(text);
    } else {
      stream.push(t);
    }
  }
  if (!open_groups.empty()) bad_input("unclosed group");
  return stream;
}

// The file a call reads, made absolute so that the host can name it from any
// source file.
std::string absolute_path(std::string path) {
  if (path.empty() || path.front() != '/') {
    std::string cwd = std::filesystem::current_path().native();
    if (!cwd.empty() && cwd.back() != '/') cwd += '/';
    path.insert(0, cwd);
  }
  return path;
}

wlgen::Mode to_mode(std::uint32_t mode) {
  switch (mode) {
    case WLGEN_MODE_INTERFACES:
      return wlgen::Mode::Interfaces;
    case WLGEN_MODE_CLIENT:
      return wlgen::Mode::Client;
    case WLGEN_MODE_SERVER:
      return wlgen::Mode::Server;
    default:
      throw wlgen::Stop("internal error: unknown generation mode " + std::to_string(mode));
  }
}

// A malloc'd, NUL-terminated copy; NULL when out of memory.
char* c_copy(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) {
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
  }
  return p;
}

void set_error(wlgen_result* out, std::string_view message,
               std::string_view location = {}) noexcept {
  std::free(out->text);
  std::free(out->path);
  std::free(out->location);
  out->is_error = 1;
  out->path = nullptr;
  out->path_len = 0;
  out->text = c_copy(message);
  out->text_len = out->text != nullptr ? message.size() : 0;
  out->location = location.empty() ? nullptr : c_copy(location);
  out->location_len = out->location != nullptr ? location.size() : 0;
}

}  // namespace

extern "C" int wlgen_generate(std::uint32_t mode, const wlgen_token* tokens, std::size_t count,
                              const char* manifest_dir, std::size_t manifest_dir_len,
                              wlgen_result* out) {
  if (out == nullptr) return 1;
  *out = wlgen_result{};
  try {
    const wlgen::Mode m = to_mode(mode);
    const TokenStream input = to_token_stream(tokens, count);
    wlgen::CallEnvironment env;
    if (manifest_dir != nullptr) env.manifest_dir.emplace(manifest_dir, manifest_dir_len);

    // The steps of the entry points, with the decoded argument kept so that
    // the host learns which file was read.
    // The text is made piece by piece on worker threads, as the command-line
    // tool makes it (the same text), and joined once into the result.
    const std::string argument = wlgen::parse_lit_str_token(input);
    wlgen::TextStore store;
    std::vector<std::string_view> pieces;
    std::size_t size = 0;
    wlgen::render_from_argument(m, argument, env, store, [&](std::string_view piece) {
      size += piece.size();
      pieces.push_back(piece);
    });
    const std::string path = absolute_path(wlgen::join_protocol_path(env.manifest_dir, argument));
    out->text = static_cast<char*>(std::malloc(size + 1));
    out->path = c_copy(path);
    if (out->text == nullptr || out->path == nullptr) throw std::bad_alloc();
    char* at = out->text;
    for (const std::string_view piece : pieces) {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
    *at = '\0';
    out->text_len = size;
    out->path_len = path.size();
    out->is_error = 0;
  } catch (const wlgen::Stop& stop) {
    try {
      set_error(out, stop.message(), stop.location() ? stop.location()->render() : "");
    } catch (const std::bad_alloc&) {
      set_error(out, stop.message());
    }
  } catch (const std::bad_alloc&) {
    set_error(out, "internal error: out of memory");
  } catch (const std::exception& e) {
    // Building the message may itself fail; fall back to a fixed one.
    try {
      set_error(out, std::string("internal error: ") + e.what());
    } catch (...) {
      set_error(out, "internal error");
    }
  } catch (...) {
    set_error(out, "internal error: unknown exception");
  }
  return out->is_error;
}

extern "C" void wlgen_result_free(wlgen_result* result) {
  if (result == nullptr) return;
  std::free(result->text);
  std::free(result->path);
  std::free(result->location);
  *result = wlgen_result{};
}
