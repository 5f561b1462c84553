#pragma once
// The five entries of the Kolvane module, and the packet library its raw-Ethernet device
// uses (a test may give another).
#include <cstdint>

#include "platform/win32/packet_library.h"

#define KOLVANE_EXPORT extern "C" __attribute__((visibility("default")))

KOLVANE_EXPORT int OpenKolvane(const char* eniPath, const std::uint8_t* mac, int* inputSize,
                               int* outputSize);
KOLVANE_EXPORT int CloseKolvane();
KOLVANE_EXPORT int ExchangeEtherCATArea(const std::uint8_t* outputs, unsigned* outputSize,
                                        std::uint8_t* inputs, unsigned* inputSize);
KOLVANE_EXPORT int ExchangeInputEtherCATArea(std::uint8_t* inputs, unsigned* inputSize);
KOLVANE_EXPORT int ExchangeOutputEtherCATArea(const std::uint8_t* outputs, unsigned* outputSize);

namespace kolvane {
// nullptr: the pcap packet library.
void SetModulePacketLibrary(win32::PacketLibrary* library);
}  // namespace kolvane
