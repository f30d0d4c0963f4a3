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

bool Truncated(const jpeg_decompress_struct &cinfo, const ErrorManager &errors)
{
    return errors.ranIntoEnd || (errors.endOfData && (errors.ranOutOfData || cinfo.arith_code || errors.multiScan));
}

void OnError(j_common_ptr cinfo)
{
    auto *manager = reinterpret_cast<ErrorManager *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    if (cinfo->err->msg_code == JERR_BAD_PRECISION)
        std::strncat(manager->message, " (only 8-bit JPEG is supported)",
                     sizeof manager->message - std::strlen(manager->message) - 1);
    std::longjmp(manager->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    auto *manager = reinterpret_cast<ErrorManager *>(cinfo->err);
    if (cinfo->err->msg_code == JWRN_JPEG_EOF)
        manager->endOfData = true;
    if (cinfo->err->msg_code == JWRN_HIT_MARKER) {
        manager->ranOutOfData = true;
        if (reinterpret_cast<j_decompress_ptr>(cinfo)->unread_marker == JPEG_EOI)
            manager->ranIntoEnd = true;
    }
}

// CMYK (and YCCK, which libjpeg turns into CMYK) to RGB. Adobe writes the inks inverted (255 = no ink), which
// its APP14 marker tells.
void CmykRowToRgb(const JSAMPLE *cmyk, uint8_t *rgb, JDIMENSION width, bool inverted)
{
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
            rgb[c] = static_cast<uint8_t>((ink * k + 127) / 255);
        }
    }
}

// Whether the header's size is refused, before anything is allocated; the message then says why.
bool SizeRefused(const jpeg_decompress_struct &cinfo, size_t size, ErrorManager &errors)
{
    using namespace quorvex::platform;
    std::string why;
    if (!FitsPictureLimit(cinfo.image_width, cinfo.image_height))
        why = PictureLimitMessage(cinfo.image_width, cinfo.image_height);
    else if (!FitsDataSize(cinfo.image_width, cinfo.image_height, size))
        why = DataSizeMessage(cinfo.image_width, cinfo.image_height, size);
    std::snprintf(errors.message, sizeof errors.message, "%s", why.c_str());
    return !why.empty();
}

struct DecodeResult {
    bool ok = false;
    std::string message;
};

// Everything with a destructor lives outside the jump's reach: the caller owns the image, and this frame holds
// only plain data, so longjmp skips no destructor.
DecodeResult DecodeInto(const uint8_t *data, size_t size, QImage &image, std::vector<JSAMPLE> &cmykRow)
{
    jpeg_decompress_struct cinfo;
    ErrorManager errors;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    errors.base.emit_message = OnMessage;
    errors.message[0] = '\0';
    errors.endOfData = false;
    errors.ranOutOfData = false;
    errors.ranIntoEnd = false;
    errors.multiScan = false;
    const char *volatile problem = nullptr;

    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        DecodeResult failed;
        failed.message = problem ? problem : errors.message;
        return failed;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    errors.multiScan = jpeg_has_multiple_scans(&cinfo);

    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    if (SizeRefused(cinfo, size, errors))
        std::longjmp(errors.jump, 1);
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != (cmyk ? 4 : 3)) {
        problem = "JPEG colour space cannot be turned into RGB";
        std::longjmp(errors.jump, 1);
    }
    image = QImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), QImage::Format_RGB888);
    if (image.isNull()) {
        problem = "not enough memory for the decoded JPEG picture";
        std::longjmp(errors.jump, 1);
    }
    if (cmyk)
        cmykRow.resize(static_cast<size_t>(cinfo.output_width) * 4);
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        uint8_t *line = image.scanLine(static_cast<int>(cinfo.output_scanline));
        JSAMPROW row = cmyk ? cmykRow.data() : line;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            break;
        if (cmyk)
            CmykRowToRgb(cmykRow.data(), line, cinfo.output_width, inverted);
        if (Truncated(cinfo, errors))
            break;
    }
    if (!Truncated(cinfo, errors))
        jpeg_finish_decompress(&cinfo);
    if (Truncated(cinfo, errors)) {
        problem = "JPEG data is truncated (premature end of data)";
        std::longjmp(errors.jump, 1);
    }
    jpeg_destroy_decompress(&cinfo);
    DecodeResult done;
    done.ok = true;
    return done;
}

}  // namespace

JpegImage::JpegImage() = default;
JpegImage::~JpegImage() = default;

void JpegImage::LoadFromFile(const std::string &path)
{
    MemoryStream data;
    data.LoadFromFile(path);
    data_ = std::move(data);
    bitmap_.reset();
}

// Takes the bytes from the stream's position to its end.
void JpegImage::LoadFromStream(MemoryStream &stream)
{
    MemoryStream data;
    const int64_t start = stream.Position();
    data.Write(stream.Memory() + start, stream.Size() - start);
    stream.SetPosition(stream.Size());
    data_ = std::move(data);
    bitmap_.reset();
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
    if (bitmap_)
        return *bitmap_;
    if (data_.Size() == 0)
        throw JpegError("JPEG decoding failed: no data");
    QImage image;
    std::vector<JSAMPLE> cmykRow;
    const DecodeResult result = DecodeInto(data_.Memory(), static_cast<size_t>(data_.Size()), image, cmykRow);
    if (!result.ok)
        throw JpegError("JPEG decoding failed: " + result.message);
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->SetImage(image);
    bitmap_ = std::move(bitmap);
    return *bitmap_;
}

}  // namespace platform
