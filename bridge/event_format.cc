#include "event_format.h"
