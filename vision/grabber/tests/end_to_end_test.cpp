// The two libraries as the vision page uses them: loaded by dlopen, every export bound by
// name, on the simulated PXC200 in the module folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "platform/mfc/device_context.h"
#include "platform/mfc/mem_dc.h"
#include "sim/pxc200/pxc200_sim.h"
#include "vision/canvas/device_canvas.h"
#include "vision/grabber/lumagra.h"
#include "vision/library/export_table.h"
#include "vision/library/palettes.h"
#include "vision/library/pixora.h"
#include "vision/library/tests/elf_reader.h"

namespace {

// Both tests read this list: one compares it with the symbols in the file, the other binds each
// name.
constexpr const char* kGrabberExports[] = {
    "OpenFrameGrabber",  "CloseFrameGrabber", "GetImage",      "GetContinuosImage", "GetGlobals",
    "SetPhysicalCamera", "SetContrast",       "SetBrightness", "SetVideoLevel"};

// Keeps a library loaded for as long as the object lives. RTLD_NOW resolves the symbols while
// loading, so an unresolved one shows up in Loaded instead of in a later call. Function pointers
// taken from Bind must not be used after the object is gone.
class Library {
 public:
  explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  bool Loaded() const { return handle_ != nullptr; }
  void* Bind(const char* name) const { return dlsym(handle_, name); }
  template <class Function>
  Function* Bind(const char* name, Function*) const {
    return reinterpret_cast<Function*>(Bind(name));
  }

