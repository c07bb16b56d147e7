// Placeholder until the framebuffer engine lands.
#include <cstdio>

#include "engine.h"

namespace kvgui {
namespace {
bool Start(const char*, int*, int*, PixelFormat*, char* error, size_t size) {
  snprintf(error, size, "not built yet");
  return false;
}
void Present(const uint8_t*, int, const RECT&) {}
void Stop() {}
}  // namespace
const DisplayEngine kFbdevDisplay = {"fbdev", Start, Present, Stop};
}  // namespace kvgui
