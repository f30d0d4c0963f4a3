// A picture decoded for analysis rather than for showing: packed rows in the face libraries' layout, decoded at
// no more than the size the search needs. A 12-megapixel photo decoded whole costs several times what its
// analysis does; a JPEG decodes at 1/2, 1/4 or 1/8 of its size for a fraction of that, and the faces the
// search may report stay large enough in it. The picture's own size is kept, so that boxes found in the rows
// can be given in the picture's pixels.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct FreeBlock {
    void operator()(uint8_t *aBlock) const { std::free(aBlock); }
};

// A rectangle of a picture's pixels: left and top inclusive, right and bottom exclusive.
struct PixelRegion {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct PictureRows;

// Decodes the picture again, reduced aReduction times (1, 2, 4 or 8: each side divided by it and rounded up,
// ReducedSide), where aRegion lies: aRegion in the picture's own pixels, within the picture; the rows those of
// the whole reduced picture, the region's pixels as a decode of the whole picture at that size has them, the
// rest of the block zero. The block is allocated zeroed, so that the pixels outside the region cost the system
// neither time nor memory. Throws PictureError (a region outside the picture is refused too), std::bad_alloc.
using RegionDecoder = std::function<PictureRows(const PixelRegion &aRegion, int aReduction)>;

struct PictureRows {
    // height rows of width * 3 bytes (B, G, R), top row first, packed one after the other. A malloc block (the
    // face wrapper's pixel buffers are freed with free()), with room for rows padded to 4 bytes.
    std::unique_ptr<uint8_t, FreeBlock> pixels;
    int width = 0;  // of the rows
    int height = 0;
    int pictureWidth = 0;  // of the picture as stored
    int pictureHeight = 0;
    // Picture pixels per row pixel along each axis: the JPEG decoder's reduction exactly (a reduced pixel
    // stands for a whole block of the picture, also at a partial block at the right or bottom edge), the
    // ratio of the sides for a reader that scales.
    double scaleX = 1;
    double scaleY = 1;
    // The reduction the rows were decoded at: 1, 2, 4 or 8 (1 when they are not reduced).
    int reduction = 1;
    // Set where the rows are reduced: a region of the picture decoded again, less reduced, from the data the
    // rows came from (kept for it), for what needs more detail than the rows hold.
    RegionDecoder decodeRegion;

    bool Reduced() const { return width != pictureWidth || height != pictureHeight; }

    // A coordinate of the rows in the picture's pixels, rounded and kept within the picture (0 to its side).
    int PictureX(int aX) const;
    int PictureY(int aY) const;
    // A coordinate of the picture in the rows' pixels, rounded and kept within the rows (0 to their side).
    int RowX(int aX) const;
    int RowY(int aY) const;
};

// A side of a picture reduced aReduction times, as the JPEG decoder reduces it: divided and rounded up.
int ReducedSide(int aSide, int aReduction);

// The reduction (1, 2, 4 or 8) a picture of aWidth x aHeight is decoded with so that its longer side keeps at
// least aMinLongerSide pixels: the largest that does, 1 when none does.
int ReductionFor(uint64_t aWidth, uint64_t aHeight, int aMinLongerSide);

// Bytes of one row padded to 4 bytes, as the pixel blocks are sized.
size_t PaddedRowBytes(int aWidth);

// Reads the picture file at aPath by its content as ReadPictureFile does (same checks, same messages; the
// picture limit applies to the size the header states, before anything is allocated) into rows whose longer
// side is at least aMinLongerSide where the picture has that many (ReductionFor): JPEG through the decoder's
// own reduction, PNG, GIF, TIFF and WebP through Qt's scaled read, BMP whole. A picture without pixels is
// refused too ("the picture is empty"). Throws PictureError.
PictureRows ReadPictureRows(const std::string &aPath, int aMinLongerSide);

}  // namespace platform
