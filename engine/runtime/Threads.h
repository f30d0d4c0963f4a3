// How many threads the engine's networks use. A program names the count per calling thread
// (FaceEngine_SetThreads, engine_threads.h), so that two callers may ask for different counts at once; without
// it, the default: $QUORVEX_THREADS, else every core. Networks are compiled for a count (oneDNN fixes a
// primitive's team size when it is made), so a count takes effect at the next forward pass of a run.
#pragma once

#include "engine_threads.h"

#include <optional>
#include <string_view>

namespace quorvex::engine {

constexpr int kMostThreads = FACEENGINE_MOST_THREADS;

// The one rule for a thread count written out ($QUORVEX_THREADS, the command line's --threads): digits only,
// from 1 to kMostThreads; nullopt for anything else (a sign, a space, a suffix, nothing).
std::optional<int> ReadThreadCount(std::string_view aText);

// $QUORVEX_THREADS when it follows ReadThreadCount's rule, else every core.
int DefaultThreads();

// The calling thread's count for its later forward passes: 1 to kMostThreads, or 0 for the default. Returns
// false, changing nothing, for other values.
bool SetCallerThreads(int aThreads);
// What SetCallerThreads last set on the calling thread (0: the default).
int CallerThreadsSetting();

// The count the calling thread's forward passes use: its setting, else the default.
int EngineThreads();

// Makes the calling thread's OpenMP team (oneDNN's primitives made from now on, our kernels) and OpenCV's pool
// use aThreads threads.
void ApplyThreads(int aThreads);

}  // namespace quorvex::engine
