#include "JpegImage.h"

#include "PictureLimits.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <jerror.h>

namespace platform {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the decoding frame.
// Recoverable problems arrive as warnings. Where the data stops before the picture is complete libjpeg pads the
// rest with grey; that is refused as truncation, so a header that claims a huge picture and then ends costs no
// more than the rows actually present. The Huffman decoder reports running into a marker: the end marker means
// the data ran out (a restart marker only damage within one interval, which other viewers show too). The end of
// the data alone is harmless in a single-scan Huffman file whose decoder never ran into the padding: only the end
// marker is missing. A multi-scan file cut between two scans looks just like one without its end marker, and
// arithmetic decoders do not report running out, so there any premature end counts as truncation.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool endOfData;
    bool ranOutOfData;
    bool ranIntoEnd;
    bool multiScan;
};

bool Truncated(const jpeg_decompress_struct &aCinfo, const ErrorManager &aErrors)
{
    return aErrors.ranIntoEnd ||
           (aErrors.endOfData && (aErrors.ranOutOfData || aCinfo.arith_code || aErrors.multiScan));
}

void OnError(j_common_ptr aCinfo)
{
    auto *lManager = reinterpret_cast<ErrorManager *>(aCinfo->err);
    (*aCinfo->err->format_message)(aCinfo, lManager->message);
    if (aCinfo->err->msg_code == JERR_BAD_PRECISION)
        std::strncat(lManager->message, " (only 8-bit JPEG is supported)",
                     sizeof lManager->message - std::strlen(lManager->message) - 1);
    std::longjmp(lManager->jump, 1);
}

void OnMessage(j_common_ptr aCinfo, int aLevel)
{
    if (aLevel >= 0)
        return;
    auto *lManager = reinterpret_cast<ErrorManager *>(aCinfo->err);
    if (aCinfo->err->msg_code == JWRN_JPEG_EOF)
        lManager->endOfData = true;
    if (aCinfo->err->msg_code == JWRN_HIT_MARKER) {
        lManager->ranOutOfData = true;
        if (reinterpret_cast<j_decompress_ptr>(aCinfo)->unread_marker == JPEG_EOI)
            lManager->ranIntoEnd = true;
    }
}

// CMYK (and YCCK, which libjpeg turns into CMYK) to RGB or BGR. Adobe writes the inks inverted (255 = no ink),
// which its APP14 marker tells.
void CmykRowToColour(const JSAMPLE *aCmyk, uint8_t *aColour, JDIMENSION aWidth, bool aInverted, bool aBgr)
{
    for (JDIMENSION x = 0; x < aWidth; ++x, aCmyk += 4, aColour += 3) {
        const unsigned k = aInverted ? aCmyk[3] : 255u - aCmyk[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned lInk = aInverted ? aCmyk[c] : 255u - aCmyk[c];
            aColour[aBgr ? 2 - c : c] = static_cast<uint8_t>((lInk * k + 127) / 255);
        }
    }
}

// Whether the header's size is refused, before anything is allocated; the message then says why.
bool SizeRefused(const jpeg_decompress_struct &aCinfo, size_t aSize, ErrorManager &aErrors)
{
    using namespace quorvex::platform;
    std::string lWhy;
    if (!FitsPictureLimit(aCinfo.image_width, aCinfo.image_height))
        lWhy = PictureLimitMessage(aCinfo.image_width, aCinfo.image_height);
    else if (!FitsDataSize(aCinfo.image_width, aCinfo.image_height, aSize))
        lWhy = DataSizeMessage(aCinfo.image_width, aCinfo.image_height, aSize);
    std::snprintf(aErrors.message, sizeof aErrors.message, "%s", lWhy.c_str());
    return !lWhy.empty();
}

struct DecodeResult {
    bool ok = false;
    std::string message;
};

