// Placeholder until the protocol reader lands; replaced wholesale.
#include "parse.h"

#include "stop.h"

namespace wlgen {
Protocol parse(std::FILE* file) {
  std::fclose(file);
  throw Stop("protocol reader not built yet");
}
Protocol parse_stream(std::istream&) { throw Stop("protocol reader not built yet"); }
}  // namespace wlgen
