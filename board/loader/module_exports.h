// Telling a module file from any other shared object without running it:
// the file passes the loader's ELF checks and its dynamic symbol table
// defines the six exports of the module interface, each of its kind and size.
// Nothing of the file is mapped or executed, so a library's constructors never run.
#pragma once

#include <string>

struct ModuleImage;

// True when the image's dynamic symbol table defines, with default
// visibility, the objects host_ops (a HostOps table), pc_interrupt (a
// function pointer) and module_data_segment (16 bits) and the functions
// module_startup, module_main and module_closing. False with `why` saying
// what is missing or wrong.
bool loader_exports_check(const ModuleImage& image, std::string& why);

// Takes a private copy of the file at `path` (loader_image_take) and checks
// its exports: "" for a module, else why it is none.
std::string loader_module_check(const std::string& path);
