/*
 * Holds one constant: a version-control revision keyword as a character array.
 */
#include "common/build.h"

const char kCommonRevision[] = "$Rev: 5502 $";
