/*
 * Defines a single constant string that holds a source revision keyword.
 */
#include "common/build.h"

const char kProcattrRevision[] = "$Rev: 5347 $";
