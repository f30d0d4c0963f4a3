/* How many threads the engines' networks use. Not one of the five libraries: a setting our engine adds beside
 * them (as model_folder.h), so that a program passes the count with its calls instead of changing its
 * environment, and two threads of one program may ask for different counts at once.
 *
 * The setting belongs to the calling thread and holds for every engine call that thread makes until it is set
 * again: the initialisations (the networks are prepared for the count in force) and the analyses. Without a
 * setting (or after setting 0), the count is the default: $QUORVEX_THREADS when it is digits only, from 1 to
 * FACEENGINE_MOST_THREADS, else the machine's cores. Results agree whatever the count, to rounding in their
 * last bits. */
#ifndef QUORVEX_VENDOR_ENGINE_THREADS_H
#define QUORVEX_VENDOR_ENGINE_THREADS_H

#include "CommonDefs.h"
#include "ErrorDefs.h"

#define FACEENGINE_MOST_THREADS 1024

/* Sets the calling thread's count: 1 to FACEENGINE_MOST_THREADS, or 0 for the default. MERR_NONE, or
 * MERR_INVALID_PARAM for any other value (the setting is then unchanged). */
FACE_EXTERN_C MRESULT FaceEngine_SetThreads(int32_t lThreads);

/* The calling thread's setting: what FaceEngine_SetThreads last set there, 0 when none. */
FACE_EXTERN_C int32_t FaceEngine_GetThreads(void);

/* The default count, as described above. */
FACE_EXTERN_C int32_t FaceEngine_DefaultThreads(void);

/* The rule for a count written out, which $QUORVEX_THREADS follows: digits only, from 1 to
 * FACEENGINE_MOST_THREADS. The count, or 0 when szText breaks the rule (or is NULL). */
FACE_EXTERN_C int32_t FaceEngine_ReadThreads(const char *szText);

#endif
