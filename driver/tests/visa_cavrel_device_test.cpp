// The Cavrel register-window device on the driver host, on sim::VisaCavrelBoard: the start
// and its control byte, the published window, the six window requests and their refusals.
#include "driver/boards/visa_cavrel_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "platform/wdm/irp.h"
#include "platform/win32/win32_api.h"
#include "sim/boards.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;

// Lays out the input of a window request: the offset in bytes 0 to 3, the value in bytes 4 to 7,
// zeros after that. Both copies are unconditional, so bytes must be at least 8. Reads leave the
// value at 0.
std::vector<uint8_t> Request(uint32_t offset, uint32_t value = 0, size_t bytes = 8) {
  std::vector<uint8_t> in(bytes, 0);
  std::memcpy(in.data(), &offset, 4);
  std::memcpy(in.data() + 4, &value, 4);
  return in;
}

class VisaCavrel : public ::testing::Test {
 protected:
  // True only when exactly one device started, so a refused start shows up as false instead of
  // ending the test here.
  bool Load() {
    return machine.Load({ListedDevice("VEMOETNFIELD", board, 0x340)}).devicesStarted == 1;
  }
  // Runs before the fixture's members are destroyed, so the handle is closed while the machine
  // still exists.
  void TearDown() override {
    if (handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle);
  }
  win32::HANDLE Open() {
    handle = win32::CreateFile("\\\\.\\VISACavrelDevice0");
    return handle;
  }

  // Shared with the machine through the device listing, so a test can set up the board before Load
  // and look into its memory afterwards.
  std::shared_ptr<sim::VisaCavrelBoard> board = std::make_shared<sim::VisaCavrelBoard>();
  DriverMachine machine;
  win32::HANDLE handle = win32::INVALID_HANDLE_VALUE;
};

// Different marks in the two blocks tell the core's windows apart: 0x11 must come back through
// window B and 0x22 through window A. After the unload, window A has to point at the fallback
// cells, not at null.
TEST_F(VisaCavrel, TheStartPublishesTheWindowAndTheStopTakesItBack) {
  ASSERT_TRUE(Load());
  EXPECT_EQ(board->Control(), 0xFF);
  board->Window()[kVisaCavrelReadBlock] = 0x11;
  board->Window()[kVisaCavrelWriteBlock] = 0x22;
  EXPECT_EQ(GetFieldUnitWindowB()[0], 0x11);  // the core reads the same blocks
  EXPECT_EQ(GetFieldUnitWindowA()[0], 0x22);
  machine.Unload();
  EXPECT_EQ(VisaCavrelWindow, nullptr);
  EXPECT_EQ(GetFieldUnitWindowA(), FieldUnitFallback);
}

TEST_F(VisaCavrel, AControlBitThatSticksFailsTheStart) {
  // Has to come before Load, because the control byte is tested during the start.
  board->StickControlBit(true);
  EXPECT_FALSE(Load());
  EXPECT_EQ(VisaCavrelWindow, nullptr);
  EXPECT_EQ(machine.Device("VISACavrelDevice0"), nullptr);  // removed again, range released
}

// One read request and its expected outcome; a refused one must also report 0 bytes returned.
struct WindowCase {
  const char* name;
  VisaCavrelCode code;
  uint32_t offset;
  uint32_t outBytes;
  bool ok;
  uint32_t returned;
};

