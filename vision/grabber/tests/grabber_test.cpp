/*
 * Runs the grabber's exports against the simulated PXC200, linked in directly so that the message
 * box and module folder can be set. The fixture resets the simulator, collects message texts and,
 * after each test, closes the module and checks that nothing is left allocated. The tests set the
 * simulator's video type or faults, call the exports, then read the picture in the buffer and the
 * simulator's log of SDK calls. The module's state outlives a test, so the closing in TearDown is
 * what keeps the tests independent.
 */
#include "vision/grabber/grabber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/pxc200/pxc200_sdk.h"
#include "sim/pxc200/pxc200_sim.h"
#include "vision/grabber/lumagra.h"

namespace lumagra {
namespace {

using pxc200sim::Sim;

// Tests that read a picture must call Open first, since width_ and height_ locate the rows in the
// buffer.
class GrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pxc200sim::Reset();
    UseModuleFolder(SIM_MODULE_DIR);
    SetMessageBox([this](std::string_view caption, std::string_view text) {
      boxes_.push_back(std::string(caption) + ": " + std::string(text));
    });
  }
  void TearDown() override {
    // A test may end with several opens outstanding or none. The loop counts down to 0 and stops
    // at once if the module is already closed.
    while (CloseFrameGrabber() == 1 && OpenCount() > 0) {
    }
    // Checked after each test, so a frame, grabber or table that Release misses fails whichever
    // test left it.
    EXPECT_EQ(Sim().liveFrames, 0);
    EXPECT_EQ(Sim().liveGrabbers, 0);
    EXPECT_EQ(Sim().openTables, 0);
    // The installed function captures this fixture, which is about to be destroyed.
    SetMessageBox(nullptr);
  }
  bool Open(int cameras) {
    return OpenFrameGrabber(static_cast<int16_t>(cameras), 0, 0, &width_, &height_) == 1;
  }
  // The frame number and camera input stamped in the picture's top row, the buffer's last.
  uint32_t Stamp() const { return pxc200sim::StampOf(TopRow()); }
  int Input() const { return pxc200sim::InputOf(TopRow()); }
  // The picture is stored bottom-up, so at 768 x 575 its top row starts at byte 574 * 768 =
  // 440832.
  const uint8_t* TopRow() const { return buffer_.data() + (height_ - 1) * width_; }
  // rfind with position 0 can match only at the start of the line, so this is a starts-with test.
  std::vector<std::string> Logged(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : Sim().log) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  int width_ = 0, height_ = 0;
  // Sized for the larger picture, 768 x 575. The 0xAB filling shows which bytes a grab has not
  // written.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(768 * 575, 0xAB);
  std::vector<std::string> boxes_;
};

TEST_F(GrabberTest, WithoutCamerasItOpensAtTheDefaultSizeAndGrabsNothing) {
  ASSERT_TRUE(Open(0));
  EXPECT_EQ(width_, 768);
  EXPECT_EQ(height_, 575);
  EXPECT_TRUE(Sim().log.empty());  // no library loaded
  // The module counts as open but has no grabber, so each of these calls must return before it
  // reaches the SDK.
  GetImage(buffer_.data(), 1);
  GetContinuosImage(buffer_.data(), 1);
  SetPhysicalCamera(1);
  SetContrast(3);
  EXPECT_TRUE(Sim().log.empty());
  EXPECT_EQ(buffer_[0], 0xAB);
}

TEST_F(GrabberTest, LaterOpensCountAndKeepTheFirstSize) {
  Sim().videoType = 1;
  ASSERT_TRUE(Open(2));
  EXPECT_EQ(width_, 640);
  EXPECT_EQ(height_, 485);
  // Had the second open asked the hardware again, it would now report 768 x 575.
  Sim().videoType = 0;
  int width = 0, height = 0;
  ASSERT_EQ(OpenFrameGrabber(0, 0, 0, &width, &height), 1);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 485);
  EXPECT_EQ(CloseFrameGrabber(), 1);
  EXPECT_EQ(OpenCount(), 1);
  EXPECT_EQ(Sim().liveGrabbers, 1);  // only counted down
  EXPECT_EQ(Logged("allocate_frame"),
            (std::vector<std::string>{"allocate_frame 640 485 8", "allocate_frame 640 485 8"}));
  SetPhysicalCamera(2);
  GetImage(buffer_.data(), 2);
  // The simulator stamps the camera input into the picture; here it is read straight from byte 4
  // of the top row.
  EXPECT_EQ(std::vector<uint8_t>(TopRow(), TopRow() + 640)[4], 1);  // input 1: camera 2
  // Index 640 * 485 = 310400 is the first byte after the smaller picture.
  EXPECT_EQ(buffer_[640 * 485], 0xAB);  // 640 x 485 bytes written, no more
  EXPECT_EQ(CloseFrameGrabber(), 1);
  EXPECT_EQ(Sim().liveGrabbers, 0);
  // Two opens were matched by two closes, so a third finds the module closed.
  EXPECT_EQ(CloseFrameGrabber(), 0);
}

