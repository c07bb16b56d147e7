// Placeholder until the desktop window engine lands.
#include "engine.h"

namespace kvgui {
const DisplayEngine* const kSdlDisplay = nullptr;
const InputEngine* const kSdlInput = nullptr;
}  // namespace kvgui
