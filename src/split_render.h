// A large protocol file rendered from its interfaces read apart: the file is
// split at its interfaces (see split.h) and each chunk read and made into
// its piece on the workers, handed to them while the file is still being
// read, so that the reading is no longer all on one thread.
#pragma once

#include <string>

#include "lib.h"
#include "text_store.h"

namespace wlgen {

// False, with nothing handed to the sink, when the file at `path` cannot be
// opened or is smaller than `options.split_from`, cannot be split, or
// anything goes wrong, for the caller to do it all the usual way, which
// reports every fault as always. With `options.take_back`, the texts go to
// the sink as they are done, and are taken back before it returns false.
bool render_split(Mode mode, const std::string& path, const RenderOptions& options,
                  TextStore& store, const TextSink& sink);

}  // namespace wlgen
