// TCatIODrv: the TwinCAT I/O library as the global set-up binds it. Every entry counts its
// calls and returns the result the test set (0 unless set). "_TCatIoGetCpuCounter@4" is
// left out on purpose: an entry the library lacks must stay null.
#include <cstdint>

#include "platform/win32/tests/fakes/fake_module.h"

using win32::testing::fake_module::Called;

namespace {
uint8_t g_inputImage[64];
uint8_t g_outputImage[64];

int32_t HandOut(const char* entry, uint8_t* image, int32_t capacity, void** place, int32_t size) {
  const int32_t result = Called(entry);
  if (result != 0) return result;
  if (place == nullptr || size < 0 || size > capacity) return 1;
  *place = image;
  return 0;
}
}  // namespace

FAKE_MODULE_EXPORT int32_t TCatIoOpen() { return Called("TCatIoOpen"); }
FAKE_MODULE_EXPORT int32_t TCatIoClose() { return Called("TCatIoClose"); }
FAKE_MODULE_EXPORT int32_t TCatIoReset() { return Called("TCatIoReset"); }
FAKE_MODULE_EXPORT int32_t TCatIoInputUpdate(uint16_t /*port*/) {
  return Called("TCatIoInputUpdate");
}
FAKE_MODULE_EXPORT int32_t TCatIoOutputUpdate(uint16_t /*port*/) {
  return Called("TCatIoOutputUpdate");
}

FAKE_MODULE_EXPORT int32_t TCatIoGetInputPtr(uint16_t /*port*/, void** image, int32_t size) {
  return HandOut("TCatIoGetInputPtr", g_inputImage, sizeof g_inputImage, image, size);
}

FAKE_MODULE_EXPORT int32_t TCatIoGetOutputPtr(uint16_t /*port*/, void** image, int32_t size) {
  return HandOut("TCatIoGetOutputPtr", g_outputImage, sizeof g_outputImage, image, size);
}

FAKE_MODULE_EXPORT int32_t TCatIoGetCpuTime(int64_t* time) {
  const int32_t result = Called("TCatIoGetCpuTime");
  if (time != nullptr) *time = 123456789;
  return result;
}
