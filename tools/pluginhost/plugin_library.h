// libhbq_receiver.so as the host loads it: by name or path with dlopen, through its four
// exports. Loaded once by the main thread before any window is registered; never unloaded (its
// threads run until the process ends).
#pragma once

#include <string>

#include "receiver/plugin/hbq_receiver.h"

struct plugin_library {
  decltype(&HBQ_Startup) startup = nullptr;
  decltype(&HBQ_RenderFrame) render = nullptr;
  decltype(&HBQ_Shutdown) shutdown = nullptr;
  decltype(&HBQ_SetRgbShifts) set_rgb_shifts = nullptr;
};

// Loads the library and finds its exports; false with the reason in *error otherwise.
bool load_plugin_library(const std::string& name, plugin_library* out, std::string* error);
