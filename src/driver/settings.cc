/*
 * Defines the one settings record, a global with static lifetime.
 */
#include "driver/settings.h"

settings_record settings;
