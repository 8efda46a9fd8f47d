// The one way a generation call ends early: a Stop carries the exact message
// that the host reports as a compile error (or the CLI prints after
// "error: "). Everything below the host boundary throws it; only the hosts
// (the CLI and the C ABI) catch it.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace wlgen {

class Stop : public std::exception {
 public:
  explicit Stop(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// A failed internal consistency check. Still a Stop, so it surfaces as a
// compile error rather than taking the compiler down.
[[noreturn]] inline void assertion_failed(const std::string& what) {
  throw Stop("assertion failed: " + what);
}

}  // namespace wlgen
