#include "tools/viewer/image_file.h"

#include <cstdio>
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
  for (int32_t i = 0; i < width; ++i) {
    rgb[3 * i] = bgra[4 * i + 2];
    rgb[3 * i + 1] = bgra[4 * i + 1];
    rgb[3 * i + 2] = bgra[4 * i];
  }
}

}  // namespace

int64_t count_non_black(const frame_image& image) {
  int64_t n = 0;
  for (size_t i = 0; i + 3 < image.bgra.size(); i += 4) {
    if (image.bgra[i] | image.bgra[i + 1] | image.bgra[i + 2]) ++n;
  }
  return n;
}

#ifdef ZYK_VIEWER_PNG

const char* frame_image_extension() { return ".png"; }

bool write_frame_image(const frame_image& image, const std::string& path) {
  if (image.width < 1 || image.height < 1) return false;
  std::unique_ptr<FILE, file_closer> file(fopen(path.c_str(), "wb"));
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<uint8_t> row(size_t(image.width) * 3);
  if (setjmp(png_jmpbuf(png))) {  // libpng reports its errors here
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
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

const char* frame_image_extension() { return ".ppm"; }

bool write_frame_image(const frame_image& image, const std::string& path) {
  if (image.width < 1 || image.height < 1) return false;
  std::unique_ptr<FILE, file_closer> file(fopen(path.c_str(), "wb"));
  if (!file) return false;
  fprintf(file.get(), "P6\n%d %d\n255\n", image.width, image.height);
  std::vector<uint8_t> row(size_t(image.width) * 3);
  for (int32_t r = 0; r < image.height; ++r) {
    to_rgb(&image.bgra[size_t(r) * size_t(image.width) * 4], image.width, row.data());
    if (fwrite(row.data(), 1, row.size(), file.get()) != row.size()) return false;
  }
  return fflush(file.get()) == 0;
}

#endif
