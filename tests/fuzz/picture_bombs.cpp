// Writes the picture bombs (tests/support/PictureBombs.h) into a folder: seeds for the fuzzers and the files of
// the memory measurements. Usage: picture_bombs DIR
#include "support/PictureBombs.h"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: picture_bombs DIR\n";
        return 64;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const auto &bomb : test_support::PictureBombs()) {
        std::ofstream out(folder / bomb.file, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bomb.bytes.data()), static_cast<std::streamsize>(bomb.bytes.size()));
        if (!out) {
            std::cerr << "cannot write " << (folder / bomb.file) << "\n";
            return 1;
        }
    }
    return 0;
}
