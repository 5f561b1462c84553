#include "driver/core/points/rt_adapter_images.h"

#include <atomic>

#include "driver/core/axes/rt_axis_adapters.h"

namespace {

std::atomic<RtAdapterImages*> installed{nullptr};

}  // namespace

RtAdapterImages* RtInstallAdapterImages(RtAdapterImages* images) {
  return installed.exchange(images);
}

RtAdapterImage RtFindAdapterImage(int boardKind, int board, int32_t address, int channel) {
  RtAdapterImages* images = installed.load();
  const RtAdapterImage image = images != nullptr
                                   ? images->Find(boardKind, board, address, channel)
                                   : RtAxisAdapterImage(boardKind, board, address, channel);
  return image.data != nullptr && image.bytes > 0 ? image : RtAdapterImage{};
}
