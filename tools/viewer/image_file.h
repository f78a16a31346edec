// Writes a frame as an image file in the format its name asks for: PNG for ".png" (when the tool
// was built with libpng), binary PPM for ".ppm"; a name without an extension gets the built-in
// format (PNG when built with libpng, else PPM). Other extensions are refused.
#pragma once

#include <string>

#include "tools/viewer/file_backend.h"

// The built-in format's file name extension: ".png" or ".ppm".
const char* frame_image_extension();
// Whether an image can go to path: its format is known by the name, and the file can be written
// (it is, or its folder is, writable). On false, *why says what is wrong, for a message.
bool frame_image_path_ok(const std::string& path, std::string* why);
// Writes image to path; false (with errno set, or a message printed) on failure, or when
// frame_image_path_ok refuses the name.
bool write_frame_image(const frame_image& image, const std::string& path);
// Pixels that are not pure black (the alpha byte does not count).
int64_t count_non_black(const frame_image& image);
