/* The working block contract shared by the five libraries.
 *
 * The caller lends each engine one block of memory at initialisation and keeps it until the engine has been
 * released: the caller allocates it and frees it, never the library. Everything the library hands back
 * (face lists, estimates, feature bytes) lives in that block and stays valid until the next call on the same
 * engine or its release; callers copy what they keep. A block smaller than an engine needs makes its
 * initialisation fail with MERR_NO_MEMORY. */
#ifndef QUORVEX_VENDOR_MEMORYDEFS_H
#define QUORVEX_VENDOR_MEMORYDEFS_H

#include <stdint.h>

typedef void *MPVoid;

#endif
