/*
 * Plays a client of the driver in tests: command records go in through the device call, a manual
 * clock moves time, and a wrapper around the driver's core samples its state after a tick. Helpers
 * turn the sample machine's text files into records, which BringUp sends in a fixed order: core
 * creation, axes, extra definitions, then two commands run to their ends. Load has to come first,
 * because it opens the device and the event that Send and Tick use. Tick moves the clock,
 * AfterTick appends a sample to ticks_, and Tick then completes that sample. Snapshot and Changed
 * compare the core's memory as named byte strings.
 */
#include "driver/tests/fakes/motion_host.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_image_size.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/entry/axis_model_core.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/real_time_core.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "platform/wdm/locks.h"
#include "sim/axis_model_host.h"
#include "sim/boards.h"

namespace driver_testing {

namespace {

constexpr uint32_t kMov = static_cast<uint32_t>(DriverRequestCode::HandlingMov);
constexpr uint32_t kEvents = static_cast<uint32_t>(DriverRequestCode::ComunicaEvento);
constexpr int64_t kWindowUnit = 1024;       // windows are kept in units of 1024 counts
constexpr int kMostBlocksPerHandle = 4096;  // bounds a walk over links a level broke

// A file that can't be opened gives an empty string, not an error. Load takes that as a missing
// device list, and ElementValues then returns an empty map.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files are read in binary mode, so a line cut at '\n' may still end in '\r'; trimming the tail
// removes it, and comparisons such as the one with "e=}" rely on that.
std::string Trim(std::string s) {
  // The character must reach isspace as an unsigned char, since a negative char value is undefined
  // there.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && blank(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The -12 layout: the integer fields and the block of doubles from 0x36, in record order.
struct IntegerField {
  const char* key;
  uint32_t offset;
  int width;  // bytes
};
// The offsets are those of a packed record: 0x26 holds a 4-byte field and 0x1F7 is odd, so a
// naturally aligned struct could not stand in for this table.
constexpr IntegerField kIntegerFields[] = {
    {"KIND_AXIS_0", 0x0C, 4},
    {"KIND_AXIS_1", 0x10, 4},
    {"KIND_BOARD_TRANSDUCERPOSITION", 0x20, 2},
    {"BOARD_NUMBER_TRANSDUCERPOSITION", 0x22, 2},
    {"PHYSICAL_NUMBER_TRANSDUCERPOSITION", 0x24, 2},
    {"ADDRESS_PORT_TRANSDUCERPOSITION", 0x26, 4},
    {"KIND_BOARD_DAC", 0x2A, 2},
    {"BOARD_NUMBER_DAC", 0x2C, 2},
    {"PHYSICAL_NUMBER_DAC", 0x2E, 2},
    {"ADDRESS_PORT_DAC", 0x30, 4},
    {"LEVEL_TCH", 0x34, 2},
    {"MACHINEGROUP", 0x1F7, 2},
    {"KIND_TYPE_TRANSDUCERPOSITION", 0x21B, 2},
    {"KIND_TYPE_DAC", 0x21D, 2},
};
// The order is the layout. Entry i lands at 0x36 + 8 * i, so KP (0) is at 0x36, STEP (12) at 0x96
// and the last of the 28 ends at 0x116. Inserting or moving a key shifts every value after it.
constexpr const char* kDoubleKeys[] = {"KP",
                                       "KD",
                                       "KD2",
                                       "KI",
                                       "VOLTMAXINTEGRATEDERROR",
                                       "MOLT_VFF",
                                       "MOLT_AFF",
                                       "KS",
                                       "VOLT_MAX",
                                       "VOLT_VEL",
                                       "VOLT_OFFSET",
                                       "K_DAC_1VOLT",
                                       "STEP",
                                       "BACKLASH",
                                       "REVOLUTION",
                                       "VEL_MAX",
                                       "ACC_MAX",
                                       "DEC_MAX",
                                       "SERVOERROR_STANDBY",
                                       "SERVOERROR_MOTION",
                                       "POSITION_ERROR",
                                       "CYCLES_POSITIONING",
                                       "CYCLES_WAIT",
                                       "OFFSET_AXIS",
                                       "POSITIVE_OVER_TRAVEL",
                                       "NEGATIVE_OVER_TRAVEL",
                                       "TIME_ACC_NLA",
                                       "TIME_DEC_NLA"};
constexpr uint32_t kFirstDouble = 0x36;
struct GantryField {
  const char* key;
  uint32_t offset;
};
// The doubles at 0x153 and 0x15B run up to 0x163, where the slave's name takes the eight bytes
// before K_FOLLOWER_SLAVE at 0x16B.
constexpr GantryField kSlaveDoubles[] = {
    {"VOLTGANTRY", 0x153}, {"DELTAOFFSET_SLAVEGANTRY", 0x15B}, {"K_FOLLOWER_SLAVE", 0x16B}};
constexpr uint32_t kSlaveNameOffset = 0x163;
// The last field, KIND_TYPE_DAC at 0x21D, is two bytes wide and so ends exactly here.
constexpr uint32_t kAxisRecordLength = 0x21F;

// A null table adds nothing. Snapshot still creates the part's entry, so a table that appears or
// goes away between two snapshots shows as a changed part.
void Append(std::vector<uint8_t>& out, const void* data, size_t bytes) {
  if (data == nullptr) return;
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + bytes);
}

// Copies the object's raw bytes, padding and pointers included, so it suits only trivially
// copyable types, and two results are comparable only within one running process.
template <typename T>
void AppendValue(std::vector<uint8_t>& out, const T& value) {
  Append(out, &value, sizeof value);
}

// A pool of records: its free count, which records its free chain holds, and the bytes of
// every record in use.
template <typename T>
std::vector<uint8_t> PoolPart(const RtRecordList<T>& list) {
  std::vector<uint8_t> out;
  AppendValue(out, list.freeCount);
  std::vector<uint8_t> free(list.total, 0);
  int walked = 0;
  // The walk allows one step more than the pool has records. A chain that loops back therefore
  // ends with walked at total + 1, which no sound chain can reach, and still terminates.
  for (const T* r = list.firstFree; r != nullptr && walked <= list.total; r = r->next, ++walked) {
    const ptrdiff_t i = r - list.records;
    // Marks by index, so the order of the free chain leaves no trace in the result. A link outside
    // the array is counted in walked but marks nothing.
    if (i >= 0 && i < list.total) free[static_cast<size_t>(i)] = 1;
  }
  AppendValue(out, walked);
  for (uint16_t i = 0; i < list.total; ++i) {
    out.push_back(free[i]);
    // Only records in use add their bytes. What a freed record still contains may differ between
    // snapshots without counting as a change.
    if (free[i] == 0 && list.records != nullptr) AppendValue(out, list.records[i]);
  }
  return out;
}

// The whole text must be a number: "1.5" read as an integer stops at the dot and returns false,
// yet value already holds 1. That is why callers put 0 back after a failure.
template <typename T>
bool Parse(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

std::string SampleMachinePath(const std::string& name) {
  return (std::filesystem::path(VELOMARCH_SAMPLE_MACHINE) / name).lexically_normal().string();
}

// Finds the first section whose header matches, ignoring case, and collects its lines until "e=}"
// or the next '['. A second section of the same name is not read.
std::map<std::string, std::string> ElementValues(const std::string& sistemaPath,
                                                 const std::string& element) {
  std::map<std::string, std::string> values;
  const std::string text = ReadAll(sistemaPath);
  const std::string header = "[" + Upper(element) + "]";
  bool inside = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    // After a last line without '\n', end is the text's size, so start goes one past it and the
    // loop ends.
    start = end + 1;
    if (!inside) {
      inside = Upper(line) == header;
      continue;
    }
    if (line == "e=}" || (!line.empty() && line[0] == '[')) break;
    const size_t eq = line.find('=');
    // A blank line has no '=', so the first test skips it before line[0] is read.
    if (eq == std::string::npos || line[0] == ';') continue;
    std::string value = Trim(line.substr(eq + 1));
    // The length test keeps a lone quote character from being taken as both the opening and the
    // closing one. Blanks inside the quotes survive, since trimming is done before.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // The split is at the first '=', so a value may contain others. When a key is repeated, the
    // later line wins.
    values[Upper(Trim(line.substr(0, eq)))] = value;
  }
  return values;
}

core_testing::CommandRecord PhysicalAxisRecord(const std::string& name,
                                               const std::map<std::string, std::string>& values) {
  // The plain record gives every switch field its "not used" logic; each value of the
  // layout is then the element's, 0 where the element has none.
  core_testing::AxisValues plain;
  plain.name = name;
  core_testing::CommandRecord r = core_testing::AxisRecord(plain, kAxisRecordLength);
  r.Set<int16_t>(2, -1);
  for (const IntegerField& f : kIntegerFields) {
    const auto it = values.find(f.key);
    // Parsed as 64 bits so that a mask written unsigned also fits: 4294967295 parses and is stored
    // in a 4-byte field as -1, which has the same bits.
    int64_t v = 0;
    if (it != values.end() && !Parse(it->second, v)) v = 0;
    if (f.width == 4)
      r.Set<int32_t>(f.offset, static_cast<int32_t>(v));
    else
      r.Set<int16_t>(f.offset, static_cast<int16_t>(v));
  }
  for (size_t i = 0; i < std::size(kDoubleKeys); ++i) {
    const auto it = values.find(kDoubleKeys[i]);
    double v = 0;
    if (it != values.end() && !Parse(it->second, v)) v = 0;
    r.Set<double>(kFirstDouble + 8 * static_cast<uint32_t>(i), v);
  }
  // The coupling of a slave (a gear, or a gantry pair with KIND_AXIS_1 bit 23).
  for (const GantryField& f : kSlaveDoubles) {
    const auto it = values.find(f.key);
    double v = 0;
    if (it != values.end() && !Parse(it->second, v)) v = 0;
    r.Set<double>(f.offset, v);
  }
  // Unlike the numbers, the slave's name is written only when the element has one; otherwise the
  // plain record's bytes stay at that offset.
  if (const auto it = values.find("AXIS_NAME_SLAVE"); it != values.end()) {
    r.Name(kSlaveNameOffset, it->second);
  }
  return r;
}

// A part present on one side only counts as changed. Against an empty snapshot, taken when there
// is no core, every part of the other side is named.
std::vector<std::string> Changed(const CoreParts& before, const CoreParts& after) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : before.parts) {
    const auto it = after.parts.find(name);
    if (it == after.parts.end() || it->second != bytes) names.push_back(name);
  }
  for (const auto& [name, bytes] : after.parts) {
    // Parts found in both were compared by the first loop, so only the new names are added here
    // and none appears twice.
    if (before.parts.find(name) == before.parts.end()) names.push_back(name);
  }
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

MotionHost::MotionHost() {
  wdm::KernelOptions options;
  // The kernel keeps using this pointer, so clock_ must outlive it; clock_ is declared before
  // kernel_ and is therefore destroyed after it.
  options.clock = &clock_;
  kernel_ = std::make_unique<wdm::Kernel>(options);
  wdm::BoardModels models;
  sim::RegisterBoardModels(models);
  sim::RegisterAxisModels(models);
  host_ = std::make_unique<wdm::DriverHost>(*kernel_, models);
}

// Load may have stopped at any point, so each step tests what exists. Handles are closed while the
// driver is still loaded, and the host goes before the kernel it was built on.
MotionHost::~MotionHost() {
  if (device_ != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(device_);
  if (motionEvent_ != 0) win32::CloseHandle(motionEvent_);
  // Must come before Unload and before following_ is destroyed; otherwise the driver would still
  // be pointing at a wrapper that calls back into this object.
  if (following_) InstallRealTimeCore(following_->Inner());  // the driver's own core back first
  if (host_ && host_->IsLoaded()) host_->Unload();
  following_.reset();
  host_.reset();
  kernel_.reset();
}

std::string MotionHost::Load() {
  const std::string list = ReadAll(SampleMachinePath("devices.txt"));
  if (list.empty()) return "no device list at " + SampleMachinePath("devices.txt");
  const wdm::LoadReport report = host_->LoadWithDeviceList(&VelomarchFrameworkEntry, list);
  if (!host_->IsLoaded()) return "the driver did not load";
  for (const auto& node : host_->Nodes()) {
    // Nodes with another kind of board give null here and are skipped. The pointers are borrowed
    // from the nodes, so models_ is of use only while the host keeps them.
    if (auto* board = dynamic_cast<sim::AxisModelBoard*>(node->board.get()))
      models_.push_back(board);
  }
  if (models_.empty()) return "the device list has no axis models";
  following_ = std::make_unique<sim::TickFollowingCore>([this] { AfterTick(); });
  // Installing returns the core that was in place, and that becomes the wrapper's inner one. The
  // two steps can be apart because the manual clock does not move between them.
  following_->SetInner(InstallRealTimeCore(following_.get()));
  device_ = win32::CreateFile("\\\\.\\VelomarchTimerDevice0");
  if (device_ == win32::INVALID_HANDLE_VALUE) return "no periodic-timer device";
  // With the usual win32 order of flags, the event resets itself once a wait succeeds and starts
  // clear, so the poll in Tick uses up one tick's signal and the next starts clean.
  motionEvent_ = win32::CreateEvent(false, false);
  const Answer registered = Ioctl(
      device_, kEvents,
      Bytes(VosDrvEventRegistration{static_cast<int16_t>(UserEventKind::Motion), motionEvent_}), 0);
  if (!registered.ok) return "the motion event was refused";
  (void)report;
  return {};
}

std::string MotionHost::BringUp(const std::vector<SampleAxis>& axes,
                                const std::vector<core_testing::CommandRecord>& definitions) {
  core_testing::CoreShape shape;
  shape.periodUs = 1000;
  shape.resolution = 1000;
  core_testing::CommandRecord create = core_testing::CreationRecord(shape);
  // Two separate failures: the device call itself may fail, or it may succeed with a nonzero
  // status in the answered record.
  if (!Send(create) || create.Status() != 0) {
    return "-11 answered " + std::to_string(create.Status());
  }
  if (Core() == nullptr) return "no core after -11";
  const std::string sistema = SampleMachinePath("sistema.txt");
  for (const SampleAxis& a : axes) {
    std::map<std::string, std::string> values = ElementValues(sistema, a.name);
    if (values.empty()) return a.name + " is not an element of the sample machine";
    // Overrides replace or add by exact key, so they must be upper-case like the keys from
    // ElementValues; a lower-case one would be added beside the old value and not be looked up.
    for (const auto& [key, value] : a.values) values[key] = value;
    core_testing::CommandRecord axis = PhysicalAxisRecord(a.name, values);
    if (!Send(axis) || axis.Status() != 0) {
      return "-12 " + a.name + " answered " + std::to_string(axis.Status());
    }
  }
  // Each definition is copied because Send writes the driver's answer over the record, and the
  // caller's list is const.
  for (core_testing::CommandRecord r : definitions) {
    if (!Send(r) || r.Status() != 0) {
      return "a definition answered " + std::to_string(r.Status());
    }
  }
  Tick();
  // On the identifiers the server sends them on: the kernel wait, then the servo-on.
  for (const auto& [code, identifier] : {std::pair<int16_t, int16_t>{-1, -33}, {-2, -31}}) {
    // The length of 20 is just enough for the double at offset 12: 12 + 8 = 20.
    core_testing::CommandRecord r(code, identifier, 20);
    r.Set<double>(12, 5.0);  // seconds
    // The limit of 500 ticks is half a second of kernel time, well under the 5 seconds in the
    // record, so a command that hangs is reported here as pending.
    const int n = RunToEnd(r, 500);
    if (r.Pending() != 0) {
      return std::to_string(code) + " pending after " + std::to_string(n) + " ticks";
    }
    if (r.Status() != 0) return std::to_string(code) + " answered " + std::to_string(r.Status());
  }
  TickN(5);  // the servo-on's own event passes
  // Drops the samples but not tick_, so the numbering goes on and the first sample a test sees
  // after bring-up is not tick 1.
  ClearTicks();
  return {};
}

CoreParts MotionHost::Snapshot(const std::vector<int16_t>& slots) const {
  CoreParts s;
  // Held for the whole copy, so all the parts describe the same moment.
  wdm::SpinLockGuard lock(CoreRequestLock);
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return s;
  const RtCoreCounts& c = core->counts;
  {
    // Less the error word of the routines nested in a command, which each of its readers
    // clears before it calls one: a refusal may leave its status there.
    std::vector<uint8_t>& config = s.parts["configuration"];
    Append(config, core->config, sizeof(RtConfigRecord));
    const auto* base = reinterpret_cast<const uint8_t*>(core->config);
    const auto* word = reinterpret_cast<const uint8_t*>(&core->config->errorWord);
    // The word's place is its distance from the start of the record. Only the copy is blanked; the
    // running core's word stays as it was.
    if (!config.empty()) std::fill_n(config.begin() + (word - base), sizeof(int16_t), uint8_t{0});
  }
  // The handles in use (a handle defined and released again has a new generation).
  AppendValue(s.parts["motion handles"], core->motionHandleUseMask);
  // The use mask has 64 bits, and shifting by 64 or more is undefined, hence the second limit.
  for (uint32_t i = 0; i < c.motionHandles && i < 64 && core->motionHandles != nullptr; ++i) {
    if ((core->motionHandleUseMask & (uint64_t{1} << i)) != 0) {
      AppendValue(s.parts["motion handles"], core->motionHandles[i]);
    }
  }
  Append(s.parts["axes"], core->axes, sizeof(RtAxis) * c.axes);
  Append(s.parts["axis names"], core->axisNames.data, kRtNameEntryBytes * core->axisNames.count);
  Append(s.parts["positions"], core->positions.data,
         kRtPositionRecordBytes * core->positions.count);
  Append(s.parts["spindles"], core->spindleNames.data,
         kRtNameEntryBytes * core->spindleNames.count);
  // Goes into the same part as the spindle names, so a change in either table is reported as
  // "spindles".
  Append(s.parts["spindles"], core->spindles.data,
         kRtSpindleHeaderBytes + kRtSpindleBytes * core->spindles.count);
  s.parts["motion blocks"] = PoolPart(core->motionBlocks);
  s.parts["block axis chunks"] = PoolPart(core->axisChunks);
  s.parts["block extras"] = PoolPart(core->blockExtras);
  s.parts["timed waits"] = PoolPart(core->timedWaits);
  s.parts["gears"] = PoolPart(core->gears);
  s.parts["coordination records"] = PoolPart(core->coordination);
  s.parts["hold requests"] = PoolPart(core->holdRequests);
  Append(s.parts["hold memories"], core->holdMemories.data,
         kRtHoldMemoryBytes * core->holdMemories.count);
  Append(s.parts["finished header"], core->lastFinished, sizeof(RtFinishedHeader));
  Append(s.parts["soft timers"], core->timers.records, kRtSoftTimerBytes * core->timers.capacity);
  if (const RtStateBlock* state = core->state) {
    Append(s.parts["levels"], state->taskRecords, sizeof state->taskRecords);
    Append(s.parts["levels"], state->contextStorage, sizeof state->contextStorage);
    AppendValue(s.parts["task queues"], state->insertionQueue);
    AppendValue(s.parts["task queues"], state->removalQueue);
  }
  const RtAxisHandleTable& table = RtAxisHandles();
  std::vector<int16_t> inUse;
  for (const RtAxisHandleSlot& slot : table.slots) {
    if (slot.identifier != 0) inUse.push_back(slot.identifier);
  }
  // Sorted so that the part depends on which identifiers are open and not on which slot each one
  // occupies.
  std::sort(inUse.begin(), inUse.end());
  AppendValue(s.parts["server slots in use"], table.openCount);
  Append(s.parts["server slots in use"], inUse.data(), inUse.size() * sizeof(int16_t));
  for (const int16_t id : slots) {
    // Creates the part even when no slot has the identifier. A slot opened or released between two
    // snapshots then differs as empty against non-empty bytes.
    std::vector<uint8_t>& out = s.parts["server slot " + std::to_string(id)];
    for (const RtAxisHandleSlot& slot : table.slots) {
      if (slot.identifier == id) AppendValue(out, slot);
    }
  }
  return s;
}

size_t MotionHost::AxisModelCount() const {
  size_t n = 0;
  for (const sim::AxisModelBoard* board : models_) n += board->ModelCount();
  return n;
}

sim::AxisModel* MotionHost::ModelOf(uint16_t axis) const {
  for (sim::AxisModelBoard* board : models_) {
    // For an axis below the board's first this unsigned subtraction wraps to a huge number; the
    // comparison on the next line rules that case out. With a first axis of 5, axis 7 gives model
    // 2.
    const size_t n = static_cast<size_t>(axis) - board->FirstAxis();
    if (axis >= board->FirstAxis() && n < board->ModelCount()) return &board->Model(n);
  }
  return nullptr;
}

bool MotionHost::Send(core_testing::CommandRecord& record) { return Call(record).ok; }

Answer MotionHost::Call(core_testing::CommandRecord& record) {
  std::vector<uint8_t>& bytes = record.Bytes();
  // The answer is asked for at the record's own length, so copying it back fills the record
  // exactly.
  const Answer answer = Ioctl(device_, kMov, bytes, static_cast<uint32_t>(bytes.size()));
  if (answer.ok) std::copy(answer.out.begin(), answer.out.end(), bytes.begin());
  return answer;
}

// Returns 0 both when the first answer is final and when the first call fails, so callers must
// look at the record too. A record pending on two sends and done on the third returns 2.
int MotionHost::RunToEnd(core_testing::CommandRecord& record, int ticks) {
  if (!Send(record)) return 0;
  int n = 0;
  for (; n < ticks && record.Pending() != 0; ++n) {
    Tick();
    // Leaving here skips the increment, so the tick before a failed call is not counted.
    if (!Send(record)) break;
  }
  return n;
}

void MotionHost::Tick() {
  clock_.AdvanceMs(1);
  if (!ticks_.empty() && ticks_.back().tick == tick_) {
    // Polled with no waiting, and only after the clock call returns: AfterTick runs before the
    // driver takes the event word, so the sample could not know this earlier.
    ticks_.back().motionEventSet =
        win32::WaitForSingleObject(motionEvent_, 0) == win32::WaitResult::Object0;
  }
}

// In the core mutex, after the core's tick and before the driver takes the event word.
void MotionHost::AfterTick() {
  // The models move once the core has finished its tick, so the core can see their new positions
  // only from the next tick on. The axis values below are read from the core, not from the models.
  sim::StepAxisModels(models_);
  ++tick_;
  HostTick t;
  t.tick = tick_;
  // Read without clearing, because the driver has yet to take this word and act on it.
  t.events = MotionSignalFlag.load();
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core != nullptr && core->motionHandles != nullptr) {
    const uint32_t handles = std::min<uint32_t>(core->counts.motionHandles, 64);
    for (uint32_t i = 0; i < handles; ++i) {
      // Only handles in use are walked; the block pointer of an unused one is not to be relied on.
      if ((core->motionHandleUseMask & (uint64_t{1} << i)) == 0) continue;
      const RtMotionHandle& h = core->motionHandles[i];
      int walked = 0;
      for (const RtMotionBlock* b = h.firstBlock; b != nullptr && walked < kMostBlocksPerHandle;
           b = b->next, ++walked) {
        HostBlock s;
        s.block = b;
        s.handle = h.header.index;
        s.v = b->pathSpeed;
        s.s = b->cycleStep;
        s.L = b->remainingLength;
        s.a = b->pathAcceleration;
        s.d = b->pathDeceleration;
        std::copy(std::begin(b->flags), std::end(b->flags), std::begin(s.flags));
        t.blocks.push_back(s);
      }
    }
  }
  if (core != nullptr && core->axes != nullptr && core->config != nullptr) {
    for (uint32_t a = 0; a < core->counts.axes && a < 64; ++a) {
      if ((core->config->allAxesMask & (uint64_t{1} << a)) == 0) continue;
      const RtAxis& axis = core->axes[a];
      HostAxis s;
      // Bit 0 of the mask is axis 1, matching the numbering that ModelOf and OfAxis take.
      s.axis = static_cast<uint16_t>(a + 1);
      s.commanded = axis.commandedPosition;
      s.actual = axis.actualPosition;
      if (const RtAxisPosition* p = axis.position) {
        s.setPoint = p->setPoint;
        s.step = p->step;
        // Widened before multiplying, so the product is computed in 64 bits; a stored window of 3
        // gives 3072 counts.
        s.positioningWindow = int64_t{p->errorWindows[2]} * kWindowUnit;
      }
      t.axes.push_back(s);
    }
  }
  ticks_.push_back(std::move(t));
}

// Ticks in which the axis was not defined leave no entry, so neighbours in the result may be more
// than one tick apart; use the tick number, not the index.
std::vector<std::pair<uint64_t, HostAxis>> MotionHost::OfAxis(uint16_t axis) const {
  std::vector<std::pair<uint64_t, HostAxis>> out;
  for (const HostTick& t : ticks_) {
    for (const HostAxis& a : t.axes) {
      if (a.axis == axis) out.emplace_back(t.tick, a);
    }
  }
  return out;
}

// Compares addresses without following them, so a block already freed may be asked for. A pool
// record used again has the same address, so the samples of two motions can come back together;
// their handle numbers help tell them apart.
std::vector<std::pair<uint64_t, HostBlock>> MotionHost::OfBlock(const RtMotionBlock* block) const {
  std::vector<std::pair<uint64_t, HostBlock>> out;
  for (const HostTick& t : ticks_) {
    for (const HostBlock& b : t.blocks) {
      if (b.block == block) out.emplace_back(t.tick, b);
    }
  }
  return out;
}

RtAxis* MotionHost::Axis(const std::string& name) const {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return nullptr;
  char name8[8] = {};
  // Names are cut at eight bytes and shorter ones are padded with zeros; a name of exactly eight
  // has no terminator.
  std::memcpy(name8, name.data(), std::min<size_t>(name.size(), sizeof name8));
  wdm::SpinLockGuard lock(CoreRequestLock);
  return RtFindAxisByName(*core, name8);
}

// An identifier of 0 marks an unused slot, as Snapshot's filter shows, so asking for 0 returns the
// first free slot and not null.
RtAxisHandleSlot* MotionHost::Slot(int16_t identifier) const {
  RtAxisHandleTable& table = RtAxisHandles();
  for (RtAxisHandleSlot& slot : table.slots) {
    if (slot.identifier == identifier) return &slot;
  }
  return nullptr;
}

}  // namespace driver_testing
