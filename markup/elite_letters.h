// Elite lettering: visible letters raised to upper case, six of them replaced by
// look-alike characters of code page 437.
#pragma once

#include <cstdint>

#include "host/module_export.h"

// Rewrites the visible characters of a markup text in place; codes stay untouched.
MODULE_EXPORT void elite_letters(char* text);
