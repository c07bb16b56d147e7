// Request frames for the tests, made by the encoder that rfidctl sends with (frames.h), so that
// every test speaks to the daemon as the real client does.
#pragma once

#include <cstdint>
#include <vector>

#include "wire_format.h"

// A request frame with valid check bytes: start, length, address, command, data, XOR, SUM.
std::vector<uint8_t> RequestFrame(uint8_t address, uint8_t command,
                                  const std::vector<uint8_t>& data = {});
// The request that stores site and card as user's card.
std::vector<uint8_t> SetCardRequest(uint8_t address, uint16_t user, uint16_t site, uint16_t card);
