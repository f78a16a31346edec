// Loading shared libraries by name (dlopen), with the system's library names.
#pragma once

#include <string>

namespace zyk::platform {

// "zyk_patch.dll" (or "zyk_patch") -> "libzyk_patch.so"; a name that already ends in ".so" or
// holds a '/' is kept as it is.
std::string library_file_name(const char* name);

// Loads a library by name: beside the module that contains this layer (the deliverable that calls
// it), then in ../lib from there, then by the system's search. A name holding a '/' is loaded from
// that path only. Returns the handle, or nullptr (load_error() then says why).
void* load_library(const char* name);
void* find_symbol(void* handle, const char* symbol);
void close_library(void* handle);
// The last loader error of the calling thread, "" when none.
std::string load_error();

// Folder of the module that contains this layer (no trailing '/'); "" when unknown.
std::string own_module_dir();

}  // namespace zyk::platform
