#include "lib.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_gen.h"
#include "interfaces.h"
#include "parse.h"
#include "protocol.h"
#include "server_gen.h"
#include "stop.h"
#include "token.h"
#include "tokenstream/unicode.h"

namespace wlgen {

CallEnvironment CallEnvironment::from_process() {
  CallEnvironment env;
  if (const char* dir = std::getenv("CARGO_MANIFEST_DIR")) env.manifest_dir = dir;
  return env;
}

std::string join_protocol_path(const std::optional<std::string>& base, const std::string& arg) {
  if (!base) return arg;
  if (!arg.empty() && arg.front() == '/') return arg;
  std::string path = *base;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += arg;
  return path;
}

namespace {

// The platform's rendering of an OS error: its text and the error code.
std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Protocol load_protocol(const std::string& argument, const CallEnvironment& env) {
  const std::string path = join_protocol_path(env.manifest_dir, argument);
  // A C path ends at the first NUL; opening it would read some other file.
  if (path.find('\0') != std::string::npos) {
    throw Stop("Failed to open protocol file " + unicode::utf8_lossy(path) +
               ": file name contained an unexpected NUL byte");
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    const int code = errno;
    throw Stop("Failed to open protocol file " + unicode::utf8_lossy(path) + ": " +
               os_error_text(code));
  }
  return parse(file);
}

ts::TokenStream run_generator(Mode mode, const Protocol& protocol) {
  switch (mode) {
    case Mode::Interfaces:
      return interfaces::generate(protocol, true);
    case Mode::Client:
      return client_gen::generate_client_objects(protocol);
    case Mode::Server:
      return server_gen::generate_server_objects(protocol);
  }
  return {};
}

}  // namespace

ts::TokenStream generate_from_argument(Mode mode, const std::string& argument,
                                       const CallEnvironment& env) {
  try {
    const Protocol protocol = load_protocol(argument, env);
    return run_generator(mode, protocol);
  } catch (Stop& stop) {
    // A stop located in the file names the file as it was opened.
    stop.set_file(unicode::utf8_lossy(join_protocol_path(env.manifest_dir, argument)));
    throw;
  }
}

void generate_from_argument(Mode mode, const std::string& argument, const CallEnvironment& env,
                            const ts::PieceSink& sink) {
  try {
    const Protocol protocol = load_protocol(argument, env);
    switch (mode) {
      case Mode::Interfaces:
        return interfaces::generate(protocol, true, sink);
      case Mode::Client:
        return client_gen::generate_client_objects(protocol, sink);
      case Mode::Server:
        return server_gen::generate_server_objects(protocol, sink);
    }
  } catch (Stop& stop) {
    stop.set_file(unicode::utf8_lossy(join_protocol_path(env.manifest_dir, argument)));
    throw;
  }
}

ts::TokenStream generate_interfaces(const ts::TokenStream& input, const CallEnvironment& env) {
  return generate_from_argument(Mode::Interfaces, parse_lit_str_token(input), env);
}

ts::TokenStream generate_client_code(const ts::TokenStream& input, const CallEnvironment& env) {
  return generate_from_argument(Mode::Client, parse_lit_str_token(input), env);
}

ts::TokenStream generate_server_code(const ts::TokenStream& input, const CallEnvironment& env) {
  return generate_from_argument(Mode::Server, parse_lit_str_token(input), env);
}

}  // namespace wlgen