// Where the decoded rows go: given the output size once it is known, it provides the memory of each row.
// Owned by the caller, outside the jump's reach.
class RowTarget {
public:
    virtual ~RowTarget() = default;
    // False when the memory cannot be had.
    // aWidth x aHeight: the decoded rows; aPictureWidth x aPictureHeight: the picture as stored.
    virtual bool Allocate(int aWidth, int aHeight, int aPictureWidth, int aPictureHeight) = 0;
    virtual uint8_t *Row(int aY) = 0;
    virtual bool Bgr() const = 0;
};

class ImageTarget : public RowTarget {
public:
    explicit ImageTarget(QImage &aImage) : FImage(aImage) {}
    bool Allocate(int aWidth, int aHeight, int, int) override
    {
        FImage = QImage(aWidth, aHeight, QImage::Format_RGB888);
        return !FImage.isNull();
    }
    uint8_t *Row(int aY) override { return FImage.scanLine(aY); }
    bool Bgr() const override { return false; }

private:
    QImage &FImage;
};

// Packed BGR rows of the decoded size. A region's rows are written where they lie, in a block zeroed for the
// rest of the picture (aZeroed), from the column the decoder's crop starts at (Place).
class PackedTarget : public RowTarget {
public:
    explicit PackedTarget(PictureRows &aRows, bool aZeroed = false) : FRows(aRows), FZeroed(aZeroed) {}
    bool Allocate(int aWidth, int aHeight, int aPictureWidth, int aPictureHeight) override
    {
        FRows.pictureWidth = aPictureWidth;
        FRows.pictureHeight = aPictureHeight;
        const size_t lBytes = PaddedRowBytes(aWidth) * static_cast<size_t>(aHeight);
        FRows.pixels.reset(static_cast<uint8_t *>(FZeroed ? std::calloc(lBytes, 1) : std::malloc(lBytes)));
        FRows.width = aWidth;
        FRows.height = aHeight;
        return FRows.pixels != nullptr;
    }
    // The decoder's columns start at aLeft.
    void Place(int aLeft) { FLeft = aLeft; }
    uint8_t *Row(int aY) override { return FRows.pixels.get() + (static_cast<size_t>(aY) * FRows.width + FLeft) * 3; }
    bool Bgr() const override { return true; }

private:
    PictureRows &FRows;
    bool FZeroed;
    int FLeft = 0;
};

// Rows handed to libjpeg per call: its SIMD upsampling works on several rows at a time.
constexpr int kRowsPerRead = 16;

// The part of a decode that a region limits: whole (the default), or the rows and columns of a region in the
// decoded pixels, for which the decoder skips the rows above and crops the columns to its blocks around it.
struct DecodeWindow {
    const PixelRegion *region = nullptr;
    PackedTarget *placed = nullptr;  // told where the cropped columns start
};

// Crops the decoder's columns to the region and skips the rows above it; returns the row after the rows to read.
// The upsampling of the colour planes blends each pixel with its neighbours, which an edge of the crop would
// replace with copies of the edge: the crop reaches one block row and column past the region on each side, so
// that the region's own pixels are those of a whole decode. False when the region lies outside the picture.
bool OpenWindow(jpeg_decompress_struct &aCinfo, const DecodeWindow &aWindow, JDIMENSION &aEnd)
{
    const PixelRegion &lRegion = *aWindow.region;
    if (lRegion.left < 0 || lRegion.top < 0 || lRegion.right <= lRegion.left || lRegion.bottom <= lRegion.top ||
        static_cast<JDIMENSION>(lRegion.right) > aCinfo.output_width ||
        static_cast<JDIMENSION>(lRegion.bottom) > aCinfo.output_height)
        return false;
    const int lBlockWidth = aCinfo.max_h_samp_factor * DCTSIZE;
    const int lBlockHeight = aCinfo.max_v_samp_factor * DCTSIZE;
    JDIMENSION lLeft = static_cast<JDIMENSION>(std::max(lRegion.left - lBlockWidth, 0));
    JDIMENSION lWidth = std::min(static_cast<JDIMENSION>(lRegion.right + lBlockWidth), aCinfo.output_width) - lLeft;
    jpeg_crop_scanline(&aCinfo, &lLeft, &lWidth);
    aWindow.placed->Place(static_cast<int>(lLeft));
    jpeg_skip_scanlines(&aCinfo, static_cast<JDIMENSION>(std::max(lRegion.top - lBlockHeight, 0)));
    aEnd = std::min(static_cast<JDIMENSION>(lRegion.bottom + lBlockHeight), aCinfo.output_height);
    return true;
}

