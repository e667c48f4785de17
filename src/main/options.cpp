/*
 * Defines the one process-wide option set; every switch starts false.
 */
#include "main/options.h"

Options options;
