// Precision and recall of "same person" over the pictures a search lists, for the evaluation commands.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace test_support {

struct SameTally {
    size_t right = 0, wrong = 0, missed = 0;

    void Add(bool aSame, bool aListed)
    {
        right += aSame && aListed;
        wrong += !aSame && aListed;
        missed += aSame && !aListed;
    }
    SameTally &operator+=(const SameTally &aOther)
    {
        right += aOther.right;
        wrong += aOther.wrong;
        missed += aOther.missed;
        return *this;
    }
    // 1 when nothing is listed: no mistake was made.
    double Precision() const { return right + wrong ? double(right) / double(right + wrong) : 1.0; }
    double Recall() const { return right + missed ? double(right) / double(right + missed) : 0.0; }
    std::string Text() const
    {
        char lText[128];
        std::snprintf(lText, sizeof lText, "precision %.3f (%zu of %zu listed), recall %.3f (%zu of %zu)", Precision(),
                      right, right + wrong, Recall(), right, right + missed);
        return lText;
    }
};

}  // namespace test_support
