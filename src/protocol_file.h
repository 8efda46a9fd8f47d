// Finding and opening the protocol file a call names.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocol.h"

namespace wlgen {

// Joins the macro argument onto the manifest directory: an absolute argument
// replaces the base, otherwise one `/` separates them unless the base is
// empty or already ends in one.
std::string join_protocol_path(const std::optional<std::string>& base, const std::string& arg);

// Opens the file at `path` and reads it, or stops with the system's reason.
// With `hand_over`, each interface goes there as soon as it is read instead
// of into the protocol returned.
Protocol load_protocol(const std::string& path,
                       const std::function<void(Interface&&)>& hand_over = {});

}  // namespace wlgen
