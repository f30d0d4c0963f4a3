/* Return codes of the five face-analysis libraries. */
#ifndef QUORVEX_VENDOR_ERRORDEFS_H
#define QUORVEX_VENDOR_ERRORDEFS_H

enum {
    MERR_NONE = 0,              /* success */
    MERR_INVALID_PARAM = 1,     /* a null or malformed argument, or a setting outside its documented range */
    MERR_NO_MEMORY = 2,         /* the working block is too small for what the engine needs */
    MERR_UNSUPPORTED_IMAGE = 3, /* the image descriptor's pixel format is not one the library reads */
    MERR_BAD_STATE = 4,         /* the handle is not a live engine of this library */
    MERR_FEATURE_PARSE = 5,     /* a feature model whose bytes are not a feature of this library */
    MERR_FEATURE_VERSION = 6,   /* a feature model written by another version of the feature format */
    MERR_MODEL_UNAVAILABLE = 7, /* the network weights are missing or damaged; the engine cannot start */
    MERR_FACE_TOO_SMALL = 8     /* the face region is outside the picture or too small to analyse */
};

#endif
