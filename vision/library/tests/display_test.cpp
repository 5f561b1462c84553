/*
 * Checks how a window is bound to the open picture, which part of the picture it shows, and how
 * that part is drawn through a palette chosen by type. The fixture opens a 768 x 575 picture
 * before a test body runs; SetWindowParameters then binds a window to a slot in State(), and the
 * border, region and drawing calls work from that slot. Results are read back through output
 * arguments, from State() itself, or from a canvas that records its calls.
 */
#include "vision/library/palettes.h"
#include "vision/library/state.h"
#include "vision/library/tests/library_fixture.h"
#include "vision/library/tests/recording_canvas.h"

namespace pixora {
namespace {

// A drawn colour as the colour table holds it (0x00RRGGBB).
constexpr uint32_t Drawn(uint8_t red, uint8_t green, uint8_t blue) {
  return static_cast<uint32_t>(red) << 16 | static_cast<uint32_t>(green) << 8 | blue;
}

class DisplayTest : public testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(OpenCPixora(768, 575, &buffer_, 0, nullptr), 1);
  }
  uint8_t* buffer_ = nullptr;
  // A slot keeps this object's address, as the pointer comparison with State().windows[0].window
  // shows.
  WindowRef window_{640, 480};
};

TEST_F(DisplayTest, AWindowShowsTheCentreAndMovesWithItsOffsets) {
  // The window number is the seventh argument, between the third and fourth pens: this binds
  // window 2 with pens Rgb(1, 2, 3), 2, 3, 4, 5.
  ASSERT_EQ(SetWindowParameters(&window_, 0, 0, Rgb(1, 2, 3), 2, 3, 2, 4, 5), 1);
  int left = 0, top = 0;
  ASSERT_EQ(GetImageWindowBorder(&left, &top, 2), 1);
  // Half the size difference: (768 - 640) / 2 = 64, and (575 - 480) / 2 = 47.5 is cut to 47.
  EXPECT_EQ(left, 64);  // columns 64-703
  EXPECT_EQ(top, 47);   // rows 47-526
  const DisplayWindow& display = State().windows[2];
  EXPECT_EQ(display.sourceBottom, 527);
  EXPECT_EQ(display.pens, (std::array<ColourRef, 5>{Rgb(1, 2, 3), 2, 3, 4, 5}));
  EXPECT_EQ(State().currentWindow, 2);
  // Region coordinates subtract the border: 100 - 64 = 36, and 100 - 47 = 53 below.
  EXPECT_EQ(ToXRegion(100.0, 2), 36.0);
  EXPECT_EQ(ToYRegion(100.0, 2), 53.0);
  ASSERT_EQ(ChangeWindowParameters(10, -5, 2), 1);
  ASSERT_EQ(GetImageWindowBorder(&left, &top, 2), 1);
  EXPECT_EQ(left, 74);  // columns 74-713
  EXPECT_EQ(top, 42);   // rows 42-521
  // One past the last shown row, 42 + 480; display is a reference, so it sees the moved offsets.
  EXPECT_EQ(display.sourceBottom, 522);
  // Offsets at bind time; a window wider than the picture starts left of it.
  const WindowRef wide{800, 600};
  ASSERT_EQ(SetWindowParameters(&wide, 3, -4, 0, 0, 0, 1, 0, 0), 1);
  ASSERT_EQ(GetImageWindowBorder(&left, &top, 1), 1);
  // (768 - 800) / 2 = -16; for the top, -12.5 is cut toward zero to -12, not floored to -13,
  // before the offset is added.
  EXPECT_EQ(left, -16 + 3);
  EXPECT_EQ(top, -12 - 4);
}

TEST_F(DisplayTest, WindowNumbersOutsideTheRangeMeanWindowZero) {
  ASSERT_EQ(SetWindowParameters(&window_, 0, 0, 0, 0, 0, 20, 0, 0), 1);
  EXPECT_EQ(State().windows[0].window, &window_);
  EXPECT_EQ(State().currentWindow, 0);
  ASSERT_EQ(SetWindowParameters(&window_, 0, 0, 0, 0, 0, -1, 0, 0), 1);
  // Masking -1 to four bits would have landed in slot 15.
  EXPECT_EQ(State().windows[15].window, nullptr);
  // A null window binds nothing.
  EXPECT_EQ(SetWindowParameters(nullptr, 0, 0, 0, 0, 0, 3, 0, 0), 0);
  EXPECT_EQ(State().windows[3].window, nullptr);
}

