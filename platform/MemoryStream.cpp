/*
 * Keeps bytes in a vector with one position shared by reading and writing. Methods that move the
 * position or change the size leave it between 0 and the size, and Read and Write depend on that
 * for their offsets. Loading and saving handle the whole contents, whatever the position.
 */
#include "MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace platform {

void MemoryStream::SetPosition(int64_t aPosition)
{
    FPosition = std::clamp<int64_t>(aPosition, 0, Size());
}

int64_t MemoryStream::Read(void *aBuffer, int64_t aCount)
{
    const int64_t lAvailable = Size() - FPosition;
    // A negative count reads nothing, and one past the end is cut: at position 8 of 10, asking for
    // 5 gives 2.
    const int64_t n = std::clamp<int64_t>(aCount, 0, lAvailable);
    if (n > 0) {
        std::memcpy(aBuffer, FData.data() + FPosition, static_cast<size_t>(n));
        FPosition += n;
    }
    return n;
}

void MemoryStream::Write(const void *aBuffer, int64_t aCount)
{
    if (aCount <= 0)
        return;
    const int64_t lEnd = FPosition + aCount;
    // Writing 5 bytes at position 8 of 10 makes the size 13 and overwrites the last two old bytes.
    if (lEnd > Size())
        FData.resize(static_cast<size_t>(lEnd));
    std::memcpy(FData.data() + FPosition, aBuffer, static_cast<size_t>(aCount));
    FPosition = lEnd;
}

void MemoryStream::SetSize(int64_t aSize)
{
    FData.resize(static_cast<size_t>(std::max<int64_t>(aSize, 0)));
    FPosition = std::min(FPosition, Size());
}

void MemoryStream::Clear()
{
    FData.clear();
    FData.shrink_to_fit();
    FPosition = 0;
}

void MemoryStream::LoadFromFile(const std::string &aPath)
{
    std::ifstream lIn(aPath, std::ios::binary);
    if (!lIn)
        throw std::runtime_error("cannot open file '" + aPath + "'");
    // Read into a local first, so a failure leaves the old contents and position.
    std::vector<uint8_t> lBytes{std::istreambuf_iterator<char>(lIn), std::istreambuf_iterator<char>()};
    if (lIn.bad())
        throw std::runtime_error("cannot read file '" + aPath + "'");
    FData = std::move(lBytes);
    FPosition = 0;
}

void MemoryStream::SaveToFile(const std::string &aPath) const
{
    std::ofstream lOut(aPath, std::ios::binary | std::ios::trunc);
    if (lOut)
        lOut.write(reinterpret_cast<const char *>(FData.data()), static_cast<std::streamsize>(FData.size()));
    if (!lOut)
        throw std::runtime_error("cannot write file '" + aPath + "'");
}

}  // namespace platform
