/*
 * Reads a comma-separated file line by line into rows of text cells, leaving any conversion to the
 * caller. A file that cannot be opened gives no rows, just like one with only a header.
 */
#include "support/CsvFile.h"

#include <fstream>
#include <sstream>

namespace quorvex::engine::testing {

std::vector<std::vector<std::string>> ReadCsv(const std::filesystem::path &aFile)
{
    std::ifstream lStream(aFile);
    std::vector<std::vector<std::string>> lRows;
    std::string lLine;
    std::getline(lStream, lLine);  // header
    while (std::getline(lStream, lLine)) {
        if (!lLine.empty() && lLine.back() == '\r')
            lLine.pop_back();
        std::vector<std::string> lCells;
        std::stringstream lCellStream(lLine);
        // "a,,b" gives three cells, the middle one empty, but "a,b," gives two: nothing follows
        // the last comma.
        for (std::string lCell; std::getline(lCellStream, lCell, ',');)
            lCells.push_back(lCell);
        if (!lCells.empty())
            lRows.push_back(std::move(lCells));
    }
    return lRows;
}

}  // namespace quorvex::engine::testing