// Everything with a destructor lives outside the jump's reach: the caller owns the target and the row buffer,
// and this frame holds only plain data, so longjmp skips no destructor. aReduction (1, 2, 4 or 8) shrinks
// the picture in the decoder, by its DCT scaling.
DecodeResult DecodeInto(const uint8_t *aData, size_t aSize, unsigned aReduction, RowTarget &aTarget,
                        std::vector<JSAMPLE> &aCmykRow, const DecodeWindow &aWindow = {})
{
    jpeg_decompress_struct lCinfo;
    ErrorManager lErrors;
    std::memset(&lCinfo, 0, sizeof lCinfo);
    lCinfo.err = jpeg_std_error(&lErrors.base);
    lErrors.base.error_exit = OnError;
    lErrors.base.emit_message = OnMessage;
    lErrors.message[0] = '\0';
    lErrors.endOfData = false;
    lErrors.ranOutOfData = false;
    lErrors.ranIntoEnd = false;
    lErrors.multiScan = false;
    const char *volatile lProblem = nullptr;

    if (setjmp(lErrors.jump) != 0) {
        jpeg_destroy_decompress(&lCinfo);
        DecodeResult lFailed;
        lFailed.message = lProblem ? lProblem : lErrors.message;
        return lFailed;
    }
    jpeg_create_decompress(&lCinfo);
    jpeg_mem_src(&lCinfo, aData, static_cast<unsigned long>(aSize));
    jpeg_read_header(&lCinfo, TRUE);
    lErrors.multiScan = jpeg_has_multiple_scans(&lCinfo);

    const bool lCmyk = lCinfo.jpeg_color_space == JCS_CMYK || lCinfo.jpeg_color_space == JCS_YCCK;
    const bool lBgr = aTarget.Bgr();
    lCinfo.out_color_space = lCmyk ? JCS_CMYK : (lBgr ? JCS_EXT_BGR : JCS_RGB);
    lCinfo.scale_num = 1;
    lCinfo.scale_denom = aReduction;
    if (SizeRefused(lCinfo, aSize, lErrors))
        std::longjmp(lErrors.jump, 1);
    jpeg_start_decompress(&lCinfo);
    if (lCinfo.output_components != (lCmyk ? 4 : 3)) {
        lProblem = "JPEG colour space cannot be turned into RGB";
        std::longjmp(lErrors.jump, 1);
    }
    if (!aTarget.Allocate(static_cast<int>(lCinfo.output_width), static_cast<int>(lCinfo.output_height),
                          static_cast<int>(lCinfo.image_width), static_cast<int>(lCinfo.image_height))) {
        lProblem = "not enough memory for the decoded JPEG picture";
        std::longjmp(lErrors.jump, 1);
    }
    JDIMENSION lEnd = lCinfo.output_height;
    if (aWindow.region != nullptr && !OpenWindow(lCinfo, aWindow, lEnd)) {
        lProblem = "the region lies outside the JPEG picture";
        std::longjmp(lErrors.jump, 1);
    }
    const int lBatch = lCmyk ? 1 : kRowsPerRead;
    if (lCmyk)
        aCmykRow.resize(static_cast<size_t>(lCinfo.output_width) * 4);
    const bool lInverted = lCinfo.saw_Adobe_marker;
    while (lCinfo.output_scanline < lEnd) {
        const int lFirst = static_cast<int>(lCinfo.output_scanline);
        const int lCount = std::min<int>(lBatch, static_cast<int>(lEnd) - lFirst);
        JSAMPROW lRows[kRowsPerRead];
        for (int i = 0; i < lCount; ++i)
            lRows[i] = lCmyk ? aCmykRow.data() : aTarget.Row(lFirst + i);
        const JDIMENSION lRead = jpeg_read_scanlines(&lCinfo, lRows, static_cast<JDIMENSION>(lCount));
        if (lRead == 0)
            break;
        if (lCmyk)
            CmykRowToColour(aCmykRow.data(), aTarget.Row(lFirst), lCinfo.output_width, lInverted, lBgr);
        if (Truncated(lCinfo, lErrors))
            break;
    }
    // A region's decode stops at its last row: the rest of the data was checked by the decode that found it.
    if (!Truncated(lCinfo, lErrors) && aWindow.region == nullptr)
        jpeg_finish_decompress(&lCinfo);
    if (Truncated(lCinfo, lErrors)) {
        lProblem = "JPEG data is truncated (premature end of data)";
        std::longjmp(lErrors.jump, 1);
    }
    jpeg_destroy_decompress(&lCinfo);
    DecodeResult lDone;
    lDone.ok = true;
    return lDone;
}

}  // namespace

