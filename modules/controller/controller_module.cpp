/*
 * Sorts the points and axes of bus code 528 into families and moves their data between the frame's
 * images, the stepper link, the serial unit and the Dii boards. The expected order is Open, then
 * AddIO and AddDrive, then StopAddIO and StopAddDrive, which start the links that the added items
 * need, then a repeated RunControllerJobs, then Close. Each refresh copies the controller's inputs
 * into the images, steps the axis jobs and sends the outputs back. Point reads and writes between
 * refreshes work on those images, on the serial line's atomic words and on the Dii boards
 * directly.
 */
#include "modules/controller/controller_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/support/module_records.h"
#include "platform/win32/module_loader.h"

namespace dovrin {
namespace {

// Used to keep analog points out of the Dii family, whose boards are read and written here as
// digital words only.
bool IsDigital(modules::PointKind kind) {
  return kind == modules::PointKind::DigitalInput || kind == modules::PointKind::DigitalOutput;
}

constexpr int kDiiDeviceType = 515;

}  // namespace

// The callbacks are lambdas without captures, so they fit plain function pointers and get the
// module back through context. This runs while the module is still being constructed, so the
// pointer is only stored here.
modules::BusPolicy ControllerModule::RequestPolicy(ControllerModule* module) {
  modules::BusPolicy policy;
  policy.probeMoves = true;
  policy.driverAxes = false;  // every axis moves through the controller
  policy.powerOffCompletesRunning = true;
  policy.context = module;
  policy.movePrepared = [](void* context, const modules::PreparedMove& move) {
    static_cast<ControllerModule*>(context)->link_.SetMotion(move.speed, move.acceleration,
                                                             move.deceleration);
  };
  policy.probeMoveStarts = [](void* context) {
    static_cast<ControllerModule*>(context)->link_.ArmProbe();
  };
  policy.axisReset = [](void* context, modules::ModuleAxisRecord&) {
    static_cast<ControllerModule*>(context)->link_.Reset();
  };
  return policy;
}

// The controller has no standstill, following-error or torque tests, and reports only a
// stopped homing.
modules::Ds402Policy ControllerModule::JobPolicy(ControllerModule* module) {
  modules::Ds402Policy policy;
  policy.context = module;
  policy.standstillTests = false;
  // Tells the link which slot is homing; RunControllerJobs later asks the link for its homing axis
  // to look up that axis's speed.
  policy.homingStarted = [](void* context, const modules::ModuleAxisRecord& axis) {
    static_cast<ControllerModule*>(context)->link_.SetHomingAxis(axis.slot);
  };
  return policy;
}

// Defined here because the header only forward-declares LoadedModule, and the unique_ptr needs the
// complete type to delete it.
DiiBoards::DiiBoards() = default;
DiiBoards::~DiiBoards() { Close(); }

// Works once until Close: started is set before the load, so a missing library is not tried again
// at the second StartFamilies. Boards must be marked used before the first call, since a later one
// returns at once.
void DiiBoards::Open() {
  if (started) return;
  started = true;
  kept = {};
  if (library == nullptr) {
    handles = {-1, -1, -1};
    library = win32::ModuleLoader().Load("Dii.dll");
    if (library == nullptr) return;  // the boards stay closed
    // The names carry the 32-bit stdcall decoration: the number after @ is the size of the
    // arguments in bytes, 12 for three and 4 for one.
    open = library->Bind<decltype(open)>("_DiiOpenDevice@12");
    close = library->Bind<decltype(close)>("_DiiCloseDevice@4");
    get = library->Bind<decltype(get)>("_DiiGetDigitalWord@12");
    set = library->Bind<decltype(set)>("_DiiSetDigitalWord@12");
  }
  if (open == nullptr) return;
  for (int board = 0; board < kDiiBoards; ++board) {
    if (used[board]) handles[board] = open(kDiiDeviceType, board, 1);
  }
}

// The boards are closed while the function pointers are still valid, and the library is unloaded
// last because those pointers lead into it. Clearing used means that points have to be added again
// before the next Open.
void DiiBoards::Close() {
  if (library != nullptr && close != nullptr) {
    for (int board = 0; board < kDiiBoards; ++board) {
      used[board] = false;
      if (handles[board] != -1) close(handles[board]);
      handles[board] = -1;
    }
  }
  open = nullptr;
  close = nullptr;
  get = nullptr;
  set = nullptr;
  library.reset();
  handles = {-1, -1, -1};
  used = {};
  started = false;
}

// Device numbers start at 1 and handles at 0, hence device - 1 throughout.
uint32_t DiiBoards::ReadInputs(int device) const {
  if (device < 1 || device > kDiiBoards || get == nullptr || handles[device - 1] == -1) return 0;
  uint32_t word = 0;
  get(handles[device - 1], 0, &word);
  // The board's levels are inverted: a raw word of 0xFFFFFFFE becomes 1, so a point with mask 1
  // reads as set.
  return ~word;
}

// Sends the whole word and does not touch kept; WriteBit updates that first. A board that is not
// open drops the write silently.
void DiiBoards::WriteOutputs(int device, uint16_t word) const {
  if (device < 1 || device > kDiiBoards || set == nullptr || handles[device - 1] == -1) return;
  set(handles[device - 1], 0, word);
}

// jobs_ takes references to frame_ and requests_, so the declaration order in the header, which
// decides the construction order, has to keep those two before it.
ControllerModule::ControllerModule()
    : requests_(frame_, RequestPolicy(this)), jobs_(frame_, requests_, JobPolicy(this)) {
  frame_.AddressPointsByRecord(true);
}

// May be called again on an open module: it drops every point, axis and link of the previous
// configuration, so all of them have to be added anew.
int ControllerModule::Open(modules::DriveDoneCallback done, modules::DriveErrorCallback error,
                           int inputBytes, int outputBytes, const char* configurationPath) {
  requests_.Close();
  // The images have room for 2048 bytes each, whatever the server's sizes.
  (void)inputBytes;
  (void)outputBytes;
  frame_.Open(done, error, configurationPath, kImageBytes, kImageBytes, true);
  comNumber1_ = frame_.ReadKey("Serial_Line_ACS", "COM_Number_1", "3");
  comNumber2_ = frame_.ReadKey("Serial_Line_ACS", "COM_Number_2", "4");
  frame_.FlushDefaults();
  requests_.Open();
  jobs_.Clear();
  // The families hold pointers to the frame's point records, so they must not outlive the frame's
  // previous configuration.
  pointFamilies_ = {};
  axisFamilies_ = {};
  stepperPresent_ = serialPresent_ = serialPoints_ = diiPresent_ = false;
  // Stop joins the receive threads, so no late answer can overwrite the words zeroed below.
  serial_.Stop();
  serial_.inputWord = 0;
  serial_.outputWord = 0;
  dii_.Close();
  return 0;
}

ControllerModule::~ControllerModule() { Close(); }

// The serial threads, the link and the boards stop before the requests and the frame they work
// with. The destructor calls this again after an explicit close, so each step has to bear a second
// call.
int ControllerModule::Close() {
  serial_.Stop();
  link_.Unbind();
  dii_.Close();
  requests_.Close();
  frame_.Close();
  return 0;
}

void ControllerModule::AddIO(int kind, const char* name, const void* point, int32_t* status,
                             int index) {
  // The frame's refusal comes before kind and index are used as subscripts below.
  if (frame_.AddIO(kind, name, point, status, index) != 0) return;
  namespace p = modules::point_record;
  const auto pointKind = static_cast<modules::PointKind>(kind);
  // Kinds 1 to 4 map to tables 0 to 3, the same mapping as in FamilyOf.
  PointFamily& family = pointFamilies_[kind - 1][index];
  family = {};
  family.point = frame_.Point(pointKind, index);
  family.byteOffset = family.point->byteOffset;
  family.mask = family.point->mask;
  // A point of another bus code keeps its slot but joins no family, so its bit reads give 0 and
  // its bit writes do nothing.
  if (modules::FieldAt<int16_t>(point, p::kKindBoard) != kControllerKind) return;
  const int32_t port = modules::FieldAt<int32_t>(point, p::kAddressPort);
  family.stepper = port == kStepperPort;
  // The link keeps the controller's bytes at byte 0 of the images, where its points read.
  if (family.stepper) family.byteOffset = 0;
  family.serial = port == kSerialPort;
  family.dii = port == kDiiPort && IsDigital(pointKind);
  if (family.dii) {
    const int32_t board = modules::FieldAt<int32_t>(point, p::kBoardNumber);
    // Board 2 becomes device 3; a number outside 0 to 2 becomes device 0, which reads as 0 and
    // ignores writes.
    family.diiDevice = board >= 0 && board < kDiiBoards ? board + 1 : 0;
    if (family.diiDevice != 0) dii_.used[board] = true;
  }
  // Lets the inline ReadBit skip the out-of-line call for points that are served by the image
  // alone.
  family.otherSources = family.dii || family.serial;
  stepperPresent_ = stepperPresent_ || family.stepper;
  serialPresent_ = serialPresent_ || family.serial;
  serialPoints_ = serialPoints_ || family.serial;
  diiPresent_ = diiPresent_ || family.dii;
}

int ControllerModule::AddDrive(const char* name, const void* axis, int32_t* status) {
  modules::ModuleAxisRecord* record = frame_.AddDrive(name, axis, status);
  if (record == nullptr) return modules::kAddDriveRefused;
  AxisFamily& family = axisFamilies_[record->slot];
  family = {};
  if (record->keys.kindBoard == kControllerKind) {
    family.stepper = record->keys.addressPort == kStepperPort;
    family.serial = record->keys.addressPort == kSerialPort;
  }
  // A stepper axis is enough to start the link, even with no stepper point. A serial axis does not
  // start the serial line, as that depends on serialPoints_.
  stepperPresent_ = stepperPresent_ || family.stepper;
  serialPresent_ = serialPresent_ || family.serial;
  return 0;
}

// The families' links start here; until one runs, its points read 0 and its axes stay in
// their start-up job.
void ControllerModule::StopAddIO() {
  frame_.StopAddIO();
  // A port that cannot be opened leaves the line off: its points keep the module's words.
  if (serialPoints_ && !serial_.Running()) serial_.Start(comNumber1_, comNumber2_);
  StartFamilies();
}

void ControllerModule::StopAddDrive() {
  frame_.StopAddDrive();
  StartFamilies();
}

// Runs after the points and again after the drives, since either list may bring the first stepper
// item. Starting the link must therefore be harmless when it already runs.
void ControllerModule::StartFamilies() {
  if (stepperPresent_) link_.Start();
  if (diiPresent_) dii_.Open();
}

void ControllerModule::RunControllerJobs() {
  // Sampled once, so all axes of one refresh see the link in the same state.
  const bool link = link_.Running();
  for (int slot = 0; slot < frame_.AxisCount(); ++slot) {
    modules::ModuleAxisRecord* axis = frame_.AxisAt(slot);
    if (axis == nullptr) continue;
    uint16_t statusword = 0;
    uint16_t inputWord = 0;
    double position = 0;
    if (link) {
      link_.ReadAxis(slot, &statusword, &inputWord, &position);
      // The controller's 16 inputs are split over two images: 0x1234 puts 0x34 in the digital
      // image and 0x12 in the analog one.
      frame_.InputImage()[0] = static_cast<uint8_t>(inputWord & 0xFF);
      frame_.AnalogInputImage()[0] = static_cast<uint8_t>(inputWord >> 8);
    }
    // The step lies between read and write, so the controlword sent below already answers the
    // statusword just read. Without a link the job gets zeros.
    jobs_.Step(*axis, {statusword, inputWord, position, 0});
    if (link) {
      const modules::Ds402Axis& bus = jobs_.Bus(slot);
      link_.WriteAxis(slot, bus.controlword, bus.modeToSend, frame_.OutputImage()[0],
                      frame_.AnalogOutputImage()[0], modules::TruncatedInt32(axis->jobTarget));
    }
  }
  if (link) {
    const modules::ModuleAxisRecord* homing = frame_.AxisAt(link_.HomingAxis());
    // Runs after the loop, when each axis has handed over its values; with no axis in the homing
    // slot the speed is 0.
    link_.RunCommand(homing != nullptr ? homing->homingSpeed : 0.0);
  }
}

bool ControllerModule::DiiBit(modules::PointKind kind, const PointFamily& family) const {
  if (family.diiDevice == 0) return false;
  // Outputs are answered from the kept word, not from the board. kept is indexed by device number,
  // so its entry 0 is not used by any board.
  const uint32_t word = kind == modules::PointKind::DigitalInput ? dii_.ReadInputs(family.diiDevice)
                                                                 : dii_.kept[family.diiDevice];
  return (word & family.mask) != 0;
}

uint8_t ControllerModule::OtherSourcesBit(modules::PointKind kind,
                                          const PointFamily& family) const {
  if (family.dii && DiiBit(kind, family)) return 1;
  if (family.serial) {
    const uint16_t word = kind == modules::PointKind::DigitalInput ? serial_.inputWord.load()
                                                                   : serial_.outputWord.load();
    if ((word & family.mask) != 0) return 1;
  }
  return 0;
}

// Each family of the point is served in turn. Input points can be written too, but while the link
// runs the next refresh overwrites the controller's input byte in the image.
void ControllerModule::WriteBit(modules::PointKind kind, int index, uint8_t value) {
  const PointFamily* family = FamilyOf(kind, index);
  if (family == nullptr) return;
  if (family->stepper) {
    uint8_t* image =
        kind == modules::PointKind::DigitalInput ? frame_.InputImage() : frame_.OutputImage();
    uint16_t word;
    // memcpy because a byte offset may be odd, and a direct 16-bit access would then be
    // misaligned.
    std::memcpy(&word, image + family->byteOffset, sizeof word);
    word = value != 0 ? static_cast<uint16_t>(word | family->mask)
                      : static_cast<uint16_t>(word & ~family->mask);
    std::memcpy(image + family->byteOffset, &word, sizeof word);
  }
  if (family->serial) {
    // The serial receive threads store inputWord and load outputWord, so a bit changes by one
    // atomic operation; a separate load and store could lose a word that arrives in between.
    std::atomic<uint16_t>& word =
        kind == modules::PointKind::DigitalInput ? serial_.inputWord : serial_.outputWord;
    if (value != 0) {
      word.fetch_or(family->mask);
    } else {
      word.fetch_and(static_cast<uint16_t>(~family->mask));
    }
  }
  if (family->dii && family->diiDevice != 0 && kind == modules::PointKind::DigitalOutput) {
    const uint16_t mask = family->mask;
    // The board takes all 16 outputs at once, so the kept word supplies the other bits: with kept
    // 0x0005, clearing mask 0x0004 sends 0x0001.
    uint16_t& kept = dii_.kept[family->diiDevice];
    kept = value != 0 ? static_cast<uint16_t>(kept | mask) : static_cast<uint16_t>(kept & ~mask);
    dii_.WriteOutputs(family->diiDevice, kept);
  }
}

void ControllerModule::ReadWord(modules::PointKind kind, int index, uint16_t* value,
                                bool stepperOnly) const {
  const PointFamily* family = FamilyOf(kind, index);
  // On any of these the caller's variable keeps its old content; it is not set to 0.
  if (family == nullptr || value == nullptr || (stepperOnly && !family->stepper)) return;
  const uint8_t* image = kind == modules::PointKind::AnalogInput ? frame_.AnalogInputImage()
                                                                 : frame_.AnalogOutputImage();
  std::memcpy(value, image + family->byteOffset, sizeof *value);
}

void ControllerModule::WriteWord(int index, uint16_t value) {
  const PointFamily* family = FamilyOf(modules::PointKind::AnalogOutput, index);
  // Analog outputs of the other families are ignored without an error.
  if (family == nullptr || !family->stepper) return;
  std::memcpy(frame_.AnalogOutputImage() + family->byteOffset, &value, sizeof value);
}

}  // namespace dovrin
