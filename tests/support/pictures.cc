/*
 * Writes JPEG fixtures with libjpeg and reads PNG snapshots back with libpng. WriteJpeg asks the
 * colour callback for every pixel and compresses one RGB scanline at a time. ReadPng opens the
 * file and hands it to ReadPngFile, which reads the rows into a malloc'd buffer under a setjmp
 * handler. ReadPng then copies that buffer into png->rgb and frees it. libpng errors reach the
 * caller as the text OnPngError leaves in ReadPng's 256-byte message array.
 */
#include "pictures.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <png.h>

bool WriteJpeg(const std::string& path, int width, int height,
               const std::function<Rgb8(int, int)>& colour) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // One scanline, reused for every row, holding three samples per pixel: a 4-pixel-wide image
  // needs 12.
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb8 c = colour(x, y);
      row[x * 3] = static_cast<JSAMPLE>(c.r);
      row[x * 3 + 1] = static_cast<JSAMPLE>(c.g);
      row[x * 3 + 2] = static_cast<JSAMPLE>(c.b);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return fclose(file) == 0;
}

namespace {

// libpng leaves by longjmp; ReadPngFile keeps nothing with a destructor alive across it.
void OnPngError(png_structp png, png_const_charp message) {
  // The error pointer is the message array that ReadPng passes down, which is why 256 bytes are
  // written at most.
  snprintf(static_cast<char*>(png_get_error_ptr(png)), 256, "%s", message);
  png_longjmp(png, 1);
}

bool ReadPngFile(FILE* file, int* width, int* height, uint8_t** pixels, char* error) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, OnPngError, nullptr);
  png_infop info = png_create_info_struct(png);
  // volatile so the cleanup branch sees the buffer set after setjmp; if the error comes before the
  // malloc, free gets nullptr.
  uint8_t* volatile data = nullptr;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    free(data);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  if (png_get_bit_depth(png, info) != 8 || png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB) {
    // png_error ends in OnPngError's longjmp to the setjmp branch above, so this call never
    // returns here.
    png_error(png, "not 8-bit RGB");
  }
  *width = static_cast<int>(png_get_image_width(png, info));
  *height = static_cast<int>(png_get_image_height(png, info));
  data = static_cast<uint8_t*>(malloc(static_cast<size_t>(*width) * *height * 3));
  for (int y = 0; y < *height; ++y)
    png_read_row(png, data + static_cast<size_t>(y) * *width * 3, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  *pixels = data;
  return true;
}

}  // namespace

bool ReadPng(const std::string& path, Png* png, std::string* error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path;
    return false;
  }
  char message[256] = "";
  uint8_t* pixels = nullptr;
  bool ok = ReadPngFile(file, &png->width, &png->height, &pixels, message);
  fclose(file);
  if (!ok) {
    *error = message;
    return false;
  }
  // width*height*3 bytes, matching the malloc size in ReadPngFile: a 2x2 picture gives 12.
  png->rgb.assign(pixels, pixels + static_cast<size_t>(png->width) * png->height * 3);
  free(pixels);
  return true;
}
