// The TwinCAT I/O library's stand-in as the server binds it from the module folder: its
// images on port 301 and the drive program of the drive blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/module_loader.h"

namespace {

// Loads the I/O library through the module loader and runs drive 0 through its program by way of
// the two shared process images. SetUp binds the entries and fetches the image pointers; the
// helpers then write commands to the output image and read status and position from the input
// image. Tick joins the two: an output update steps the drives, and the input update after it
// publishes the result, so a status read shows the step just made.
constexpr uint16_t kPort = 301;
constexpr int kBlock = 256;  // drive 0

class TwinCatIoSim : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    library_ = win32::ModuleLoader().Load("TCatIODrv.dll", &error);
    ASSERT_NE(library_, nullptr) << error;
    // The images and drives are static inside the library and can outlast a fixture, so each test
    // starts by zeroing them.
    library_->Bind<void (*)()>("TCatSimClear")();
    inject_ = library_->Bind<void (*)(int, int, int)>("TCatSimInject");
    using Pointer = int32_t (*)(uint16_t, void**, int32_t);
    // The @12 is the stdcall decoration: three arguments of four bytes each.
    const auto input = library_->Bind<Pointer>("_TCatIoGetInputPtr@12");
    const auto output = library_->Bind<Pointer>("_TCatIoGetOutputPtr@12");
    inputUpdate_ = library_->Bind<int32_t (*)(uint16_t)>("_TCatIoInputUpdate@4");
    outputUpdate_ = library_->Bind<int32_t (*)(uint16_t)>("_TCatIoOutputUpdate@4");
    ASSERT_TRUE(input && output && inputUpdate_ && outputUpdate_ && inject_);
    void* in = nullptr;
    void* out = nullptr;
    EXPECT_EQ(input(kPort + 1, &in, 16), 1) << "another port";
    EXPECT_EQ(input(kPort, &in, 4096), 1) << "more than the image";
    ASSERT_EQ(input(kPort, &in, 2048), 0);
    ASSERT_EQ(output(kPort, &out, 2048), 0);
    // These point into the library's own images, so they are valid only while library_ keeps it
    // loaded.
    in_ = static_cast<uint8_t*>(in);
    out_ = static_cast<uint8_t*>(out);
  }
  // One exchange tick with the drive's op code and controlword.
  uint16_t Tick(uint16_t op, uint16_t controlword) {
    std::memcpy(out_ + kBlock, &op, 2);
    std::memcpy(out_ + kBlock + 2, &controlword, 2);
    EXPECT_EQ(outputUpdate_(kPort), 0);
    EXPECT_EQ(inputUpdate_(kPort), 0);
    return Status();
  }
  uint16_t Status() const {
    uint16_t s;
    std::memcpy(&s, in_ + kBlock, 2);
    return s;
  }
  int32_t Position() const {
    int32_t p;
    std::memcpy(&p, in_ + kBlock + 4, 4);
    return p;
  }
  // The drive reads the presets when bit 4 of the controlword rises, so they must be in place
  // before the tick with 31.
  void Presets(int32_t position, int32_t velocity) {
    std::memcpy(out_ + kBlock + 4, &position, 4);
    std::memcpy(out_ + kBlock + 8, &velocity, 4);
  }
  // Ticks with the controlword until the status has the bits; false after limit.
  bool TickUntil(uint16_t op, uint16_t controlword, uint16_t bits, int limit = 100) {
    for (int i = 0; i < limit; ++i) {
      if ((Tick(op, controlword) & bits) == bits) return true;
    }
    return false;
  }

  std::unique_ptr<win32::LoadedModule> library_;
  void (*inject_)(int, int, int) = nullptr;
  int32_t (*inputUpdate_)(uint16_t) = nullptr;
  int32_t (*outputUpdate_)(uint16_t) = nullptr;
  uint8_t* in_ = nullptr;
  uint8_t* out_ = nullptr;
};

TEST_F(TwinCatIoSim, TheDriveProgramPowersPositionsHomesAndStops) {
  EXPECT_EQ(Tick(0, 6) & 0x213, 0x211) << "ready";
  EXPECT_EQ(Tick(0, 7) & 0x233, 0x233) << "enabled";

  Presets(1000, 100000);  // 100 counts an update
  Tick(2, 15);
  EXPECT_NE(Tick(2, 31) & 0x1000, 0) << "the set-point acknowledged";
  EXPECT_EQ(Status() & 0x400, 0);
  // At 100 counts an update the 1000 counts take ten updates, the first of them in the tick with
  // 31.
  EXPECT_TRUE(TickUntil(2, 15, 0x400)) << "target reached";
  EXPECT_EQ(Position(), 1000);

  Presets(0, 50000);
  Tick(1, 15);
  EXPECT_EQ(Tick(1, 31) & 0x1000, 0) << "a homing acknowledges at home";
  // Homing ignores the position preset and runs to 0: 50 counts an update from 1000 is 20 updates.
  // Holding 31 does not restart it, as bit 4 no longer rises.
  EXPECT_TRUE(TickUntil(1, 31, 0x1000));
  EXPECT_EQ(Position(), 0);

  Presets(5000, 100000);
  // The homing left bit 4 high. This tick lowers it; without it the 31 would be no rising edge and
  // the move would not start.
  Tick(2, 15);
  Tick(2, 31);
  Tick(2, 15);
  // Two updates of 100 counts have run, so this is 200, well short of 5000.
  const int32_t stoppedAt = Position();
  EXPECT_NE(Tick(2, 11) & 0x20, 0) << "stopped";
  Tick(2, 11);
  EXPECT_GT(stoppedAt, 0);
  EXPECT_EQ(Position(), stoppedAt) << "it stands where the stop found it";

  inject_(0, 1, 1);
  EXPECT_EQ(Tick(2, 15) & 0x2008, 0x2008) << "fault and abort injected";
  inject_(0, 0, 0);
  // The injected bits last until they are injected as 0; controlword 6 alone would not clear them.
  EXPECT_EQ(Tick(0, 6) & 0x2008, 0);
}

}  // namespace
