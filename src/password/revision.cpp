/*
 * Holds one revision marker string as a constant array with static storage.
 */
#include "common/build.h"

const char kPasswordRevision[] = "$Rev: 5546 $";
