/* Where the engines find their network weights. Not one of the five libraries: the one setting our engine adds
 * beside them, so that a program can name the folder instead of changing its own environment.
 *
 * Each engine reads the folder once, when it is initialised, and keeps it; networks and weights are loaded
 * once per folder and process. Without a call (or after a call with NULL or ""), the folder is
 * $QUORVEX_MODELS when set and not empty, else "models" beside the program, else ../share/quorvex/models
 * beside it (an installed tree). */
#ifndef QUORVEX_VENDOR_MODEL_FOLDER_H
#define QUORVEX_VENDOR_MODEL_FOLDER_H

#include "CommonDefs.h"
#include "ErrorDefs.h"

/* Sets the folder for engines initialised after the call; engines already live keep theirs. The text is
 * copied: MERR_NONE, or MERR_NO_MEMORY when it cannot be. */
FACE_EXTERN_C MRESULT FaceEngine_SetModelFolder(const char *szFolder);

#endif
