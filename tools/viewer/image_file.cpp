/*
 * Writes a frame_image as a binary PPM or, when built with libpng, a PNG, with the format chosen
 * from the file name's extension by format_of. frame_image_path_ok runs the same name check and
 * adds a writability check, so a caller can refuse a path before it has a frame. write_frame_image
 * uses format_of to pick a writer. Both writers turn each BGRA row into RGB with to_rgb in one
 * reused row buffer and write the rows top-down. count_non_black is a separate pixel count over
 * the BGRA bytes.
 */
#include "tools/viewer/image_file.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef ZYK_VIEWER_PNG
#include <png.h>
#endif

namespace {

struct file_closer {
  void operator()(FILE* f) const { fclose(f); }
};

// One row of BGRA as RGB.
void to_rgb(const uint8_t* bgra, int32_t width, uint8_t* rgb) {
  // Takes bytes 2, 1 and 0 of each 4-byte pixel and drops byte 3, so the output row holds width *
  // 3 bytes.
  for (int32_t i = 0; i < width; ++i) {
    rgb[3 * i] = bgra[4 * i + 2];
    rgb[3 * i + 1] = bgra[4 * i + 1];
    rgb[3 * i + 2] = bgra[4 * i];
  }
}

#ifdef ZYK_VIEWER_PNG
constexpr bool kHavePng = true;
#else
constexpr bool kHavePng = false;
#endif

enum class image_format { png, ppm, refused };

// ".png" or ".ppm" in any case, or the built-in format for a name without an extension.
image_format format_of(const std::string& path, std::string* why) {
  // A dot counts as an extension only after the last slash and not as the name's first character:
  // "x/.hidden" (slash 1, dot 2) and "a.b/c" (dot 1 before slash 3) both get the built-in format,
  // while "f.png.bmp" yields ".bmp" and is refused.
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1)) {
    return kHavePng ? image_format::png : image_format::ppm;
  }
  const char* ext = path.c_str() + dot;
  if (strcasecmp(ext, ".ppm") == 0) return image_format::ppm;
  if (strcasecmp(ext, ".png") == 0) {
    if (kHavePng) return image_format::png;
    *why = "this build writes no PNG (it was built without libpng); name the file .ppm";
    return image_format::refused;
  }
  *why = std::string("cannot write ") + ext + " images; name the file .png or .ppm";
  return image_format::refused;
}

bool write_ppm(const frame_image& image, const std::string& path) {
  std::unique_ptr<FILE, file_closer> file(fopen(path.c_str(), "wb"));
  if (!file) return false;
  // The header is "P6", the width and height, and a maximum value of 255, so each sample is one
  // byte.
  fprintf(file.get(), "P6\n%d %d\n255\n", image.width, image.height);
  std::vector<uint8_t> row(size_t(image.width) * 3);
  for (int32_t r = 0; r < image.height; ++r) {
    to_rgb(&image.bgra[size_t(r) * size_t(image.width) * 4], image.width, row.data());
    if (fwrite(row.data(), 1, row.size(), file.get()) != row.size()) return false;
  }
  // Pushes the buffered bytes out so a failed write shows in the result before the closer closes
  // the file.
  return fflush(file.get()) == 0;
}

bool write_png(const frame_image& image, const std::string& path);

}  // namespace

const char* frame_image_extension() { return kHavePng ? ".png" : ".ppm"; }

bool frame_image_path_ok(const std::string& path, std::string* why) {
  if (path.empty()) {
    *why = "no file name";
    return false;
  }
  if (format_of(path, why) == image_format::refused) return false;
  // An existing file must itself be writable. Otherwise its folder must be a writable, searchable
  // directory: "g.ppm" checks ".", "/g.ppm" checks "/", and "no/such/folder/g.ppm" checks
  // "no/such/folder".
  if (access(path.c_str(), F_OK) == 0) {
    if (access(path.c_str(), W_OK) == 0) return true;
    *why = std::string("cannot write ") + path + ": " + strerror(errno);
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  const bool not_folder = stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  if (!not_folder && access(folder.c_str(), W_OK | X_OK) == 0) return true;
  // When stat finds something that is not a directory, errno is set to ENOTDIR so the message
  // names that cause. In the other cases the message uses the errno left by the failed access.
  if (not_folder) errno = ENOTDIR;
  *why = std::string("cannot write into ") + folder + ": " + strerror(errno);
  return false;
}

bool write_frame_image(const frame_image& image, const std::string& path) {
  // An image with no pixels is refused before any file is opened, so no file is created.
  if (image.width < 1 || image.height < 1) return false;
  std::string why;
  switch (format_of(path, &why)) {
    case image_format::png:
      return write_png(image, path);
    case image_format::ppm:
      return write_ppm(image, path);
    case image_format::refused:
      break;
  }
  fprintf(stderr, "%s\n", why.c_str());
  return false;
}

int64_t count_non_black(const frame_image& image) {
  int64_t n = 0;
  for (size_t i = 0; i + 3 < image.bgra.size(); i += 4) {
    if (image.bgra[i] | image.bgra[i + 1] | image.bgra[i + 2]) ++n;
  }
  return n;
}

namespace {

#ifdef ZYK_VIEWER_PNG

bool write_png(const frame_image& image, const std::string& path) {
  std::unique_ptr<FILE, file_closer> file(fopen(path.c_str(), "wb"));
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<uint8_t> row(size_t(image.width) * 3);
  // libpng jumps back here on an error, and the function then frees both structs and returns
  // false.
  if (setjmp(png_jmpbuf(png))) {  // libpng reports its errors here
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  // Uses 8 bits per channel, RGB without alpha and no interlacing, matching the 3-byte rows from
  // to_rgb.
  png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t r = 0; r < image.height; ++r) {
    to_rgb(&image.bgra[size_t(r) * size_t(image.width) * 4], image.width, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return fflush(file.get()) == 0;
}

#else

// format_of never returns png in a build without libpng, so write_frame_image never reaches this
// version.
bool write_png(const frame_image&, const std::string&) { return false; }

#endif

}  // namespace