TEST_F(VisaCavrel, WindowRequestsCheckTheirOffsets) {
  ASSERT_TRUE(Load());
  ASSERT_NE(Open(), win32::INVALID_HANDLE_VALUE);
  // The board's own memory, so values are planted and checked without going through the driver.
  uint8_t* w = board->Window();
  w[kVisaCavrelReadBlock] = 0xA5;
  std::memcpy(w + kVisaCavrelReadBlock + 0x10, "\x01\x02\x03\x04", 4);
  // Reads may reach up to 0x27FF. A 32-bit read at 0x27FD would need bytes 0x27FD to 0x2800, one
  // too many. 0x10000 is accepted as offset 0, yet 0x10001 is refused although its low 16 bits
  // would lie inside the window.
  const WindowCase cases[] = {
      {"byte at 0x10000: the low 16 bits", VisaCavrelCode::ReadUchar, 0x10000, 1, true, 1},
      {"byte past 0x10000", VisaCavrelCode::ReadUchar, 0x10001, 1, false, 0},
      {"byte at 0x2800: past the window", VisaCavrelCode::ReadUchar, 0x2800, 1, false, 0},
      {"last byte of the window", VisaCavrelCode::ReadUchar, 0x27FF, 1, true, 1},
      {"16-bit into 1 byte", VisaCavrelCode::ReadUshort, 0x10, 1, false, 0},
      {"16-bit at 0xFFFF", VisaCavrelCode::ReadUshort, 0xFFFF, 2, false, 0},
      {"32-bit", VisaCavrelCode::ReadUlong, 0x10, 4, true, 4},
      {"32-bit at 0xFFFD", VisaCavrelCode::ReadUlong, 0xFFFD, 4, false, 0},
      {"32-bit at 0x27FD: across the end", VisaCavrelCode::ReadUlong, 0x27FD, 4, false, 0},
  };
  for (const WindowCase& c : cases) {
    const Answer a = Ioctl(handle, static_cast<uint32_t>(c.code), Request(c.offset), c.outBytes);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.returned, c.returned) << c.name;
  }
  // The table checks only success and length; these two reads check the data. Offset 0x10000 must
  // give the 0xA5 planted at the start of the read block.
  const Answer wrapped =
      Ioctl(handle, static_cast<uint32_t>(VisaCavrelCode::ReadUchar), Request(0x10000), 1);
  EXPECT_EQ(wrapped.out[0], 0xA5);
  const Answer word =
      Ioctl(handle, static_cast<uint32_t>(VisaCavrelCode::ReadUlong), Request(0x10), 4);
  EXPECT_EQ(word.out, (std::vector<uint8_t>{1, 2, 3, 4}));

  // Writes go to the write block; refused ones touch nothing.
  EXPECT_TRUE(
      Ioctl(handle, static_cast<uint32_t>(VisaCavrelCode::WriteUshort), Request(2, 0xBEEF), 0).ok);
  // Low byte first: 0xBEEF at offset 2 puts 0xEF in byte 2 and 0xBE in byte 3.
  EXPECT_EQ(w[kVisaCavrelWriteBlock + 2], 0xEF);
  EXPECT_EQ(w[kVisaCavrelWriteBlock + 3], 0xBE);
  // Taken after the accepted write and reaching to 0x10000, so a refused write that landed beyond
  // the block's end would show as well.
  std::vector<uint8_t> before(w + kVisaCavrelWriteBlock, w + 0x10000);
  // The limit for writes is lower than for reads: a byte at 0x27C0 is already refused, and so is a
  // 16-bit write at 0x27BF, whose second byte would fall there.
  for (auto [code, offset] : {std::pair{VisaCavrelCode::WriteUchar, 0x27C0u},
                              {VisaCavrelCode::WriteUshort, 0x27BFu},
                              {VisaCavrelCode::WriteUlong, 0xFFFDu}}) {
    EXPECT_FALSE(Ioctl(handle, static_cast<uint32_t>(code), Request(offset, 0x5A5A5A5A), 0).ok);
  }
  EXPECT_TRUE(std::equal(before.begin(), before.end(), w + kVisaCavrelWriteBlock));
  EXPECT_EQ(Ioctl(handle, 0x224C60, Request(0), 8).error, win32::Win32Error::InvalidParameter);

  // After a stop the window is gone: every request is refused.
  KernelDevice* device = machine.Device("VISACavrelDevice0");
  // The stop goes straight to the device object instead of through an unload, so the device and
  // the open handle outlive the window and a late request can still be sent.
  wdm::Irp stop;
  stop.stack.majorFunction = wdm::IrpMajor::Pnp;
  stop.stack.minorFunction = static_cast<uint8_t>(wdm::PnpMinor::StopDevice);
  stop.stack.deviceObject = device->Object();
  wdm::IoCallDriver(device->Object(), &stop);
  EXPECT_EQ(VisaCavrelWindow, nullptr);
  // Offset 0x10 lies inside the read range, so the refusal comes from the missing window and not
  // from the offset check.
  const Answer late =
      Ioctl(handle, static_cast<uint32_t>(VisaCavrelCode::ReadUchar), Request(0x10), 1);
  EXPECT_EQ(late.error, win32::Win32Error::InvalidParameter);
  EXPECT_EQ(late.returned, 0u);
}

}  // namespace
