/*
 * Defines the process's one settings record, starting from the header's defaults.
 */
#include "base/settings.h"

settings_record settings;
