#pragma once
// Where the points of each board kind live: the image a declaration binds its module to,
// found through the driver's accessors and resolvers, the board-port block or the adapters.
// An image is given with the bytes that belong to it from its first byte on, so that the
// declaration can refuse a point whose cells would fall outside it. Anything missing
// (a DummyCell from an accessor or resolver, an absent port board, no adapter image, a
// board or address outside what the kind allows) is no image.
#include <cstdint>

#include "driver/core/points/rt_points.h"

// Bytes of a board's register window that the core may use.
inline constexpr uint64_t kRtBoardWindowBytes = 0x1000;
// Bytes of a drive unit image: 16 units of 48 bytes.
inline constexpr uint64_t kRtUnitBlockBytes = 48;
inline constexpr uint64_t kRtUnitImageBytes = 16 * kRtUnitBlockBytes;

struct RtPointImage {
  uintptr_t address = 0;  // first byte of the image, or an I/O port number (port)
  uint64_t bytes = 0;     // bytes of the image from address on; 0: no image
  bool port = false;      // address is an I/O port
  // Board kinds 20 and 21: the port record the image lies in, registered by the
  // declaration that binds it when it is new.
  RtPortRecord* portRecord = nullptr;
  uint32_t portBase = 0;
  uint16_t portKind = 0;
  bool newPortRecord = false;
  bool Usable() const { return bytes > 0; }
};

// The image of the module for a declaration in one direction; the kind's direction and
// address rules are the caller's.
RtPointImage RtDigitalPointImage(RtCoreDescriptor& core, const RtPointDeclaration& d, bool output);
RtPointImage RtAnalogPointImage(RtCoreDescriptor& core, const RtPointDeclaration& d, bool output);

// Registers the port record of an image that asked for a new one.
void RtRegisterPortRecord(RtCoreDescriptor& core, const RtPointImage& image);
