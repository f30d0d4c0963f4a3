// Picture data in memory into BMP file data in memory.
#include "UJpgToBmpStream.h"

#include "DebugOutput.h"
#include "PictureFile.h"

bool JpgToBmpStream(platform::MemoryStream *aJpgStream, platform::MemoryStream &aOutStream)
{
    if (aJpgStream == nullptr) {
        return false;
    }
    try {
        aJpgStream->SetPosition(0);
        platform::Bitmap lBitmap;
        platform::DecodePicture(aJpgStream->Memory(), static_cast<size_t>(aJpgStream->Size()), lBitmap);
        lBitmap.SetPixelFormat(platform::PixelFormat::Bit24);
        lBitmap.SaveToStream(aOutStream);
        aOutStream.SetPosition(0);
        return true;
    } catch (...) {
        // The line the program has always written here ("GDI+ format conversion error"): the data could not be
        // decoded or written out as BMP data. It goes straight to the debugger, not through OnLog.
        platform::OutputDebugString(u"GDI+转换格式错误");
        return false;
    }
}
