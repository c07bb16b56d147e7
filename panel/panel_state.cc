#include "panel_state.h"

std::atomic<int32_t> ui_status{STATUS_IDLE};
std::mutex key_mutex;
char Key_text[kKeyBufferSize];
char Key_text_reset[kKeyBufferSize];
int32_t max_number;
int32_t max_floor;
int32_t max_dash;
int32_t max_digits;
std::atomic<int32_t> ipc_stop{0};
