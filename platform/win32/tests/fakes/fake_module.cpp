// FakeModule: the template fake module. It exports the TwinCAT I/O entries (bound by their
// stdcall names, e.g. "_TCatIoOpen@0") and the plain-named entries of a drive module; every
// entry counts its calls and returns the result the test set (0 unless set).
//
// The image entries hand out images owned by the module, as the I/O library does; a request
// for a null place or an image larger than the module holds fails without writing.
#include "platform/win32/tests/fakes/fake_module.h"

#include <cstdint>
#include <cstring>

using win32::testing::fake_module::Called;

namespace {
constexpr int kImageBytes = 4096;  // size of each process image
constexpr int kRefused = 1;        // result of a malformed request

uint8_t g_inputImage[kImageBytes];
uint8_t g_outputImage[kImageBytes];

int HandOutImage(const char* entry, uint8_t* image, void** place, int size) {
  const int result = Called(entry);
  if (result != 0) return result;
  if (!place || size < 0 || size > kImageBytes) return kRefused;
  *place = image;
  return 0;
}
}  // namespace

// TwinCAT I/O library: results are 32-bit, 0 = success.
FAKE_MODULE_EXPORT int32_t TCatIoOpen() { return Called("TCatIoOpen"); }
FAKE_MODULE_EXPORT int32_t TCatIoClose() { return Called("TCatIoClose"); }
FAKE_MODULE_EXPORT int32_t TCatIoReset() { return Called("TCatIoReset"); }

FAKE_MODULE_EXPORT int32_t TCatIoGetInputPtr(uint16_t /*port*/, void** image, int32_t size) {
  return HandOutImage("TCatIoGetInputPtr", g_inputImage, image, size);
}

FAKE_MODULE_EXPORT int32_t TCatIoGetOutputPtr(uint16_t /*port*/, void** image, int32_t size) {
  return HandOutImage("TCatIoGetOutputPtr", g_outputImage, image, size);
}

FAKE_MODULE_EXPORT int32_t TCatIoInputUpdate(uint16_t /*port*/) {
  return Called("TCatIoInputUpdate");
}

FAKE_MODULE_EXPORT int32_t TCatIoOutputUpdate(uint16_t /*port*/) {
  return Called("TCatIoOutputUpdate");
}

FAKE_MODULE_EXPORT int32_t TCatIoGetCpuTime(int64_t* time) {
  const int result = Called("TCatIoGetCpuTime");
  if (time) *time = 0;
  return result;
}

FAKE_MODULE_EXPORT int32_t TCatIoGetCpuCounter(int64_t* counter) {
  const int result = Called("TCatIoGetCpuCounter");
  if (counter) *counter = 0;
  return result;
}

// Drive-module entries (CANopen DS word). The callbacks and records are the server's; this
// template takes them as opaque pointers. A module of a later component copies this file and
// uses the server's own types.
FAKE_MODULE_EXPORT int OpenCanOpenDS(void* /*doneCallback*/, void* /*errorCallback*/,
                                     int /*inputBytes*/, int /*outputBytes*/,
                                     const char* /*configurationPath*/, uint32_t /*driverHandle*/,
                                     void* /*inputImage*/, void* /*outputImage*/) {
  return Called("OpenCanOpenDS");
}

FAKE_MODULE_EXPORT void RefreshCanOpenDS(uint8_t* /*inputImage*/, uint8_t* /*outputImage*/) {
  Called("RefreshCanOpenDS");
}

FAKE_MODULE_EXPORT void CloseCanOpenDS() { Called("CloseCanOpenDS"); }
