// Turns picture data in memory into Windows bitmap file data in memory.
#pragma once

#include "MemoryStream.h"

// Writes BMP file data (24 bits per pixel, rows from offset 54, bottom row first) for the picture data of
// aJpgStream, read by its content as platform::DecodePicture reads it (JPEG, BMP, PNG, GIF, TIFF, WebP), into
// aOutStream at its position, then sets aOutStream's position to 0. A null aJpgStream gives false
// and writes nothing. Data that cannot be decoded gives false and one "GDI+转换格式错误" line on the debugger
// output; aOutStream then holds whatever had been written.
bool JpgToBmpStream(platform::MemoryStream *aJpgStream, platform::MemoryStream &aOutStream);
