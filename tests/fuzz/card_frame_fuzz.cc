// Serial card frames: framing and decoding of any 12 bytes.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "serial_reader.h"

namespace {

bool AllHex(const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    if (!isxdigit(p[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSerialFrameSize) return 0;
  // A copy of exactly the frame's size, so any read past it is caught.
  uint8_t* frame = static_cast<uint8_t*>(malloc(kSerialFrameSize));
  memcpy(frame, data, kSerialFrameSize);

  FUZZ_CHECK(IsCardFrame(frame) == (frame[0] == 0x02 && frame[11] == 0x03));

  CardFields card;
  memset(&card, 0xA5, sizeof card);
  DecodeCardFrame(frame, &card);

  // Four characters of text each give a number between -0xFFF and 0xFFFF, so the card code
  // is always ten characters.
  FUZZ_CHECK(card.site_number >= -0xFFF && card.site_number <= 0xFFFF);
  FUZZ_CHECK(card.card_number >= -0xFFF && card.card_number <= 0xFFFF);
  FUZZ_CHECK(strnlen(card.card_code, sizeof card.card_code) == 10);
  char want[32];
  snprintf(want, sizeof want, "%05ld%05ld", card.site_number, card.card_number);
  FUZZ_CHECK(strcmp(card.card_code, want) == 0);

  FUZZ_CHECK(memcmp(card.site_text, frame + 1, 4) == 0 && card.site_text[4] == 0);
  FUZZ_CHECK(memcmp(card.card_text, frame + 5, 4) == 0 && card.card_text[4] == 0);
  // With four clean hex digits the number and its two bytes agree.
  if (AllHex(frame + 1)) FUZZ_CHECK(card.site_number == (card.site_high << 8 | card.site_low));
  if (AllHex(frame + 5)) FUZZ_CHECK(card.card_number == (card.card_high << 8 | card.card_low));

  free(frame);
  return 0;
}
