/*
 * Gives the process-wide configuration its storage; its tunnel list starts absent.
 */
#include "config/records.h"

Config globalConfig;