TEST_F(DisplayTest, PutImageOnWindowDrawsTheShownPartThroughThePalette) {
  testing::RecordingCanvas canvas;
  EXPECT_EQ(PutImageOnWindow(&canvas, 0, 4, 0), 0);  // never bound
  EXPECT_TRUE(canvas.calls.empty());
  ASSERT_EQ(SetWindowParameters(&window_, 0, 0, 0, 0, 0, 4, 0, 0), 1);
  EXPECT_EQ(PutImageOnWindow(&canvas, 0, 4, 9), 0);  // an empty slot
  EXPECT_EQ(PutImageOnWindow(nullptr, 0, 4, 0), 0);
  ASSERT_EQ(PutImageOnWindow(&canvas, 2, 4, 0), 1);
  // The exact list also proves that the two refused calls above drew nothing.
  EXPECT_EQ(canvas.calls, (std::vector<std::string>{"palette", "picture 0 0 640 480 64 47"}));
  EXPECT_EQ(canvas.picture.pixels, buffer_);
  EXPECT_EQ(canvas.picture.width, 768);
  EXPECT_EQ(canvas.picture.height, 575);
  EXPECT_EQ(canvas.colours[200], Drawn(0, 200, 0));
  // The colour table is black above 224 for type 2, while the palette entry for the same value
  // stays grey.
  EXPECT_EQ(canvas.colours[230], 0u);
  EXPECT_EQ(canvas.palette->entries[200], Rgb(0, 200, 0));
  EXPECT_EQ(canvas.palette->entries[230], Rgb(230, 230, 230));  // realised grey above 224
  ASSERT_EQ(PutImageOnWindow(&canvas, 7, 4, 0), 1);
  EXPECT_EQ(canvas.colours[230], Drawn(230, 230, 230));
  EXPECT_EQ(canvas.colours[17], Drawn(17, 17, 17));
}

TEST_F(DisplayTest, PalettesColourEachValueByTheirRules) {
  struct Case {
    int type, value;
    uint32_t colour;
  };
  // Values sit on both sides of a band's edge, such as 47 and 48 or 207 and 208 for type 1; types
  // -3 and 30 test PaletteIndex with unusual numbers.
  const Case cases[] = {
      {1, 0, Drawn(0, 0, 1)},
      {1, 47, Drawn(0, 0, 128)},
      {1, 48, Drawn(0, 160, 255)},
      {1, 64, 0},
      {1, 66, 0},
      {1, 67, Drawn(0, 215, 255)},
      {1, 207, Drawn(255, 224, 15)},
      {1, 208, Drawn(255, 112, 15)},
      {1, 224, 0},
      {1, 243, Drawn(255, 63, 15)},
      {1, 255, Drawn(255, 63, 15)},
      {3, 100, Drawn(0, 100, 100)},
      {4, 224, Drawn(224, 0, 0)},
      {4, 225, 0},
      {5, 9, Drawn(0, 0, 9)},
      {18, 3, Drawn(0, 128, 0)},
      {19, 3, Drawn(0, 128, 128)},
      {20, 3, Drawn(128, 0, 0)},
      {21, 3, Drawn(0, 0, 128)},
      {30, 100, 0},
      {-3, 100, Drawn(100, 100, 100)},
      {17, 255, Drawn(255, 255, 255)},
  };
  for (const Case& c : cases) {
    const ColourTable colours = ColoursOf(State().headers[PaletteIndex(c.type)]);
    EXPECT_EQ(colours[c.value], c.colour) << "type " << c.type << " value " << c.value;
  }
  // The headers are the picture's, 8-bit and bottom-up.
  const BitmapHeader& header = State().headers[1];
  EXPECT_EQ(header[0], 40);
  // Header fields are little-endian: bytes 0 and 3 give 0 + 3 * 256 = 768.
  EXPECT_EQ(header[4] | header[5] << 8, 768);
  EXPECT_EQ(header[8] | header[9] << 8, 575);
  EXPECT_EQ(header[14], 8);
}

TEST_F(DisplayTest, ClosedLibraryAnswersNothing) {
  testing::CloseAll();
  int left = 7, top = 8;
  EXPECT_EQ(SetWindowParameters(&window_, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(ChangeWindowParameters(1, 1, 0), 0);
  EXPECT_EQ(GetImageWindowBorder(&left, &top, 0), 0);
  // A refused call leaves the caller's value as it was.
  EXPECT_EQ(left, 7);
  EXPECT_EQ(ToXRegion(5.0, 0), 0.0);
  EXPECT_EQ(ToYRegion(5.0, 0), 0.0);
  testing::RecordingCanvas canvas;
  EXPECT_EQ(PutImageOnWindow(&canvas, 0, 0, 0), 0);
  EXPECT_TRUE(canvas.calls.empty());
}

}  // namespace
}  // namespace pixora
