// The screen as an 8-bit RGB PNG, written under a temporary name and renamed, so that a reader
// never sees half a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "core.h"

namespace kvgui {
namespace {

// Carries libpng's error text from OnPngError back to WritePng through the error pointer; longer
// texts are cut to 255 characters.
struct PngErrors {
  char message[256];
};

// Must not return: it records the text and jumps back to the setjmp in WritePng.
[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  snprintf(errors->message, sizeof errors->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are dropped; only errors end a write.
void OnPngWarning(png_structp, png_const_charp) {}

// Turns one frame row of width pixels, 2 or 4 bytes each in screen.format, into width×3 bytes of
// RGB. In RGB565, 0xFFFF gives 255, 255, 255.
void ConvertRow(const uint8_t* pixels, uint8_t* rgb, int width) {
  for (int x = 0; x < width; ++x, rgb += 3) {
    gal_pixel p = screen.bytes_per_pixel == 2 ? reinterpret_cast<const uint16_t*>(pixels)[x]
                                              : reinterpret_cast<const uint32_t*>(pixels)[x];
    RgbFromPixel(screen.format, p, rgb);
  }
}

// Writes the frame to file. Owns no object with a destructor: libpng leaves by longjmp.
bool WritePng(FILE* file, uint8_t* row, char* error, size_t error_size) {
  PngErrors errors = {"failed"};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, OnPngError, OnPngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    snprintf(error, error_size, "libpng: no memory");
    return false;
  }
  // Every later libpng error lands here with a nonzero value, frees both structures and reports
  // the recorded text.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    snprintf(error, error_size, "libpng: %s", errors.message);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(screen.width),
               static_cast<png_uint_32>(screen.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Snapshots are for tests and automation: speed over size.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // Rows are converted one at a time into the single width×3 buffer. pitch is the byte step
  // between frame rows and may exceed width × bytes per pixel.
  for (int y = 0; y < screen.height; ++y) {
    ConvertRow(screen.frame + static_cast<size_t>(y) * screen.pitch, row, screen.width);
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WriteSnapshot(const char* path, char* error, size_t error_size) {
  if (screen.frame == nullptr) {
    snprintf(error, error_size, "no screen");
    return false;
  }
  char temp[PATH_MAX];
  // snprintf returns the length it needed, so a value ≥ sizeof temp means truncation. mkostemp
  // needs the six X's intact at the end.
  if (snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= static_cast<int>(sizeof temp)) {
    snprintf(error, error_size, "path too long");
    return false;
  }
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    snprintf(error, error_size, "cannot create %s: %s", temp, strerror(errno));
    return false;
  }
  // mkostemp creates the file 0600; this widens it to an ordinary 0644 before it takes path's
  // name.
  fchmod(fd, 0644);
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    snprintf(error, error_size, "fdopen: %s", strerror(errno));
    // fdopen failed, so the descriptor is still this function's to close; after a successful
    // fdopen, fclose closes it.
    close(fd);
    unlink(temp);
    return false;
  }
  auto* row = static_cast<uint8_t*>(malloc(static_cast<size_t>(screen.width) * 3));
  bool written = row != nullptr && WritePng(file, row, error, error_size);
  if (row == nullptr) snprintf(error, error_size, "no memory");
  free(row);
  // fclose flushes buffered data, so a failure here can mean an incomplete file. It is reported
  // only when no earlier error message is already set.
  if (fclose(file) != 0 && written) {
    snprintf(error, error_size, "write %s: %s", temp, strerror(errno));
    written = false;
  }
  // The temporary name is path plus a suffix, so it sits in path's directory and the rename stays
  // within one file system.
  if (written && rename(temp, path) != 0) {
    snprintf(error, error_size, "rename to %s: %s", path, strerror(errno));
    written = false;
  }
  // Any failure removes the temporary file.
  if (!written) unlink(temp);
  return written;
}

}  // namespace kvgui
