// Bitmaps: JPEG files decoded with libjpeg into the screen's pixel format.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "core.h"

namespace kvgui {
namespace {

// Larger pictures are refused rather than allocated: the screen is 480x272.
constexpr JDIMENSION kMaxSide = 8192;

// libjpeg reports errors through error_exit, which must not return. Ours jumps back into
// DecodeJpeg, which owns no object with a destructor, so the jump skips nothing that must run.
struct JpegErrors {
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  longjmp(errors->jump, 1);
}

// A warning means corrupt or missing data (a truncated file is one, padded with grey by the
// library), so it fails the load like an error does.
void OnJpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) OnJpegError(cinfo);
}

void ConvertRow(const uint8_t* rgb, uint8_t* out, int width, PixelFormat format) {
  if (BytesPerPixel(format) == 2) {
    auto* p = reinterpret_cast<uint16_t*>(out);
    for (int x = 0; x < width; ++x, rgb += 3) {
      p[x] = static_cast<uint16_t>(PixelFromRgb(format, rgb[0], rgb[1], rgb[2]));
    }
  } else {
    auto* p = reinterpret_cast<uint32_t*>(out);
    for (int x = 0; x < width; ++x, rgb += 3) p[x] = PixelFromRgb(format, rgb[0], rgb[1], rgb[2]);
  }
}

// Decodes file into bitmap; 0 when done, else non-zero with the reason in why.
int DecodeJpeg(FILE* file, PBITMAP bitmap, char* why, size_t why_size) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  memset(&cinfo, 0, sizeof cinfo);
  uint8_t* volatile bits = nullptr;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = OnJpegError;
  errors.manager.emit_message = OnJpegMessage;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    free(bits);
    snprintf(why, why_size, "not a readable JPEG: %s", errors.message);
    return -2;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&cinfo);
  if (cinfo.output_width == 0 || cinfo.output_height == 0 || cinfo.output_width > kMaxSide ||
      cinfo.output_height > kMaxSide) {
    snprintf(why, why_size, "picture of %ux%u pixels is too large", cinfo.output_width,
             cinfo.output_height);
    jpeg_destroy_decompress(&cinfo);
    return -3;
  }
  jpeg_start_decompress(&cinfo);
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  const int pitch = width * screen.bytes_per_pixel;
  bits = static_cast<uint8_t*>(malloc(static_cast<size_t>(pitch) * height));
  if (bits == nullptr) {
    snprintf(why, why_size, "no memory for %dx%d pixels", width, height);
    jpeg_destroy_decompress(&cinfo);
    return -3;
  }
  // The row buffer lives in the library's pool, so the jump back frees it with cinfo.
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * 3, 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    int y = static_cast<int>(cinfo.output_scanline);
    if (jpeg_read_scanlines(&cinfo, row, 1) != 1) {
      OnJpegError(reinterpret_cast<j_common_ptr>(&cinfo));
    }
    ConvertRow(row[0], bits + static_cast<size_t>(y) * pitch, width, screen.format);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  *bitmap = BITMAP{
      BMP_TYPE_NORMAL, static_cast<uint8_t>(screen.bytes_per_pixel), 0, width, height, pitch, bits};
  return 0;
}

}  // namespace
}  // namespace kvgui

using namespace kvgui;

int LoadBitmapFromFile(HDC hdc, PBITMAP bitmap, const char* path) {
  if (bitmap == nullptr || path == nullptr) return -1;
  if (screen.frame == nullptr) {
    fprintf(stderr, "kvgui: bitmap %s: InitGUI has not run\n", path);
    return -1;
  }
  FILE* file = fopen(path, "rbe");
  if (file == nullptr) {
    fprintf(stderr, "kvgui: bitmap %s: %s\n", path, strerror(errno));
    return -1;
  }
  char why[JMSG_LENGTH_MAX + 64] = "";
  int result = DecodeJpeg(file, bitmap, why, sizeof why);
  fclose(file);
  if (result != 0) fprintf(stderr, "kvgui: bitmap %s: %s\n", path, why);
  return result;
}

gal_pixel GetPixelInBitmapEx(const BITMAP* bitmap, int x, int y, uint8_t* alpha) {
  if (alpha != nullptr) *alpha = 255;
  if (bitmap == nullptr || bitmap->bits == nullptr || x < 0 || y < 0 || x >= bitmap->width ||
      y >= bitmap->height) {
    return 0;
  }
  const uint8_t* row = bitmap->bits + static_cast<size_t>(y) * bitmap->pitch;
  if (bitmap->bytes_per_pixel == 2) return reinterpret_cast<const uint16_t*>(row)[x];
  return reinterpret_cast<const uint32_t*>(row)[x];
}

void UnloadBitmap(PBITMAP bitmap) {
  if (bitmap == nullptr) return;
  free(bitmap->bits);
  bitmap->bits = nullptr;
}
