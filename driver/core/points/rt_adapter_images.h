#pragma once
// The images the axis interface adapters hand out for a board of their kind, as the PLC
// points of the adapter board kinds bind to them. Unless a lookup is installed (tests install
// one of their own), the axis adapters' lookups answer (RtAxisAdapterImage).
#include <cstdint>

// An image: its first byte and how many bytes from there belong to it; none when bytes is 0.
struct RtAdapterImage {
  uint8_t* data = nullptr;
  uint32_t bytes = 0;
};

class RtAdapterImages {
 public:
  virtual ~RtAdapterImages() = default;
  // The image of the adapter of boardKind for (board, address, channel); channel is 0 where
  // the kind names none.
  virtual RtAdapterImage Find(int boardKind, int board, int32_t address, int channel) = 0;
};

// Installs a lookup (null: none, every image is missing); returns the one replaced.
RtAdapterImages* RtInstallAdapterImages(RtAdapterImages* images);

RtAdapterImage RtFindAdapterImage(int boardKind, int board, int32_t address, int channel);
