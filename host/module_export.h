// Marks a function or variable as part of the module's exported interface.
#pragma once

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))
