// Writes a frame as an image file: PNG when the tool was built with libpng, else binary PPM.
#pragma once

#include <string>

#include "tools/viewer/file_backend.h"

// The file name extension written by write_frame_image: ".png" or ".ppm".
const char* frame_image_extension();
// Writes image to path; false (with errno set, or a message printed) on failure.
bool write_frame_image(const frame_image& image, const std::string& path);
// Pixels that are not pure black (the alpha byte does not count).
int64_t count_non_black(const frame_image& image);
