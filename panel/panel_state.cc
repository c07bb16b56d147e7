/*
 * Defines the shared state: everything starts zeroed except ui_status, which starts idle, and the
 * counts stay zero until LoadLayoutConfig runs.
 */
#include "panel_state.h"

#include <cstring>

std::atomic<int32_t> ui_status{STATUS_IDLE};
std::mutex key_mutex;
char Key_text[kKeyBufferSize];
char Key_text_reset[kKeyBufferSize];
int32_t blink_ticks;
int32_t timeout_ticks;
int ipc_socket = 0;
int32_t max_number;
int32_t max_floor;
int32_t max_dash;
int32_t max_digits;
std::atomic<int32_t> ipc_stop{0};

void ClearKeyBuffers() {
  memset(Key_text, 0, sizeof Key_text);
  memset(Key_text_reset, 0, sizeof Key_text_reset);
}
