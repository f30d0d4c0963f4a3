// Where the engine finds the network weights.
#pragma once

#include <filesystem>

namespace quorvex::engine {

// The model folder: $QUORVEX_MODELS when set and non-empty, else <executable dir>/models, else
// <executable dir>/../share/quorvex/models (an installed tree). Returns the first candidate that is a
// directory, or the QUORVEX_MODELS / beside-the-executable candidate when none exists, so that the
// error message names a sensible place.
std::filesystem::path modelFolder();

}  // namespace quorvex::engine
