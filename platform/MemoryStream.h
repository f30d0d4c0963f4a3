// A growable in-memory byte stream with a read/write position: the stand-in for the platform's memory stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class MemoryStream {
public:
    MemoryStream() = default;

    // The whole contents; valid until the next write that grows the stream.
    const uint8_t *Memory() const { return FData.data(); }
    uint8_t *Memory() { return FData.data(); }
    int64_t Size() const { return static_cast<int64_t>(FData.size()); }

    int64_t Position() const { return FPosition; }
    // Positions outside [0, Size()] are clamped.
    void SetPosition(int64_t aPosition);

    // Reads up to count bytes from the position; returns how many were read.
    int64_t Read(void *aBuffer, int64_t aCount);
    // Writes count bytes at the position, growing the stream as needed.
    void Write(const void *aBuffer, int64_t aCount);

    void SetSize(int64_t aSize);
    void Clear();

    // Replaces the contents with the file's bytes (position 0). Throws std::runtime_error naming the file.
    void LoadFromFile(const std::string &aPath);
    void SaveToFile(const std::string &aPath) const;

private:
    std::vector<uint8_t> FData;
    int64_t FPosition = 0;
};

}  // namespace platform
