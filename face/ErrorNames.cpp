/*
 * Scans the table row by row; the first match wins.
 */
#include "ErrorNames.h"

const char *ErrorName(int32_t ACode)
{
    for (const TErrorName &lRow : kErrorNames) {
        if (lRow.Code == ACode) {
            return lRow.Name;
        }
    }
    return "MERR_UNKNOWN";
}
