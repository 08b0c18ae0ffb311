// The version both programs print; the build passes the project's version.
#pragma once

#ifndef DORVA_PROJECT_VERSION
#error "DORVA_PROJECT_VERSION comes from the project version of the build"
#endif

constexpr const char* VERSION_TEXT = DORVA_PROJECT_VERSION;
