// Builds without SDL2 have no desktop window engine.
#include "engine.h"

namespace kvgui {
const DisplayEngine* const kSdlDisplay = nullptr;
const InputEngine* const kSdlInput = nullptr;
}  // namespace kvgui
