/*
 * Holds the program's revision as one constant string in keyword form.
 */
#include "common/build.h"

const char kMainRevision[] = "$Rev: 6137 $";