TEST_F(GrabberTest, SetsTheGeometryInOrderForKnownVideoTypes) {
  struct Case {
    int type, width, height;
    bool geometry;
  };
  // Types 0 and 2 keep the default size and type 1 changes it. Type 5 stands for the types not
  // handled: default size and no geometry calls.
  for (const Case c : {Case{0, 768, 575, true}, Case{2, 768, 575, true}, Case{1, 640, 485, true},
                       Case{5, 768, 575, false}}) {
    // Clears the log, so the lines compared below come from this case alone.
    pxc200sim::Reset();
    Sim().videoType = c.type;
    ASSERT_TRUE(Open(1));
    EXPECT_EQ(width_, c.width);
    EXPECT_EQ(height_, c.height);
    const std::vector<std::string> expected =
        c.geometry ? std::vector<std::string>{"geometry 108 " + std::to_string(c.width),
                                              "geometry 112 " + std::to_string(c.height),
                                              "geometry 116 0",
                                              "geometry 120 0",
                                              "geometry 100 " + std::to_string(c.width),
                                              "geometry 104 " + std::to_string(c.height)}
                   : std::vector<std::string>{};
    // Compares the order as well as the values: 108 and 112 are written first, 100 and 104 last.
    EXPECT_EQ(Logged("geometry"), expected) << "type " << c.type;
    EXPECT_EQ(Logged("open_library"),
              (std::vector<std::string>{"open_library pxc2_NT 312", "open_library frame_32 104"}));
    // Without this close the next Open would only count up and keep this case's size.
    EXPECT_EQ(CloseFrameGrabber(), 1);
  }
}

