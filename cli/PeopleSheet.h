// The page `people --sheet` writes: one row per person with the thumbnails of its faces, the unsorted faces
// last; one self-contained HTML file (the thumbnails are embedded), to open in any browser.
#pragma once

#include "Collection.h"

#include <ostream>
#include <stdexcept>
#include <string>

namespace quorvex::cli {

class SheetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the page to aPath; a picture that cannot be read any more gets an empty frame and a message on aErr.
// Throws SheetError when the page cannot be written.
void WriteSheet(const collection::People &aPeople, const std::string &aPath, std::ostream &aErr);

}  // namespace quorvex::cli
