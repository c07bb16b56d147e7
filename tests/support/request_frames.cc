/*
 * Builds request frames for the tests with the client's encoder.
 */
#include "request_frames.h"

#include "frames.h"

std::vector<uint8_t> RequestFrame(uint8_t address, uint8_t command,
                                  const std::vector<uint8_t>& data) {
  // Each frame is the data plus kFrameOverhead bytes, so empty data still yields a complete frame.
  std::vector<uint8_t> frame(data.size() + kFrameOverhead);
  EncodeRequest(address, command, data.data(), data.size(), frame.data());
  return frame;
}

std::vector<uint8_t> SetCardRequest(uint8_t address, uint16_t user, uint16_t site, uint16_t card) {
  std::vector<uint8_t> data(kSetCardDataSize);
  PutSetCardData(data.data(), user, site, card);
  return RequestFrame(address, kCommandSetCard, data);
}