TEST_F(GrabberTest, GetImageCopiesTheFrameBottomUp) {
  ASSERT_TRUE(Open(2));
  SetPhysicalCamera(1);
  GetImage(buffer_.data(), 1);
  // The frame number is taken from the picture itself, and the expected pixels are computed for
  // that number.
  const uint32_t number = Stamp();
  EXPECT_EQ(Input(), 0);
  int wrong = 0;
  for (int row = 0; row < 575; ++row) {
    for (int column = 0; column < 768; ++column) {
      // Picture row 0 is looked up in buffer row 574 and row 574 in buffer row 0.
      wrong += buffer_[(574 - row) * 768 + column] != pxc200sim::FramePixel(0, number, column, row);
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Logged("grab"), (std::vector<std::string>{"grab 0 1"}));
  // Camera numbers outside 1 ... 2 do nothing.
  const size_t calls = Sim().log.size();
  // With two cameras open, 3 is just above the range, and 0 and -1 lie below it.
  for (int16_t camera : {3, 0, -1}) GetImage(buffer_.data(), camera);
  for (int16_t camera : {3, 0, -1}) GetContinuosImage(buffer_.data(), camera);
  for (int camera : {3, 0, -1}) SetPhysicalCamera(camera);
  GetImage(nullptr, 1);
  // An unchanged log length shows that none of the refused calls reached the SDK.
  EXPECT_EQ(Sim().log.size(), calls);
}

TEST_F(GrabberTest, DoubleBufferingDeliversTheFrameQueuedTwoCallsBefore) {
  ASSERT_TRUE(Open(1));
  SetPhysicalCamera(1);
  std::vector<uint32_t> delivered;
  for (int i = 0; i < 6; ++i) {
    GetContinuosImage(buffer_.data(), 1);
    delivered.push_back(Stamp());
  }
  // Call 1 finds nothing queued on frame 1: it grabs 1, delivers it and queues 2. Call 2 does the
  // same on frame 0 with 3 and 4. Call 3 is back on frame 1, delivers 2 and queues 5, and from
  // call 4 on the order is regular: 4, 5, 6. That is why 3 comes before 2.
  EXPECT_EQ(delivered, (std::vector<uint32_t>{1, 3, 2, 4, 5, 6}));
  // The current camera again keeps the queued grab (7, on frame 1).
  SetPhysicalCamera(1);
  GetContinuosImage(buffer_.data(), 1);
  EXPECT_EQ(Stamp(), 7u);
}

TEST_F(GrabberTest, ANewCameraForgetsTheQueuedGrabs) {
  ASSERT_TRUE(Open(2));
  SetPhysicalCamera(1);
  GetContinuosImage(buffer_.data(), 1);
  // Two calls, so that both frames have a grab queued on input 0 when the camera changes.
  GetContinuosImage(buffer_.data(), 1);
  SetPhysicalCamera(2);
  EXPECT_EQ(Logged("camera"), (std::vector<std::string>{"camera 0", "camera 1"}));
  GetContinuosImage(buffer_.data(), 2);
  EXPECT_EQ(Input(), 1);  // a fresh grab on input 1, not the one queued on input 0
  // The first two calls used up numbers 1 to 4, two each, so 5 is the first grab made after the
  // change.
  EXPECT_EQ(Stamp(), 5u);
}

TEST_F(GrabberTest, AFailedGrabKeepsThePixels) {
  ASSERT_TRUE(Open(1));
  Sim().faults.grabsFail = true;
  // Both ways of grabbing go through Collect, which copies no row when the status has the failure
  // bit.
  GetImage(buffer_.data(), 1);
  GetContinuosImage(buffer_.data(), 1);
  EXPECT_TRUE(std::all_of(buffer_.begin(), buffer_.end(), [](uint8_t v) { return v == 0xAB; }));
  Sim().faults.grabsFail = false;
  GetImage(buffer_.data(), 1);
  // Byte 0 was still 0xAB after the failed grabs, so a new value proves that copying works again.
  EXPECT_NE(buffer_[0], 0xAB);
}

TEST_F(GrabberTest, SettingsReachTheGrabber) {
  ASSERT_TRUE(Open(1));
  SetContrast(12);
  // A negative value must arrive as it is, neither clamped nor scaled.
  SetBrightness(-3);
  SetVideoLevel(40);
  EXPECT_EQ(Logged("contrast"), (std::vector<std::string>{"contrast 12"}));
  EXPECT_EQ(Logged("brightness"), (std::vector<std::string>{"brightness -3"}));
  EXPECT_EQ(Logged("video_level"), (std::vector<std::string>{"video_level 40"}));
}

TEST_F(GrabberTest, GlobalsCentreTheWindowOnThePicture) {
  int values[6] = {-1, -1, -1, -1, -1, -1};
  const pixora::WindowRef window{640, 480};
  GetGlobals(&window, 0, &values[0], &values[1], &values[2], &values[3], &values[4], &values[5]);
  EXPECT_EQ(values[0], -1);  // closed: nothing
  // Opening without cameras is enough, as GetGlobals needs only the open count and the size.
  ASSERT_TRUE(Open(0));
  GetGlobals(&window, 0, &values[0], &values[1], &values[2], &values[3], &values[4], &values[5]);
  // In the order of the parameters: width 640, height 480, left 128 / 2 = 64, bottom 47 + 480 =
  // 527, left again, and top 95 / 2 = 47, rounded down.
  EXPECT_EQ(std::vector<int>(values, values + 6), (std::vector<int>{640, 480, 64, 527, 64, 47}));
  // A null window must be turned away before any of its fields is read.
  GetGlobals(nullptr, 0, &values[0], nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(GrabberTest, EachOpenFailureSaysWhyAndLeavesItClosed) {
  struct Case {
    const char* text;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*fault)();
  };
  // Listed in the order in which an open can fail, so each case leaves more to undo than an early
  // one: with the second frame missing, the first frame, the grabber and both libraries must be
  // released.
  const Case cases[] = {
      {"couldn't load PXC200 DLL", [] { Sim().faults.grabberOpenFails = true; }},
      {"couldn't load PXC200 DLL", [] { Sim().faults.missingGrabberSlot = pxc200::kWaitGrab; }},
      {"couldn't load FRAME DLL", [] { Sim().faults.frameOpenFails = true; }},
      {"AllocateFG Failed", [] { Sim().faults.noGrabber = true; }},
      {"Allocate Buffer Failed on frh[0]", [] { Sim().faults.nullFrameAt = 0; }},
      {"Allocate Buffer Failed on frh[1]", [] { Sim().faults.nullFrameAt = 1; }},
  };
  for (const Case& c : cases) {
    pxc200sim::Reset();
    boxes_.clear();
    // Set after the reset, so that each case runs with its own fault only.
    c.fault();
    EXPECT_EQ(OpenFrameGrabber(1, 0, 0, &width_, &height_), 0) << c.text;
    EXPECT_EQ(boxes_, (std::vector<std::string>{std::string("PX200: ") + c.text}));
    EXPECT_EQ(OpenCount(), 0);
    EXPECT_EQ(Sim().liveFrames, 0) << c.text;
    EXPECT_EQ(Sim().liveGrabbers, 0) << c.text;
    EXPECT_EQ(Sim().openTables, 0) << c.text;
  }
  // The SDK missing from the folder.
  const auto empty = std::filesystem::temp_directory_path() / "lumagra_no_sdk";
  std::filesystem::create_directories(empty);
  UseModuleFolder(empty);
  boxes_.clear();
  pxc200sim::Reset();
  EXPECT_EQ(OpenFrameGrabber(1, 0, 0, &width_, &height_), 0);
  // The grabber library is loaded before the frame library, so an empty folder is reported with
  // its text.
  EXPECT_EQ(boxes_, (std::vector<std::string>{"PX200: couldn't load PXC200 DLL"}));
  // The module still points at this folder; the next SetUp sets the simulator's folder again.
  std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace lumagra
