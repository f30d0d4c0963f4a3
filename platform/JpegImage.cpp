#include "JpegImage.h"

#include "PictureLimits.h"

#include <csetjmp>
#include <cstdio>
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

// CMYK (and YCCK, which libjpeg turns into CMYK) to RGB. Adobe writes the inks inverted (255 = no ink), which
// its APP14 marker tells.
void CmykRowToRgb(const JSAMPLE *aCmyk, uint8_t *aRgb, JDIMENSION aWidth, bool aInverted)
{
    for (JDIMENSION x = 0; x < aWidth; ++x, aCmyk += 4, aRgb += 3) {
        const unsigned k = aInverted ? aCmyk[3] : 255u - aCmyk[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned lInk = aInverted ? aCmyk[c] : 255u - aCmyk[c];
            aRgb[c] = static_cast<uint8_t>((lInk * k + 127) / 255);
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

// Everything with a destructor lives outside the jump's reach: the caller owns the image, and this frame holds
// only plain data, so longjmp skips no destructor.
DecodeResult DecodeInto(const uint8_t *aData, size_t aSize, QImage &aImage, std::vector<JSAMPLE> &aCmykRow)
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
    lCinfo.out_color_space = lCmyk ? JCS_CMYK : JCS_RGB;
    if (SizeRefused(lCinfo, aSize, lErrors))
        std::longjmp(lErrors.jump, 1);
    jpeg_start_decompress(&lCinfo);
    if (lCinfo.output_components != (lCmyk ? 4 : 3)) {
        lProblem = "JPEG colour space cannot be turned into RGB";
        std::longjmp(lErrors.jump, 1);
    }
    aImage =
        QImage(static_cast<int>(lCinfo.output_width), static_cast<int>(lCinfo.output_height), QImage::Format_RGB888);
    if (aImage.isNull()) {
        lProblem = "not enough memory for the decoded JPEG picture";
        std::longjmp(lErrors.jump, 1);
    }
    if (lCmyk)
        aCmykRow.resize(static_cast<size_t>(lCinfo.output_width) * 4);
    const bool lInverted = lCinfo.saw_Adobe_marker;
    while (lCinfo.output_scanline < lCinfo.output_height) {
        uint8_t *lLine = aImage.scanLine(static_cast<int>(lCinfo.output_scanline));
        JSAMPROW lRow = lCmyk ? aCmykRow.data() : lLine;
        if (jpeg_read_scanlines(&lCinfo, &lRow, 1) != 1)
            break;
        if (lCmyk)
            CmykRowToRgb(aCmykRow.data(), lLine, lCinfo.output_width, lInverted);
        if (Truncated(lCinfo, lErrors))
            break;
    }
    if (!Truncated(lCinfo, lErrors))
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
    std::vector<JSAMPLE> lCmykRow;
    const DecodeResult lResult = DecodeInto(FData.Memory(), static_cast<size_t>(FData.Size()), lImage, lCmykRow);
    if (!lResult.ok)
        throw JpegError("JPEG decoding failed: " + lResult.message);
    auto lBitmap = std::make_unique<Bitmap>();
    lBitmap->SetImage(lImage);
    FBitmap = std::move(lBitmap);
    return *FBitmap;
}

}  // namespace platform
