// How many threads the engine's networks use: QUORVEX_THREADS when it holds a positive number, else every
// core. Read at each forward pass, so a command line may set it before (or between) analyses.
#pragma once

namespace quorvex::engine {

int EngineThreads();

// Makes the calling thread's next forward passes (oneDNN's OpenMP team) and OpenCV's picture work use
// EngineThreads() threads.
void ApplyEngineThreads();

// Makes the calling thread's next oneDNN calls use aThreads threads (OpenMP's team size is per thread).
void SetCallerThreads(int aThreads);

}  // namespace quorvex::engine
