#include "MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace platform {

void MemoryStream::SetPosition(int64_t position)
{
    position_ = std::clamp<int64_t>(position, 0, Size());
}

int64_t MemoryStream::Read(void *buffer, int64_t count)
{
    const int64_t available = Size() - position_;
    const int64_t n = std::clamp<int64_t>(count, 0, available);
    if (n > 0) {
        std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
        position_ += n;
    }
    return n;
}

void MemoryStream::Write(const void *buffer, int64_t count)
{
    if (count <= 0)
        return;
    const int64_t end = position_ + count;
    if (end > Size())
        data_.resize(static_cast<size_t>(end));
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
}

void MemoryStream::SetSize(int64_t size)
{
    data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    position_ = std::min(position_, Size());
}

void MemoryStream::Clear()
{
    data_.clear();
    data_.shrink_to_fit();
    position_ = 0;
}

void MemoryStream::LoadFromFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open file '" + path + "'");
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        throw std::runtime_error("cannot read file '" + path + "'");
    data_ = std::move(bytes);
    position_ = 0;
}

void MemoryStream::SaveToFile(const std::string &path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char *>(data_.data()), static_cast<std::streamsize>(data_.size()));
    if (!out)
        throw std::runtime_error("cannot write file '" + path + "'");
}

}  // namespace platform
