/*
 * Defines a constant revision text, kept apart from other code.
 */
#include "common/build.h"

const char kConfigRevision[] = "$Rev: 5502 $";