JpegImage::JpegImage() = default;
JpegImage::~JpegImage() = default;

void JpegImage::LoadFromFile(const std::string &aPath)
{
    MemoryStream lData;
    lData.LoadFromFile(aPath);
    FData = std::move(lData);
    FBitmap.reset();
}

// Takes the bytes from the stream's position to its end.
void JpegImage::LoadFromStream(MemoryStream &aStream)
{
    MemoryStream lData;
    const int64_t lStart = aStream.Position();
    lData.Write(aStream.Memory() + lStart, aStream.Size() - lStart);
    aStream.SetPosition(aStream.Size());
    FData = std::move(lData);
    FBitmap.reset();
}

int JpegImage::Width()
{
    return DecodedBitmap().Width();
}
int JpegImage::Height()
{
    return DecodedBitmap().Height();
}

Bitmap &JpegImage::DecodedBitmap()
{
    if (FBitmap)
        return *FBitmap;
    if (FData.Size() == 0)
        throw JpegError("JPEG decoding failed: no data");
    QImage lImage;
    ImageTarget lTarget(lImage);
    std::vector<JSAMPLE> lCmykRow;
    const DecodeResult lResult = DecodeInto(FData.Memory(), static_cast<size_t>(FData.Size()), 1, lTarget, lCmykRow);
    if (!lResult.ok)
        throw JpegError("JPEG decoding failed: " + lResult.message);
    auto lBitmap = std::make_unique<Bitmap>();
    lBitmap->SetImage(lImage);
    FBitmap = std::move(lBitmap);
    return *FBitmap;
}

void DecodeJpegRows(const uint8_t *aData, size_t aSize, int aReduction, PictureRows &aRows)
{
    PictureRows lRows;
    PackedTarget lTarget(lRows);
    std::vector<JSAMPLE> lCmykRow;
    const DecodeResult lResult = DecodeInto(aData, aSize, static_cast<unsigned>(aReduction), lTarget, lCmykRow);
    if (!lResult.ok)
        throw JpegError("JPEG decoding failed: " + lResult.message);
    lRows.scaleX = aReduction;
    lRows.scaleY = aReduction;
    lRows.reduction = aReduction;
    aRows = std::move(lRows);
}

PictureRows DecodeJpegRegion(const uint8_t *aData, size_t aSize, const PixelRegion &aRegion, int aReduction)
{
    PictureRows lRows;
    PackedTarget lTarget(lRows, true);
    std::vector<JSAMPLE> lCmykRow;
    const DecodeResult lResult =
        DecodeInto(aData, aSize, static_cast<unsigned>(aReduction), lTarget, lCmykRow, {&aRegion, &lTarget});
    if (!lResult.ok)
        throw JpegError("JPEG decoding failed: " + lResult.message);
    lRows.scaleX = aReduction;
    lRows.scaleY = aReduction;
    lRows.reduction = aReduction;
    return lRows;
}

}  // namespace platform
