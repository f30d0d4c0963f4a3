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
    const uint8_t *Memory() const { return data_.data(); }
    uint8_t *Memory() { return data_.data(); }
    int64_t Size() const { return static_cast<int64_t>(data_.size()); }

    int64_t Position() const { return position_; }
    // Positions outside [0, Size()] are clamped.
    void SetPosition(int64_t position);

    // Reads up to count bytes from the position; returns how many were read.
    int64_t Read(void *buffer, int64_t count);
    // Writes count bytes at the position, growing the stream as needed.
    void Write(const void *buffer, int64_t count);

    void SetSize(int64_t size);
    void Clear();

    // Replaces the contents with the file's bytes (position 0). Throws std::runtime_error naming the file.
    void LoadFromFile(const std::string &path);
    void SaveToFile(const std::string &path) const;

private:
    std::vector<uint8_t> data_;
    int64_t position_ = 0;
};

}  // namespace platform
