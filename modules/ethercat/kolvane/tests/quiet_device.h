#pragma once
// A device that sends nowhere and receives nothing: the master library's calls are what a
// test reads.
#include "modules/ethercat/kolvane/ecat_master/ecat_master.h"

namespace kolvane_testing {

class QuietDevice final : public ecatmaster::CEcDevice {
 public:
  QuietDevice() : CEcDevice(ecatmaster::TETHERNET_ADDRESS{}) {}
  int SendFrame(const std::uint8_t*, std::uint32_t) override { return 0; }
  void FreeRecvFrame(std::uint8_t*) override {}
  int ProcessRecvFrames() override { return 0; }
  int LinkStatus() override { return 0; }
  com::HRESULT QueryInterface(const com::IID&, void**) override { return com::E_NOINTERFACE; }
  unsigned long AddRef() override { return 1; }
  unsigned long Release() override { return 1; }
};

}  // namespace kolvane_testing
