// A property every input must keep; libFuzzer saves the input that breaks it as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void Require(bool aHolds, const char *aProperty)
{
    if (!aHolds) {
        std::fprintf(stderr, "property broken: %s\n", aProperty);
        std::abort();
    }
}
