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
    const std::filesystem::path lFolder = argv[1];
    std::filesystem::create_directories(lFolder);
    for (const auto &lBomb : test_support::PictureBombs()) {
        std::ofstream lOut(lFolder / lBomb.file, std::ios::binary);
        lOut.write(reinterpret_cast<const char *>(lBomb.bytes.data()),
                   static_cast<std::streamsize>(lBomb.bytes.size()));
        if (!lOut) {
            std::cerr << "cannot write " << (lFolder / lBomb.file) << "\n";
            return 1;
        }
    }
    return 0;
}
