// Where the engine finds the network weights.
#pragma once

#include <filesystem>

namespace quorvex::engine {

// The model folder an engine initialised now reads: the one set by FaceEngine_SetModelFolder
// (model_folder.h) when set, else $QUORVEX_MODELS when set and non-empty, else <executable dir>/models, else
// <executable dir>/../share/quorvex/models (an installed tree). Returns the first candidate that is a
// directory, or the QUORVEX_MODELS / beside-the-executable candidate when none exists, so that the error
// message names a sensible place. Engines call it once, when they start, and keep the answer.
std::filesystem::path ModelFolder();

}  // namespace quorvex::engine
