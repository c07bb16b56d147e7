// Placeholder until the evdev engine lands.
#include <cstdio>

#include "engine.h"

namespace kvgui {
namespace {
bool Start(const char*, char* error, size_t size) {
  snprintf(error, size, "not built yet");
  return false;
}
int Fd() { return -1; }
void Pump(const InputSink&) {}
void Stop() {}
}  // namespace
const InputEngine kEvdevInput = {"evdev", Start, Fd, Pump, Stop};
}  // namespace kvgui