 private:
  void* handle_;
};

TEST(EndToEnd, TheGrabberExportsItsNineAndTheSeam) {
  const pixora::testing::ElfExports elf = pixora::testing::ReadElfExports(LUMAGRA_LIBRARY);
  ASSERT_TRUE(elf.read);
  // Compared as whole sets, so an extra export fails the test just as a missing one does. The
  // mangled name inserted below spells out SetMessageBox's parameter types, so changing its
  // signature means changing this string.
  std::set<std::string> expected(std::begin(kGrabberExports), std::end(kGrabberExports));
  expected.insert(
      "_ZN7lumagra13SetMessageBoxESt8functionIFvSt17basic_string_viewIcSt11char_"
      "traitsIcEES4_EE");
  EXPECT_EQ(elf.defined, expected);
  // The grabber library must load without pulling in Qt or OpenCV.
  for (const std::string& needed : elf.needed) {
    EXPECT_EQ(needed.find("Qt"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("opencv"), std::string::npos) << needed;
  }
}

// Declares name_ with the type of the declared export, so calls through the pointer are checked
// against the header.
#define BIND(library, name) auto name##_ = (library).Bind(#name, &::name)

TEST(EndToEnd, TwoCamerasGrabbedShownAndSaved) {
  pxc200sim::Reset();
  // This variable does not hide the namespace of the same name: before :: the compiler looks only
  // for namespaces and types, so pixora::ExportRow still works.
  Library pixora(PIXORA_LIBRARY);
  Library grabber(LUMAGRA_LIBRARY);
  ASSERT_TRUE(pixora.Loaded()) << dlerror();
  ASSERT_TRUE(grabber.Loaded()) << dlerror();
  for (const pixora::ExportRow& row : pixora::kExportTable) {
    EXPECT_NE(pixora.Bind(std::string(row.name).c_str()), nullptr) << row.name;
  }
  for (const char* name : kGrabberExports) EXPECT_NE(grabber.Bind(name), nullptr) << name;
  BIND(grabber, OpenFrameGrabber);
  BIND(grabber, CloseFrameGrabber);
  BIND(grabber, SetPhysicalCamera);
  BIND(grabber, GetImage);
  BIND(pixora, OpenCPixora);
  BIND(pixora, CloseCPixora);
  BIND(pixora, SetWindowParameters);
  BIND(pixora, PutImageOnWindow);
  BIND(pixora, SaveBmpImage);

  int width = 0, height = 0;
  ASSERT_EQ(OpenFrameGrabber_(2, 0, 0, &width, &height), 1);
  ASSERT_EQ(width, 768);
  uint8_t* buffers[2] = {};
  for (int camera = 0; camera < 2; ++camera) {
    int slot = -1;
    // Asked with -1, the library hands back the slot it took: 0 for the first camera, 1 for the
    // second.
    ASSERT_EQ(OpenCPixora_(width, height, &buffers[camera], -1, &slot), 1);
    EXPECT_EQ(slot, camera);
  }
  for (int16_t camera = 1; camera <= 2; ++camera) {
    // GetImage does not switch inputs itself, so each camera is selected first. One grab per
    // camera gives frame numbers 1 and 2.
    SetPhysicalCamera_(camera);
    GetImage_(buffers[camera - 1], camera);
  }

  // The expected colours: the pseudo-colour palette's table.
  pixora::VisionState reference;
  reference.width = width;
  reference.height = height;
  pixora::BuildPalettes(reference);
  // Palette 1 here goes with the 1 passed to PutImageOnWindow below.
  const pixora::ColourTable colours = pixora::ColoursOf(reference.headers[pixora::PaletteIndex(1)]);
  const pixora::WindowRef window{640, 480};
  ASSERT_EQ(SetWindowParameters_(&window, 0, 0, 0, 0, 0, 0, 0, 0), 1);
  const auto folder =
      std::filesystem::temp_directory_path() / ("lumagra_end_to_end_" + std::to_string(::getpid()));
  // The process id in the name keeps test runs at the same time out of each other's files.
  std::filesystem::create_directories(folder);
  for (int slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(slot);
    // Camera input slot, frame number slot + 1 (one grab each).
    const uint32_t number = static_cast<uint32_t>(slot) + 1;
    mfc::MemDC surface;
    ASSERT_TRUE(surface.Create(640, 480));
    mfc::DeviceContext dc(surface);
    pixora::DeviceCanvas canvas(dc);
    ASSERT_EQ(PutImageOnWindow_(&canvas, 1, 0, slot), 1);
    // Mismatches are counted so that a bad picture gives one failure, not up to 307200.
    int wrong = 0;
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        // The window shows the middle of the picture: (768 - 640) / 2 = 64 columns and (575 - 480)
        // / 2 = 47 rows are cut off at the left and top.
        const uint8_t value = pxc200sim::FramePixel(slot, number, x + 64, y + 47);
        wrong += surface.Image().pixel(x, y) != (0xFF000000u | colours[value]);
      }
    }
    EXPECT_EQ(wrong, 0);
    const std::string file = (folder / ("camera" + std::to_string(slot) + ".bmp")).string();
    ASSERT_EQ(SaveBmpImage_(0, file.c_str(), slot), 1);
    // Read as stored, without conversion to colour, because the loop below takes one byte per
    // pixel.
    const cv::Mat read = cv::imread(file, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.cols, 768);
    ASSERT_EQ(read.rows, 575);
    int differ = 0;
    for (int row = 0; row < 575; ++row) {
      for (int column = 0; column < 768; ++column) {
        // The saved file holds the whole picture, not the part in the window, and row 0 is the top
        // again although the buffer is bottom-up.
        differ += read.at<uint8_t>(row, column) != pxc200sim::FramePixel(slot, number, column, row);
      }
    }
    EXPECT_EQ(differ, 0);
  }
  std::filesystem::remove_all(folder);
  // Closes until the library no longer returns 1, as two slots were opened.
  while (CloseCPixora_(-1) == 1) {
  }
  // One open, so this close is the last one and must release the frames and both tables counted
  // below.
  EXPECT_EQ(CloseFrameGrabber_(), 1);
  EXPECT_EQ(pxc200sim::Sim().liveFrames, 0);
  EXPECT_EQ(pxc200sim::Sim().openTables, 0);
}

}  // namespace
