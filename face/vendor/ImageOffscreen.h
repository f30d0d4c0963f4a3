/* The image descriptor every library takes: a picture in memory, borrowed for the length of one call. */
#ifndef QUORVEX_VENDOR_IMAGEOFFSCREEN_H
#define QUORVEX_VENDOR_IMAGEOFFSCREEN_H

#include <stdint.h>

/* 24 bits per pixel, bytes in B, G, R order, rows from the top down. The only format the libraries read. */
#define IMG_PAF_RGB24_B8G8R8 0x201

typedef struct {
    uint32_t u32PixelArrayFormat;
    int32_t i32Width;
    int32_t i32Height;
    uint8_t *ppu8Plane[4]; /* plane 0 holds the pixels; the others are unused for IMG_PAF_RGB24_B8G8R8 */
    int32_t pi32Pitch[4];  /* bytes from one row to the next, at least i32Width * 3 */
} IMG_OFFSCREEN, *LPIMG_OFFSCREEN;

#endif
