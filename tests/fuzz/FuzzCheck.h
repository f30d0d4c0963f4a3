// A property every input must keep; libFuzzer saves the input that breaks it as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void Require(bool holds, const char *property)
{
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}
