#pragma once
// Adapter images for tests: board 0 of every adapter board kind has one byte array. Installs
// itself for its lifetime.
#include <array>
#include <cstdint>

#include "driver/core/points/rt_adapter_images.h"

namespace core_testing {

class FakeAdapterImages final : public RtAdapterImages {
 public:
  static constexpr uint32_t kBytes = 64;
  FakeAdapterImages() { replaced_ = RtInstallAdapterImages(this); }
  ~FakeAdapterImages() override { RtInstallAdapterImages(replaced_); }
  FakeAdapterImages(const FakeAdapterImages&) = delete;
  FakeAdapterImages& operator=(const FakeAdapterImages&) = delete;

  RtAdapterImage Find(int /*boardKind*/, int board, int32_t /*address*/, int /*channel*/) override {
    if (board != 0) return {};
    return RtAdapterImage{bytes.data(), kBytes};
  }

  alignas(8) std::array<uint8_t, kBytes> bytes{};

 private:
  RtAdapterImages* replaced_ = nullptr;
};

}  // namespace core_testing
