// Random protocol files for property tests and fuzzing: sane protocols
// whose generated code must compile, or protocols with one name that cannot
// become an identifier, on which the generators must stop.
//
// The same seed gives the same file on every platform: the generator uses
// its own arithmetic on a 64-bit state, no library distribution.
#pragma once

#include <cstdint>
#include <string>

namespace wlgen::random_protocol {

struct Options {
  // One name somewhere (an interface, message, argument, enum or entry) is
  // replaced by a text that no identifier can be made of.
  bool bad_name = false;
};

struct Generated {
  std::string xml;
  // With bad_name: the name put in, as it appears in the model.
  std::string bad_name;
};

Generated generate(std::uint64_t seed, const Options& options = {});

// The seed of protocol `index` in a series started from `seed`.
std::uint64_t seed_of(std::uint64_t seed, std::uint64_t index);

}  // namespace wlgen::random_protocol
