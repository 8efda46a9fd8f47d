// Writes random protocol files: `wlgen_random_protocols SEED COUNT DIR
// [--bad-names]` creates DIR/p0.xml .. DIR/p<COUNT-1>.xml. File i depends on
// SEED and i only, so a failing file can be made again on its own.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "random_protocol.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (argc == 5 && std::string(argv[4]) != "--bad-names")) {
    std::cerr << "usage: wlgen_random_protocols SEED COUNT DIR [--bad-names]\n";
    return 2;
  }
  const std::uint64_t seed = std::strtoull(argv[1], nullptr, 0);
  const std::uint64_t count = std::strtoull(argv[2], nullptr, 0);
  wlgen::random_protocol::Options options;
  options.bad_name = argc == 5;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto generated =
        wlgen::random_protocol::generate(wlgen::random_protocol::seed_of(seed, i), options);
    const std::string path = std::string(argv[3]) + "/p" + std::to_string(i) + ".xml";
    std::ofstream out(path, std::ios::binary);
    out << generated.xml;
    if (!out.flush()) {
      std::cerr << "error: cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
