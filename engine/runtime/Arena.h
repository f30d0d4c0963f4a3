// The engine's working block: the caller lends it at initialisation; results and scratch buffers are carved
// out of it so that nothing the library hands back lives on the library's own heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::engine {

class Arena {
public:
    Arena() = default;
    Arena(void *aBlock, size_t aSize) : FBase(static_cast<unsigned char *>(aBlock)), FSize(aBlock ? aSize : 0) {}

    // aBytes from the block, aligned to aAlign (a power of two); nullptr when the block is exhausted.
    void *allocate(size_t aBytes, size_t aAlign = alignof(std::max_align_t));
    template <typename T> T *allocateArray(size_t aCount)
    {
        return aCount > SIZE_MAX / sizeof(T) ? nullptr : static_cast<T *>(allocate(aCount * sizeof(T), alignof(T)));
    }

    // Everything allocated after aMark is given back; marks come from mark().
    size_t mark() const { return FUsed; }
    void release(size_t aMark) { FUsed = aMark < FUsed ? aMark : FUsed; }

    size_t capacity() const { return FSize; }
    size_t used() const { return FUsed; }

    // Bytes needed for aBytes at alignment aAlign in the worst case, for sizing a block up front.
    static constexpr size_t worstCase(size_t aBytes, size_t aAlign = alignof(std::max_align_t))
    {
        return aBytes + aAlign - 1;
    }

private:
    unsigned char *FBase = nullptr;
    size_t FSize = 0;
    size_t FUsed = 0;
};

}  // namespace quorvex::engine
