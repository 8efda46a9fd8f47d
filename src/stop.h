// The one way a generation call ends early: a Stop carries the exact message
// that the host reports as a compile error (or the CLI prints after
// "error: "). Everything below the host boundary throws it; only the hosts
// (the CLI and the C ABI) catch it.
//
// A Stop raised while the reader or a generator works on an element of the
// protocol file also carries where that element (or the attribute at fault)
// is: the reader and the generators mark the element they are on with a
// LocationScope, and a Stop takes the innermost one when it is made.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wlgen {

// A place in the protocol file: 1-based line and column (in characters), and
// the element there in words (`<arg> in request wl_surface.attach`), empty
// when the message already names it. `file` is filled in by the entry point
// that opened the file.
struct Location {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string element;
  std::string file;

  bool known() const { return line != 0; }
  // FILE:LINE:COLUMN, then `: ELEMENT` when there is one.
  std::string render() const {
    std::string out = file + ":" + std::to_string(line) + ":" + std::to_string(column);
    if (!element.empty()) out += ": " + element;
    return out;
  }
};

namespace detail {
// Where the work in progress is: views, so that marking a place costs no
// allocation; a Stop copies them. The element's words are the three parts
// joined.
struct Place {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string_view element[3];
};
inline thread_local const Place* current_place = nullptr;
}  // namespace detail

// Marks a place in the file as the one of the work done while the scope
// lives. Scopes nest; the innermost one wins. What the views point to must
// outlive the scope.
class LocationScope {
 public:
  explicit LocationScope(const Location& location)
      : LocationScope(location.line, location.column, location.element) {}
  LocationScope(std::uint64_t line, std::uint64_t column, std::string_view element,
                std::string_view more = {}, std::string_view rest = {})
      : place_{line, column, {element, more, rest}}, outer_(detail::current_place) {
    if (line != 0) detail::current_place = &place_;
  }
  ~LocationScope() { detail::current_place = outer_; }
  LocationScope(const LocationScope&) = delete;
  LocationScope& operator=(const LocationScope&) = delete;

 private:
  detail::Place place_;
  const detail::Place* outer_;
};

class Stop : public std::exception {
 public:
  explicit Stop(std::string message) : message_(std::move(message)) {
    if (const detail::Place* place = detail::current_place) {
      location_.emplace();
      location_->line = place->line;
      location_->column = place->column;
      for (const std::string_view part : place->element) location_->element.append(part);
    }
  }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // Where in the protocol file the call stopped, when it came from there.
  const std::optional<Location>& location() const noexcept { return location_; }
  void set_file(const std::string& file) {
    if (location_) location_->file = file;
  }

 private:
  std::string message_;
  std::optional<Location> location_;
};

// A failed internal consistency check. Still a Stop, so it surfaces as a
// compile error rather than taking the compiler down.
[[noreturn]] inline void assertion_failed(const std::string& what) {
  throw Stop("assertion failed: " + what);
}

}  // namespace wlgen
