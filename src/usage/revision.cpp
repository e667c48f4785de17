/*
 * Defines one constant character array holding a source revision keyword.
 */
#include "common/build.h"

const char kUsageRevision[] = "$Rev: 5389 $";
