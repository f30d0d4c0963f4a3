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
    void *Allocate(size_t aBytes, size_t aAlign = alignof(std::max_align_t));
    template <typename T> T *AllocateArray(size_t aCount)
    {
        return aCount > SIZE_MAX / sizeof(T) ? nullptr : static_cast<T *>(Allocate(aCount * sizeof(T), alignof(T)));
    }

    // Everything allocated after aMark is given back; marks come from Mark().
    size_t Mark() const { return FUsed; }
    void Release(size_t aMark) { FUsed = aMark < FUsed ? aMark : FUsed; }

    size_t Capacity() const { return FSize; }
    size_t Used() const { return FUsed; }

    // Bytes needed for aBytes at alignment aAlign in the worst case, for sizing a block up front.
    static constexpr size_t WorstCase(size_t aBytes, size_t aAlign = alignof(std::max_align_t))
    {
        return aBytes + aAlign - 1;
    }

private:
    unsigned char *FBase = nullptr;
    size_t FSize = 0;
    size_t FUsed = 0;
};

}  // namespace quorvex::engine
