#include "protocol_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "parse.h"
#include "stop.h"
#include "tokenstream/unicode.h"

namespace wlgen {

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

}  // namespace

Protocol load_protocol(const std::string& path, const std::function<void(Interface&&)>& hand_over) {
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
  return hand_over ? parse(file, hand_over) : parse(file);
}

}  // namespace wlgen
