/*
 * Defines the one process-wide options object, with every flag false.
 */
#include "common/options.h"

Options options;
