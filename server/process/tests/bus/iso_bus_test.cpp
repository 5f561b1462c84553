// A client on the bus starts a CNC program on the test server (run_server_bus_tests.sh, part
// "iso": a machine copy of its own with PROG.PRG and LONG.PRG in C:\CNC\, named in
// VELOMARCH_ISO_MACHINE):
// the channel is listed by its full path, a kill ends it and the one sink whose cookie the
// start passed hears its completion once; a program that does not exist is refused. The same
// for a drilling program of the Gorvel fake in library mode, which a second start refuses;
// another of its programs runs on the sample machine's drilling head (XF) to its end, and
// PLATE.F is measured, placed and drilled hole by hole. The
// system's HOLD stops LONG.PRG's line short and its CYCLESTART brings X to the line's end; a
// head's CYCLESTART or kill given at once after its HOLD, while X still brakes, is taken when
// the hold has ended, and a held head's kill ends its program; a kill during the line stops X short
// and reports once to the start's sink. The sample machine's DEMO.PRG waits for the head's run bit
// (OUT_CMD.0) and then runs on the real core to its end while its sink hears the blocks in line
// order, a polling client sees its line index rise and the head's X and Y pass the contour, S1 turn
// from M3 to M5 and the G3 keep to its radius; a G41 square of tool 2 keeps the radius off its
// contour; origin 1 shifts X by its offset; T2 M6 runs the tool program and resumes with tool 2's
// length on Z. DEMO.PRG started at its stored restart block writes the restart point, waits for
// the operator's start and then runs to its end. The sample machine's lathe head runs SHAFT.PRG
// after its companion SHAFT.def (a second start refused while it runs) beside a CNC program on the
// real core, and a Z-X contour under G42 by T1's nose radius after an M8 macro. A line after a
// rapid, in a CNC program or in the next lathe program, keeps to its line. A lathe program's header
// starts a program on the second lathe process, TORNIOB, and waits for its end and for an
// automation program. An element stream on CNC head 0, opened step by step, holds its 128
// elements (the 129th refused), then takes them in order to its Z_UP point and ends once; a stream
// killed in the middle of its lines stops X and Y short and answers the end its client queued
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/safearray.h"
#include "platform/com/tests/fakes/recording_sink.h"
#include "server/process/tests/bus/child_process.h"

namespace {

using bus_testing::kHangGuard;
using com::testing::RecordingSink;
using SteadyClock = std::chrono::steady_clock;

constexpr int kCncHeads = 2;
constexpr int kLatheHeads = 4;
constexpr int kDrillHeads = 5;
constexpr int kLatheHead2 = -10002;  // the lathe head numbered 2
constexpr int kNotRunning = 3;
constexpr int kAlreadyRunning = 12;
constexpr int kNotEnabled = 4;  // a start while the servo is off
constexpr int kMachineRunningBit = 1 << 3;
constexpr int kLoaderFailed = 5;
constexpr int kByName = 1;
constexpr int kSetPointRegister = 0, kPositionRegister = 1;
constexpr int kOffsetRegister = 5;        // an axis's position offset (code 9)
constexpr int kRawPositionRegister = 42;  // its position without offsets
constexpr int kSpindleSpeedRegister = 1;  // a spindle's register 1: its speed, rpm
constexpr int kDigitalOutput = 2, kBit = 1;
constexpr int kRunBit = 5;  // OUT_CMD.0: the CNC head's control word, bit 0
constexpr double kWindow = 0.05;
constexpr double kLongLineEnd = 150.0;                     // LONG.PRG's G1
constexpr int kSampledSetPoint = 0, kSampledPosition = 1;  // StartAxisBuffer's kinds
// A G0's end point counts as reached within kCornerReached; the samples of the G1 after it are
// looked at from kCornerSpared on, past where the G0's end may overshoot.
constexpr double kCornerReached = 0.2;
constexpr double kCornerSpared = 0.5;

// A programmed line in a head's plane, from (a0, b0) to (a1, b1) in the axes' units.
struct PlaneLine {
  double a0, b0, a1, b1;
};
double DistanceFromLine(const PlaneLine& l, double a, double b) {
  const double da = l.a1 - l.a0;
  const double db = l.b1 - l.b0;
  const double t = std::clamp(((a - l.a0) * da + (b - l.b0) * db) / (da * da + db * db), 0.0, 1.0);
  return std::hypot(a - l.a0 - t * da, b - l.b0 - t * db);
}

// Whether the G0 that ends at a line's start has ended, from samples that a loaded bus may
// space past the moment the head stands there: a sample within kCornerReached of the start,
// or two in a row on the line, past kCornerSpared, the second farther along (by more than a
// standing axis's count). A G0 that ends at the start only comes along the line towards it.
struct LineEntry {
  bool entered = false;
  double lastAlong = -1.0;  // the last sample's distance from the start while on the line
  bool Sample(const PlaneLine& line, double a, double b) {
    const double fromStart = std::hypot(a - line.a0, b - line.b0);
    const bool on = fromStart > kCornerSpared && DistanceFromLine(line, a, b) < kWindow;
    if (fromStart < kCornerReached || (on && lastAlong >= 0.0 && fromStart > lastAlong + kWindow)) {
      entered = true;
    }
    lastAlong = on ? fromStart : -1.0;
    return entered;
  }
};

// How the samples of a G1 after a G0 ended at the line's start kept to that line.
struct LineSamples {
  LineEntry start;  // the G0 has ended
  double worst = 0.0;
  std::pair<double, double> worstAt{};
};

// DEMO.PRG's G3 X80 Y40 I60 J40 from X60 Y20: a quarter circle of radius 20 about X60 Y40.
// Samples are looked at inside the quarter's box less kArcSpared on each side, away from the
// line before it and the corner into the G2 after it.
constexpr double kArcCentreX = 60.0, kArcCentreY = 40.0, kArcRadius = 20.0;
constexpr double kArcSpared = 0.5;
struct ArcSamples {
  int count = 0;       // samples inside the box
  double worst = 0.0;  // the largest distance from the radius
  std::pair<double, double> worstAt{};
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CNC head's origin and tool tables in a machine copy's system folder (C:\), put back as
// they were when this goes. A row writes whole tables: the server adds each row it reads and
// does not find, so a section appended after an earlier run would come second.
struct HeadTables {
  std::string folder, origins, tools;
  explicit HeadTables(const std::string& machine)
      : folder(machine),
        origins(ReadWholeFile(machine + "/origin.dat")),
        tools(ReadWholeFile(machine + "/tool.dat")) {}
  HeadTables(const HeadTables&) = delete;
  HeadTables& operator=(const HeadTables&) = delete;
  ~HeadTables() { Restore(); }
  void Restore() const {
    std::ofstream(folder + "/origin.dat", std::ios::binary) << origins;
    std::ofstream(folder + "/tool.dat", std::ios::binary) << tools;
  }
};

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

template <typename Condition>
bool PollUntil(Condition condition) {
  const SteadyClock::time_point until = SteadyClock::now() + kHangGuard;
  while (!condition()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ZF1's trace: its position and its set-point in every cycle of the core.
struct TraceSample {
  double position;
  double setPoint;
};
// One hole in the trace from a sample on: ZF1 down past half the depth, then back up to the
// approach; the lowest position and set-point on the way, and the sample at which it stands
// back (none while the trace does not show it yet). Half the depth, not the approach: a rest
// at the approach before the hole may overshoot it and settle, whatever the dwell.
struct Drilled {
  double lowest = 0.0;
  double lowestSetPoint = 0.0;
  std::optional<size_t> back;
};
Drilled DrilledFrom(const std::vector<TraceSample>& trace, size_t from, double approach,
                    double depth) {
  Drilled d;
  bool down = false;
  for (size_t i = from; i < trace.size() && !d.back; ++i) {
    const TraceSample& t = trace[i];
    d.lowest = std::min(d.lowest, t.position);
    d.lowestSetPoint = std::min(d.lowestSetPoint, t.setPoint);
    if (t.position < (approach + depth) / 2) down = true;
    if (down && t.position > approach - kWindow) d.back = i;
  }
  return d;
}

// The lowest and highest set-point of a trace from the cycle on at which it has stood at each
// of marks in turn (within kWindow: end points, where the set-point comes to rest); none when
// it never did. The trace holds every cycle, so no poll has to fall on the moment.
struct SetPointRange {
  double low, high;
};
std::optional<SetPointRange> SetPointsAfter(const std::vector<TraceSample>& trace,
                                            const std::vector<double>& marks) {
  auto mark = marks.begin();
  std::optional<SetPointRange> range;
  for (const TraceSample& t : trace) {
    if (mark != marks.end() && std::abs(t.setPoint - *mark) <= kWindow) ++mark;
    if (mark != marks.end()) continue;
    if (!range) range = SetPointRange{t.setPoint, t.setPoint};
    range->low = std::min(range->low, t.setPoint);
    range->high = std::max(range->high, t.setPoint);
  }
  return range;
}

// Stops the core's trace when the row ends, however it ends.
struct TraceStop {
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy;
  ~TraceStop() {
    int error = -1;
    proxy->StopAxisBuffer(&error);
  }
};

// The one completion of a start with key.
void ExpectCompletionOf(const std::string& event, int startKey) {
  EXPECT_EQ(event.rfind("OnCompleteCommand(ExecSubSystemProcess,", 0), 0u) << event;
  std::string key = ",";  // built in steps: g++ 12 at -O3 warns on the chained form
  key += std::to_string(startKey);
  key += ',';
  EXPECT_NE(event.find(key), std::string::npos) << event;
}

// The lathe's element notifications in the order a sink hears them, one letter each: E the
// first and e a further cycle element (21, 22: the profile at G64, the passes at G80), S the
// first and s a further stock point (31, 32), B a block notification of the given line;
// a block's path (2) and other lines' blocks are left out.
class ElementOrderSink : public RecordingSink {
 public:
  explicit ElementOrderSink(double blockLineIndex) : blockLineIndex_(blockLineIndex) {}
  com::HRESULT OnCompleteElement(const com::BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                                 com::tagELEMENTS* pElements) override {
    if (pElements != nullptr) {
      const double subtype = pElements->dElements[3];
      char letter = 0;
      if (!sMsg.Utf8().empty()) {
        if (pElements->dElements[30] == blockLineIndex_) letter = 'B';
      } else if (subtype == 21.0) {
        letter = 'E';
      } else if (subtype == 22.0) {
        letter = 'e';
      } else if (subtype == 31.0) {
        letter = 'S';
      } else if (subtype == 32.0) {
        letter = 's';
      }
      if (letter != 0) {
        std::lock_guard lock(orderLock_);
        order_ += letter;
      }
    }
    return RecordingSink::OnCompleteElement(sMsg, iParam1, iParam2, iNumElem, pElements);
  }
  std::string Order() const {
    std::lock_guard lock(orderLock_);
    return order_;
  }

 private:
  const double blockLineIndex_;
  mutable std::mutex orderLock_;
  std::string order_;
};

// The block notifications a sink hears (those with a program name), each as the name, a
// colon and the block's line index, in the order heard.
class BlockOrderSink : public RecordingSink {
 public:
  com::HRESULT OnCompleteElement(const com::BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                                 com::tagELEMENTS* pElements) override {
    const std::string program = sMsg.Utf8();
    if (pElements != nullptr && !program.empty()) {
      std::lock_guard lock(blocksLock_);
      blocks_.emplace_back(program, static_cast<int>(pElements->dElements[30]));
    }
    return RecordingSink::OnCompleteElement(sMsg, iParam1, iParam2, iNumElem, pElements);
  }
  // The blocks heard of the programs whose names hold part.
  std::vector<std::string> Blocks(const std::string& part) const {
    std::lock_guard lock(blocksLock_);
    std::vector<std::string> out;
    for (const auto& [program, line] : blocks_) {
      if (program.find(part) != std::string::npos)
        out.push_back(program + ":" + std::to_string(line));
    }
    return out;
  }
  // The line indices of the blocks heard of the programs whose names hold part, in order.
  std::vector<int> Lines(const std::string& part) const {
    std::lock_guard lock(blocksLock_);
    std::vector<int> out;
    for (const auto& [program, line] : blocks_) {
      if (program.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // A block is announced once the machine has reached it, so every block before it has ended:
  // true once a block at line index line or later of a program whose name holds part was heard.
  bool Reached(const std::string& part, int line) const {
    std::lock_guard lock(blocksLock_);
    return std::any_of(blocks_.begin(), blocks_.end(), [&](const auto& block) {
      return block.second >= line && block.first.find(part) != std::string::npos;
    });
  }

 private:
  mutable std::mutex blocksLock_;
  std::vector<std::pair<std::string, int>> blocks_;
};

class IsoOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = Environment("VELOMARCH_ISO_MACHINE");
    if (machine_.empty()) GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the copy";
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
    ASSERT_TRUE(SwitchServoOn()) << "the machine did not come on";
  }
  void TearDown() override {
    if (proxy_) proxy_->Release();
  }
  // Servo on only while the machine is off: asked again with its servo on, the core refuses
  // it (nothing to switch on) and the refusal goes to the event log.
  bool SwitchServoOn() {
    return PollUntil([&] {
      int status = 0;
      proxy_->GetSystemStatus(&status);
      if ((status & kMachineRunningBit) != 0) return true;
      proxy_->SystemCommand(2);
      return false;
    });
  }
  std::vector<std::string> CncPrograms() { return Programs(kCncHeads); }
  std::vector<std::string> Programs(int subSystem, int* error = nullptr) {
    int count = -1;
    int answer = -1;
    com::VARIANT list;
    proxy_->GetSubSystemRunningProcesses(subSystem, &count, &list, &answer);
    if (error != nullptr) *error = answer;
    std::vector<std::string> names;
    if (count <= 0 || !list.IsArray() || list.ArrayValue() == nullptr) return names;
    if (const auto* texts = list.ArrayValue()->Texts()) {
      for (const auto& text : *texts) names.push_back(text.Utf8());
    }
    return names;
  }

  std::optional<double> Register(const char* element, int kind) {
    double value = -1.0;
    int error = -1;
    if (proxy_->ReadAxisRegister(kByName, com::BSTR(element), 0, kind, &value, &error) !=
            com::S_OK ||
        error != 0) {
      return std::nullopt;
    }
    return value;
  }
  std::optional<double> Position(const char* axis) { return Register(axis, kPositionRegister); }
  std::optional<double> SetPoint(const char* axis) { return Register(axis, kSetPointRegister); }
  // The running program's line index (PROGRAMCOUNTER), when the channel answers.
  std::optional<double> ProgramCounter(const char* program) {
    com::VARIANT counter;
    int count = 0;
    int error = -1;
    proxy_->GetSubSystemProcessParameters(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR(program),
                                          com::BSTR("PROGRAMCOUNTER"), 1, 1, 0, &count, &counter,
                                          &error);
    if (error != 0 || !counter.IsArray() || counter.ArrayValue() == nullptr) return std::nullopt;
    const std::vector<double>* values = counter.ArrayValue()->Doubles();
    if (values == nullptr || values->empty()) return std::nullopt;
    return values->front();
  }
  // X and Y of head 0's record (POSITIONS, elements 11 and 12), while a channel runs on it.
  std::optional<std::pair<double, double>> HeadXY() {
    com::BSTR text;
    com::tagELEMENTS record;
    int error = -1;
    proxy_->GetSubSystemProcessRecord(-kCncHeads, com::BSTR(""), com::BSTR("0"),
                                      com::BSTR("POSITIONS"), &text, &record, &error);
    if (error != 0) return std::nullopt;
    return std::pair{record.dElements[11], record.dElements[12]};
  }
  // The feed of a running CNC program as the station reads it (element 31 of its record).
  std::optional<double> Feed(const char* program) {
    com::BSTR text;
    com::tagELEMENTS record;
    int error = -1;
    proxy_->GetSubSystemProcessRecord(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR(program),
                                      com::BSTR("INSTRUCTIONINPROGRESS"), &text, &record, &error);
    if (error != 0) return std::nullopt;
    return record.dElements[31];
  }
  // The coolant output M8 and M9 switch (OUT_COOL), or -1 when it cannot be read.
  double Coolant() {
    double value = -1.0;
    int error = -1;
    if (proxy_->ReadIO(kByName, com::BSTR("OUT_COOL"), 0, kDigitalOutput, kBit, &value, &error) !=
            com::S_OK ||
        error != 0) {
      return -1.0;
    }
    return value;
  }
  // Global variables first..last (G), empty when they cannot be read.
  std::vector<double> Globals(int first, int last) {
    int count = 0;
    com::VARIANT values;
    int error = -1;
    proxy_->GetSubSystemRegistry(1, com::BSTR("GLOBAL"), first, last, &count, &values, &error);
    if (error != 0 || !values.IsArray() || values.ArrayValue() == nullptr ||
        values.ArrayValue()->Doubles() == nullptr) {
      return {};
    }
    return *values.ArrayValue()->Doubles();
  }
  // One global, -1 when it cannot be read.
  double Global(int n) {
    const std::vector<double> v = Globals(n, n);
    return v.size() == 1 ? v.front() : -1.0;
  }
  // Sets count globals from first to 0; true when the server took them all.
  bool ZeroGlobals(int first, int count) {
    com::VARIANT zeros =
        com::VARIANT::Array(com::SafeArray::FromDoubles(std::vector<double>(count, 0.0)));
    int written = -1;
    return proxy_->SetSubSystemRegistry(1, com::BSTR("GLOBAL"), first, first + count - 1, count,
                                        &zeros, &written) == com::S_OK &&
           written == 0;
  }
  int SetRunBit(double value) {
    int error = -1;
    proxy_->WriteIO(2, com::BSTR(""), kRunBit, kDigitalOutput, kBit, value, &error);
    return error;
  }
  // Starts a program of folder on the heads of kind with a sink of its own and waits for its
  // completion (sample runs at every poll until then) and for the kind's list to empty; false
  // when it does not end within the guard.
  bool RunHeadToEnd(int kind, const char* folder, const char* program,
                    const std::function<void()>& sample) {
    auto sink = std::make_shared<RecordingSink>();
    uint32_t cookie = 0;
    if (proxy_->Advise(sink, &cookie) != com::S_OK) return false;
    com::VARIANT none;
    int error = -1;
    proxy_->ExecSubSystemProcess(kind, com::BSTR(folder), com::BSTR(program), com::BSTR(""), 0, 0,
                                 &none, 5, &error, static_cast<int>(cookie));
    const bool ended = error == 0 && PollUntil([&] {
                         if (sample) sample();
                         return Completions(*sink) > 0;
                       });
    proxy_->Unadvise(cookie);
    return ended && PollUntil([&] { return Programs(kind).empty(); });
  }
  bool RunToEnd(const char* program, const std::function<void()>& sample = {}) {
    return RunHeadToEnd(kCncHeads, "C:\\CNC\\", program, sample);
  }
  bool RunLatheToEnd(const char* program, const std::function<void()>& sample = {}) {
    return RunHeadToEnd(kLatheHeads, "C:\\TORNIO\\", program, sample);
  }
  // One sample of the axes a and b against line: a is read before and after b, so that a's
  // value when b was read lies between the two (a loaded bus may take its time over a read);
  // the nearest of those points counts.
  void SampleLine(const char* a, const char* b, const PlaneLine& line, LineSamples& samples) {
    const std::optional<double> before = Position(a);
    const std::optional<double> vb = Position(b);
    const std::optional<double> after = Position(a);
    if (!before || !vb || !after) return;
    const double fromStart = std::hypot(*before - line.a0, *vb - line.b0);
    if (!samples.start.Sample(line, *before, *vb) || fromStart < kCornerSpared) return;
    double nearest = 1e300;
    double nearestA = *before;
    for (int i = 0; i <= 10; ++i) {
      const double va = *before + (*after - *before) * i / 10.0;
      const double d = DistanceFromLine(line, va, *vb);
      if (d < nearest) {
        nearest = d;
        nearestA = va;
      }
    }
    if (nearest > samples.worst) {
      samples.worst = nearest;
      samples.worstAt = {nearestA, *vb};
    }
  }
  // Reads X, Y and X again as fast as the bus answers until X is past the G3's end; the
  // samples inside the arc's box count. X where Y was read lies between its two reads (X only
  // rises on this quarter), so the nearest of those points to the radius counts: read one after
  // the other without that, a point is off the radius by the way X went meanwhile, at F3000
  // more than the window.
  void SampleArc(ArcSamples& arc) {
    const SteadyClock::time_point until = SteadyClock::now() + std::chrono::seconds(10);
    while (SteadyClock::now() < until) {
      const std::optional<double> before = Position("X");
      const std::optional<double> y = Position("Y");
      const std::optional<double> after = Position("X");
      if (!before || !y || !after) return;
      if (*before > kArcCentreX + kArcRadius + kArcSpared) return;
      const double x = (*before + *after) / 2;
      if (x <= kArcCentreX + kArcSpared || x >= kArcCentreX + kArcRadius - kArcSpared ||
          *y <= kArcCentreY - kArcRadius + kArcSpared || *y >= kArcCentreY - kArcSpared) {
        continue;
      }
      ++arc.count;
      // X rises along this quarter, so the radial miss is monotonic in X: the circle passes
      // between the two reads, or the nearer read is the nearest point, however far apart a
      // loaded bus spaced them.
      const auto miss = [&](double x) {
        return std::hypot(x - kArcCentreX, *y - kArcCentreY) - kArcRadius;
      };
      const double nearest = miss(*before) * miss(*after) <= 0.0
                                 ? 0.0
                                 : std::min(std::fabs(miss(*before)), std::fabs(miss(*after)));
      if (nearest > arc.worst) {
        arc.worst = nearest;
        arc.worstAt = {x, *y};
      }
    }
  }
  // The axis's position once it has stayed within 0.001 for 300 ms.
  std::optional<double> Settled(const char* axis) {
    if (!bus_testing::WaitSettled([&] { return Position(axis); }, 0.001,
                                  std::chrono::milliseconds(300), kHangGuard)) {
      return std::nullopt;
    }
    return Position(axis);
  }
  // A part program of the copy's CNC folder (C:\\CNC\\), CR LF lines.
  void WriteProgram(const char* name, const std::vector<std::string>& lines) {
    std::ofstream file(machine_ + "/CNC/" + name, std::ios::binary);
    for (const std::string& line : lines) file << line << "\r\n";
  }
  // Starts a program; the sink hears its completion.
  bool Start(const char* program, int flags, const std::shared_ptr<RecordingSink>& sink,
             uint32_t& cookie) {
    if (proxy_->Advise(sink, &cookie) != com::S_OK) return false;
    com::VARIANT none;
    int error = -1;
    proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR(program),
                                 com::BSTR(""), flags, 0, &none, 6, &error,
                                 static_cast<int>(cookie));
    return error == 0;
  }
  // Starts program of folder on the heads of kind at a restart block (start flag bit 16):
  // block, or -1 for the stored one; the sink of cookie hears it.
  bool StartAtRestartBlock(int kind, const char* folder, const char* program, double block,
                           uint32_t cookie) {
    com::VARIANT parameters =
        com::VARIANT::Array(com::SafeArray::FromDoubles({0.0, 0.0, 0.0, block}));
    int error = -1;
    return proxy_->ExecSubSystemProcess(kind, com::BSTR(folder), com::BSTR(program), com::BSTR(""),
                                        0x10000, 4, &parameters, 8, &error,
                                        static_cast<int>(cookie)) == com::S_OK &&
           error == 0;
  }
  // The first restart wait (EventoDoppio of kind) the sink heard; empty when none.
  static std::string RestartEvent(const RecordingSink& sink, int kind) {
    const std::string prefix = "EventoDoppio(" + std::to_string(kind) + ",";
    for (const std::string& e : sink.Events()) {
      if (e.rfind(prefix, 0) == 0) return e;
    }
    return std::string();
  }
  static size_t Completions(const RecordingSink& sink) {
    size_t n = 0;
    for (const std::string& e : sink.Events()) n += e.rfind("OnCompleteCommand(", 0) == 0;
    return n;
  }
  // X once two reads 200 ms apart agree.
  std::optional<double> StoppedX() {
    std::optional<double> b;
    if (!PollUntil([&] {
          const std::optional<double> a = Position("X");
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          b = Position("X");
          return a && b && *a == *b;
        })) {
      return std::nullopt;
    }
    return b;
  }
  // X where the restart rows' block starts (20), Y and Z away from it: their return then moves
  // Y and Z alone, so X stands at 20 until the block moves it and no poll has to catch X there.
  void PutXAtTheRestartBlocksStart() {
    WriteProgram("ATSTART.PRG", {"G0 X20 Y0 Z0", "M30"});
    ASSERT_TRUE(RunToEnd("ATSTART.PRG")) << "ATSTART.PRG did not end";
    ASSERT_NEAR(Settled("X").value_or(-1.0), 20.0, kWindow);
  }
  // The program's one completion, X settled at end, the channel gone, the log unchanged.
  void ExpectEndAt(const RecordingSink& sink, uint32_t cookie, double end, const std::string& log) {
    ASSERT_TRUE(PollUntil([&] { return Completions(sink) == 1; }))
        << "the program did not end, X at " << Position("X").value_or(-1.0);
    EXPECT_NEAR(Settled("X").value_or(-1.0), end, kWindow);
    EXPECT_TRUE(PollUntil([&] { return CncPrograms().empty(); }));
    EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
    EXPECT_EQ(ErrorLog(), log);
    EXPECT_EQ(SetRunBit(0.0), 0);
  }
  // A line of X on CNC head 0: the log before it, the sink of its start, the line's end.
  struct LineRun {
    std::string log;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    uint32_t cookie = 0;
    double to = 0.0;
  };
  // The line at feed written as program and started with the run bit on, away from where X
  // stands; back once X has left by 30.
  void StartLineOnHeadZero(const std::string& program, int feed, LineRun& run) {
    run.log = ErrorLog();
    ASSERT_EQ(SetRunBit(1.0), 0);
    const double from = Settled("X").value_or(0.0);
    const double to = from > 100.0 ? 10.0 : 190.0;
    WriteProgram(
        program.c_str(),
        {"G1 X" + std::to_string(static_cast<int>(to)) + " F" + std::to_string(feed), "M30"});
    ASSERT_TRUE(Start(program.c_str(), 0, run.sink, run.cookie));
    ASSERT_TRUE(PollUntil([&] { return std::abs(Position("X").value_or(from) - from) > 30.0; }))
        << "the line does not move X";
    run.to = to;
  }
  // The line at F3000 held by the head's HOLD: X stands short of its end, held, the program
  // not ended.
  void HoldLineOnHeadZero(const std::string& program, LineRun& run, double& held) {
    ASSERT_NO_FATAL_FAILURE(StartLineOnHeadZero(program, 3000, run));
    SubSystem(0, "HOLD");
    const std::optional<double> stood = StoppedX();
    ASSERT_TRUE(stood.has_value()) << "X does not stop";
    EXPECT_GT(std::abs(*stood - run.to), 1.0) << "held at the line's end";
    EXPECT_EQ(Completions(*run.sink), 0u);
    held = *stood;
  }
  // The line's program killed: it ends once, and the head's list is empty.
  void KillLineAndExpectItsEnd(const char* program, const LineRun& run) {
    int error = -1;
    ASSERT_EQ(
        proxy_->KillSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR(program), &error),
        com::S_OK);
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(PollUntil([&] { return Completions(*run.sink) > 0; }))
        << "the kill never ends the program: the head stays held, X at "
        << Position("X").value_or(-1.0);
    EXPECT_TRUE(PollUntil([&] { return CncPrograms().empty(); }));
    EXPECT_EQ(Completions(*run.sink), 1u);
  }
  void SubSystem(int number, const char* command) {
    int answer = -1;
    com::VARIANT parameters;
    EXPECT_EQ(proxy_->SubSystemCommand(number, com::BSTR(command), com::BSTR(""), 0, &parameters,
                                       &answer),
              com::S_OK)
        << command;
    EXPECT_EQ(answer, 0) << command;
  }
  std::string ErrorLog() const {
    std::ifstream file(machine_ + "/VosError.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // The list calls the Gorvel fake noted, one name a line.
  std::vector<std::string> GorvelCalls() const {
    std::vector<std::string> calls;
    std::ifstream file(machine_ + "/gorvel_calls.txt");
    for (std::string line; std::getline(file, line);) calls.push_back(line);
    return calls;
  }

  static std::vector<std::string> CompletionEvents(RecordingSink& sink) {
    std::vector<std::string> out;
    for (const std::string& e : sink.Events()) {
      if (e.rfind("OnCompleteCommand(", 0) == 0) out.push_back(e);
    }
    return out;
  }
  // The core's trace of axis (position, set-point in every cycle) started.
  bool StartTrace(const char* axis) {
    int error = -1;
    return proxy_->StartAxisBuffer(kByName, com::BSTR(axis), 0, 2, kSampledPosition,
                                   kSampledSetPoint, 0, 0, &error) == com::S_OK &&
           error == 0;
  }
  // Appends the samples of the core's trace (position, set-point) until its buffer is empty;
  // false when a read fails. A trace of the position alone (channels 1) holds twice the cycles;
  // its samples' set-point is NaN, which no min or max takes.
  bool DrainTrace(std::vector<TraceSample>& samples, int channels = 2) {
    for (;;) {
      com::VARIANT values;
      int count = -1;
      int error = -1;
      if (proxy_->ReadAxesBuffer(&values, &count, &error) != com::S_OK || error != 0 || count < 0) {
        return false;
      }
      if (count == 0) return true;
      const std::vector<double>* read = values.IsArray() && values.ArrayValue() != nullptr
                                            ? values.ArrayValue()->Doubles()
                                            : nullptr;
      if (read == nullptr || read->size() != static_cast<size_t>(count) || count % channels != 0) {
        return false;
      }
      for (size_t i = 0; i < read->size(); i += static_cast<size_t>(channels)) {
        samples.push_back({(*read)[i], channels > 1 ? (*read)[i + 1] : std::nan("")});
      }
    }
  }
  // Two sinks: the start names the second, the first only hears the closing Test event.
  void AdviseTwoSinks() {
    for (int i = 0; i < 2; ++i) {
      sinks_.push_back(std::make_shared<RecordingSink>());
      uint32_t cookie = 99;
      ASSERT_EQ(proxy_->Advise(sinks_.back(), &cookie), com::S_OK);
      cookies_.push_back(cookie);
    }
  }
  void ExpectOneCompletion(int startKey) {
    ASSERT_TRUE(sinks_[1]->WaitForCount(1, kHangGuard)) << "no completion";
    const std::vector<std::string> events = sinks_[1]->Events();
    std::string heard;
    for (const std::string& e : events) heard += e + '\n';
    ASSERT_EQ(events.size(), 1u) << heard;
    ExpectCompletionOf(events[0], startKey);
  }
  // With two sinks: the start's (the second) heard its one completion, the other none; the
  // kind's list is empty, the log as it was, both sinks unadvised.
  void ExpectTheOneCompletionAtTheStartsSink(int kind, int startKey, const std::string& log) {
    const std::vector<std::string> completions = CompletionEvents(*sinks_[1]);
    ASSERT_EQ(completions.size(), 1u);
    ExpectCompletionOf(completions[0], startKey);
    EXPECT_TRUE(CompletionEvents(*sinks_[0]).empty());
    EXPECT_TRUE(PollUntil([&] { return Programs(kind).empty(); }));
    EXPECT_EQ(ErrorLog(), log);
    for (uint32_t cookie : cookies_) EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  }
  void ExpectNothingAtTheOtherSink() {
    ASSERT_EQ(proxy_->Test(0), com::S_OK);  // one event to every sink, after anything earlier
    ASSERT_TRUE(sinks_[0]->WaitForCount(1));
    EXPECT_EQ(sinks_[0]->Events().size(), 1u) << sinks_[0]->Events().front();
    for (uint32_t cookie : cookies_) EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  }

  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
  std::string machine_;
  std::vector<std::shared_ptr<RecordingSink>> sinks_;
  std::vector<uint32_t> cookies_;
};

// The lathe and drilling heads' rows, on a server and a machine copy of their own
// (run_server_bus_tests.sh, part "iso-heads"), beside the CNC rows.
class LatheOnTheBus : public IsoOnTheBus {};
// The CNC head's tool, origin, cycle, look-ahead and stream rows (part "iso-cncpaths"), beside
// its program rows.
class CncPathsOnTheBus : public IsoOnTheBus {};
class DrillingOnTheBus : public IsoOnTheBus {};

TEST_F(IsoOnTheBus, AStartedProgramIsListedAndItsKillReportsToItsOneSink) {
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  constexpr int kKey = 7;
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("PROG.PRG"),
                                         com::BSTR(""), 0, 0, &none, kKey, &error,
                                         static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(CncPrograms(), std::vector<std::string>{"C:\\CNC\\PROG.PRG"});
  error = -1;
  ASSERT_EQ(proxy_->KillSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("PROG.PRG"),
                                         &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectOneCompletion(kKey));
  EXPECT_TRUE(PollUntil([&] { return CncPrograms().empty(); }));
  ASSERT_NO_FATAL_FAILURE(ExpectNothingAtTheOtherSink());
}

TEST_F(IsoOnTheBus, ASystemHoldStopsALongLineAndCycleStartBringsXToItsEnd) {
  ASSERT_EQ(SetRunBit(1.0), 0);
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  const std::optional<double> x0 = Position("X");
  ASSERT_TRUE(x0.has_value());
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(
      proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("LONG.PRG"),
                                   com::BSTR(""), 0, 0, &none, 9, &error, static_cast<int>(cookie)),
      com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] { return Position("X").value_or(*x0) > *x0 + 10.0; }))
      << "the line does not move X";
  SubSystem(1, "HOLD");
  // Held: two reads 200 ms apart agree, short of the line's end.
  std::optional<double> held;
  ASSERT_TRUE(PollUntil([&] {
    const std::optional<double> a = Position("X");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held = Position("X");
    return a && held && *a == *held;
  })) << "X does not stop";
  EXPECT_LT(*held, kLongLineEnd - 1.0);
  auto completed = [&] {
    for (const std::string& e : sink->Events()) {
      if (e.rfind("OnCompleteCommand(", 0) == 0) return true;
    }
    return false;
  };
  EXPECT_FALSE(completed());
  SubSystem(1, "CYCLESTART");
  ASSERT_TRUE(PollUntil(completed))
      << "the line did not go on after CYCLESTART, X at " << Position("X").value_or(-1.0);
  // At its end once X has settled there (the next row starts from where X stands).
  std::optional<double> end;
  ASSERT_TRUE(PollUntil([&] {
    const std::optional<double> a = Position("X");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    end = Position("X");
    return a && end && *a == *end;
  }));
  EXPECT_NEAR(*end, kLongLineEnd, kWindow);
  EXPECT_EQ(SetRunBit(0.0), 0);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

TEST_F(IsoOnTheBus, AKillDuringALongLineStopsXShortAndReportsOnceToItsSink) {
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  constexpr int kKey = 8;
  const std::optional<double> x0 = Position("X");
  ASSERT_TRUE(x0.has_value());
  // LONG.PRG's line, away from where an earlier row left X.
  const double target = *x0 > kLongLineEnd / 2 ? 0.0 : kLongLineEnd;
  WriteProgram("KILL.PRG", {"N10 G1 X" + std::to_string(target) + " F3000", "M30"});
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("KILL.PRG"),
                                         com::BSTR(""), 0, 0, &none, kKey, &error,
                                         static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] { return std::abs(Position("X").value_or(*x0) - *x0) > 10.0; }))
      << "the line does not move X";
  // While the line runs its feed reads in mm/min: never above F (with the core's margin),
  // and at F once the axis is up to speed.
  std::vector<double> feeds;
  EXPECT_TRUE(PollUntil([&] {
    const std::optional<double> f = Feed("KILL.PRG");
    if (f) feeds.push_back(*f);
    return f && std::abs(*f - 3000.0) <= 3000.0 * 0.01;
  })) << "the feed never reads F3000, last "
      << (feeds.empty() ? -1.0 : feeds.back());
  for (double f : feeds) EXPECT_TRUE(f >= 0.0 && f <= 3000.0 * 1.01) << f;
  error = -1;
  ASSERT_EQ(proxy_->KillSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("KILL.PRG"),
                                         &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  // The sink hears the line's element reports too: the completion is the one that counts.
  ASSERT_TRUE(PollUntil([&] { return Completions(*sinks_[1]) > 0; }))
      << "the killed channel never completes, X at " << Position("X").value_or(-1.0);
  const std::optional<double> stopped = StoppedX();
  ASSERT_TRUE(stopped.has_value()) << "X does not stop";
  EXPECT_GT(std::abs(target - *stopped), 1.0) << "X ran to the line's end";
  EXPECT_TRUE(PollUntil([&] { return CncPrograms().empty(); }));
  EXPECT_EQ(Completions(*sinks_[1]), 1u);
  for (const std::string& e : sinks_[1]->Events()) {
    if (e.rfind("OnCompleteCommand(", 0) == 0) ExpectCompletionOf(e, kKey);
  }
  EXPECT_EQ(Completions(*sinks_[0]), 0u);
  for (uint32_t cookie : cookies_) EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  EXPECT_EQ(SetRunBit(0.0), 0);
}

// Five feed blocks queued at the core at once: the kill stops the axes and ends the channel, and
// the head takes the next program.
TEST_F(IsoOnTheBus, AKillDuringFiveQueuedFeedBlocksEndsTheChannelAndANewStartRuns) {
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  constexpr int kKey = 11;
  const std::optional<double> x0 = Position("X");
  const std::optional<double> y0 = Position("Y");
  ASSERT_TRUE(x0 && y0);
  WriteProgram("FIVE.PRG", {"N10 G1 X20 Y30 F3000", "N20 X40 Y0", "N30 X60 Y30", "N40 X80 Y0",
                            "N50 X100 Y30", "M30"});
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("FIVE.PRG"),
                                         com::BSTR(""), 0, 0, &none, kKey, &error,
                                         static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] {
    return std::hypot(Position("X").value_or(*x0) - *x0, Position("Y").value_or(*y0) - *y0) > 2.0;
  })) << "the first block does not move the head";
  error = -1;
  ASSERT_EQ(proxy_->KillSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("FIVE.PRG"),
                                         &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] { return CncPrograms().empty(); }))
      << "the killed channel stays listed";
  EXPECT_TRUE(PollUntil([&] { return Completions(*sinks_[1]) == 1; }));
  const std::optional<double> stopped = StoppedX();
  ASSERT_TRUE(stopped.has_value()) << "X does not stop";
  EXPECT_GT(std::hypot(*stopped - 100.0, Position("Y").value_or(30.0) - 30.0), 1.0)
      << "the blocks ran on to their end";
  for (uint32_t cookie : cookies_) EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  // The head is free: the next program runs to its end.
  EXPECT_TRUE(RunToEnd("PROG.PRG"));
  EXPECT_NEAR(Settled("X").value_or(-1.0), 10.0, kWindow);
  EXPECT_EQ(SetRunBit(0.0), 0);
}

// A kill while the head dwells, no block queued, ends the program, and the programs after it
// move the head: the kill sent to a head without motion left its handle locked, and the next
// program's blocks on it were refused.
TEST_F(IsoOnTheBus, AKillDuringADwellLeavesTheHeadFreeForTheNextPrograms) {
  ASSERT_EQ(SetRunBit(1.0), 0);
  WriteProgram("DWELL.PRG", {"G4 K60", "M30"});
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_TRUE(Start("DWELL.PRG", 0, sink, cookie));
  ASSERT_TRUE(PollUntil([&] { return !CncPrograms().empty(); }));
  int error = -1;
  ASSERT_EQ(proxy_->KillSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("DWELL.PRG"),
                                         &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] { return CncPrograms().empty(); })) << "the killed dwell stays listed";
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  for (const int to : {40, 20, 40}) {
    SCOPED_TRACE(to);
    WriteProgram("MOVE.PRG", {"G1 X" + std::to_string(to) + " F3000", "M30"});
    EXPECT_TRUE(RunToEnd("MOVE.PRG"));
    EXPECT_NEAR(Settled("X").value_or(-1.0), to, kWindow);
  }
  EXPECT_EQ(SetRunBit(0.0), 0);
}

// A CNC program whose header runs CYCLE and waits for its end (`>PLC=CYCLE%WAIT`), killed
// while CYCLE runs: the channel ends with its one completion, CYCLE ends with it, and the head
// takes the next program. The kill once left the channel parked on CYCLE, listed for ever.
TEST_F(IsoOnTheBus, AKillWhileTheHeaderWaitsForItsCycleEndsTheChannelAndTheCycle) {
  const std::string log = ErrorLog();
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  constexpr int kKey = 12;
  WriteProgram("PLCWAIT.PRG", {">PLC=CYCLE%WAIT", "G1 X10 F1000", "M30"});
  std::filesystem::create_directories(machine_ + "/GP");
  std::ofstream(machine_ + "/GP/CYCLE.PP", std::ios::binary)
      << "-LET/G211,1\r\n-TIM/600000\r\n-LET/G211,2\r\n-END\r\n";
  ASSERT_TRUE(ZeroGlobals(211, 1));
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"),
                                         com::BSTR("PLCWAIT.PRG"), com::BSTR(""), 0, 0, &none, kKey,
                                         &error, static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  auto listed = [&] {
    std::string text;
    for (const std::string& name : Programs(1)) text += name + ' ';
    for (const std::string& name : CncPrograms()) text += name + ' ';
    return text;
  };
  ASSERT_TRUE(PollUntil([&] { return Global(211) == 1.0; }))
      << "CYCLE never started: G211 " << Global(211) << ", running " << listed() << "\n"
      << ErrorLog();
  auto cycleRuns = [&] {
    for (const std::string& name : Programs(1)) {
      if (name.find("CYCLE") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(cycleRuns());
  error = -1;
  ASSERT_EQ(proxy_->KillSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"),
                                         com::BSTR("PLCWAIT.PRG"), &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(PollUntil([&] { return CncPrograms().empty(); }))
      << "the killed channel stays listed";
  ASSERT_NO_FATAL_FAILURE(ExpectOneCompletion(kKey));
  EXPECT_TRUE(PollUntil([&] { return !cycleRuns(); })) << "CYCLE outlives the killed channel";
  EXPECT_EQ(Global(211), 1.0);
  ASSERT_NO_FATAL_FAILURE(ExpectNothingAtTheOtherSink());
  EXPECT_TRUE(RunToEnd("PROG.PRG"));
  EXPECT_NEAR(Settled("X").value_or(-1.0), 10.0, kWindow);
  EXPECT_EQ(ErrorLog(), log) << "the kill left the head's axes refusing the next program";
  EXPECT_EQ(SetRunBit(0.0), 0);
  std::filesystem::remove(machine_ + "/GP/CYCLE.PP");
}

// Killed while it waits for the automation program a block started (an M macro's, a tool
// change's), the channel ends and the program ends with it: none stays listed, and the head
// takes the next program. Each program has a name of its own (a program once loaded stays
// compiled).
TEST_F(IsoOnTheBus, AKillWhileABlockWaitsForItsProgramEndsTheChannelAndTheProgram) {
  const std::string log = ErrorLog();
  const HeadTables tables(machine_);
  struct SlotTable {  // the head's M and G macros, for this test only
    std::string path;
    ~SlotTable() { std::filesystem::remove(path); }
  } slots{machine_ + "/slotGM.dat"};
  std::ofstream(slots.path, std::ios::binary)
      << "[ParametriGeneraliMoG]\r\nNumeroMoG=1\r\n[Fun1]\r\niD=8\r\nKind=1\r\n"
         "PartProgramGAL=HOLDMAC\r\nNumeroLocali=0\r\nNumeroParametri=0\r\n";
  std::ofstream(machine_ + "/tool.dat", std::ios::binary)
      << "[ParametriGeneraliTool]\r\nNumeroTool=99\r\n[T2]\r\nRT=2\r\nLC=3\r\n"
         "PartProgramGAL=HOLDTOOL\r\n";
  std::filesystem::create_directories(machine_ + "/GP");
  const struct {
    const char* program;  // the CNC program and the automation program it waits for
    std::vector<std::string> lines;
    const char* waited;
  } rows[] = {
      {"MACWAIT.PRG", {"M8", "G1 X10 F1000", "M30"}, "HOLDMAC"},
      {"TOOLWAIT.PRG", {"T2 M6", "G1 X10 F1000", "M30"}, "HOLDTOOL"},
  };
  ASSERT_EQ(SetRunBit(1.0), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    std::ofstream(machine_ + "/GP/" + row.waited + ".PP", std::ios::binary)
        << "-LET/G213,1\r\n-TIM/600000\r\n-LET/G213,2\r\n-END\r\n";
    ASSERT_TRUE(ZeroGlobals(213, 1));
    WriteProgram(row.program, row.lines);
    auto sink = std::make_shared<RecordingSink>();
    uint32_t cookie = 0;
    ASSERT_TRUE(Start(row.program, 0, sink, cookie));
    ASSERT_TRUE(PollUntil([&] { return Global(213) == 1.0; })) << row.waited << " never started";
    auto waitedRuns = [&] {
      for (const std::string& name : Programs(1)) {
        if (name.find(row.waited) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(waitedRuns());
    int error = -1;
    ASSERT_EQ(proxy_->KillSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"),
                                           com::BSTR(row.program), &error),
              com::S_OK);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(PollUntil([&] { return CncPrograms().empty(); }))
        << "the killed channel stays listed";
    EXPECT_TRUE(PollUntil([&] { return !waitedRuns(); }))
        << row.waited << " outlives the killed channel";
    EXPECT_EQ(Global(213), 1.0);
    EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
    EXPECT_TRUE(RunToEnd("PROG.PRG"));
    std::filesystem::remove(machine_ + "/GP/" + row.waited + ".PP");
  }
  EXPECT_EQ(SetRunBit(0.0), 0);
}

TEST_F(IsoOnTheBus, DemoWaitsForTheRunBitThenRunsToItsEndAndReportsToItsSink) {
  const std::string log = ReadWholeFile(machine_ + "/VosError.txt");
  ASSERT_EQ(SetRunBit(0.0), 0);
  auto sink = std::make_shared<BlockOrderSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  const std::optional<double> x0 = Position("X");
  ASSERT_TRUE(x0.has_value());
  constexpr int kKey = 7;
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("DEMO.PRG"),
                                         com::BSTR(""), 0, 0, &none, kKey, &error,
                                         static_cast<int>(cookie)),
            com::S_OK);
  ASSERT_EQ(error, 0);
  // Held by the control word: no block moves an axis.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NEAR(Position("X").value_or(-1.0), *x0, kWindow);
  EXPECT_EQ(CncPrograms(), std::vector<std::string>{"C:\\CNC\\DEMO.PRG"});
  // The head's record carries X and Y while the channel runs: read while they stand, the
  // moving head's record being a moment a loaded bus may miss.
  const std::optional<std::pair<double, double>> record = HeadXY();
  ASSERT_TRUE(record.has_value()) << "no head record while DEMO.PRG waits";
  EXPECT_NEAR(record->first, *x0, kWindow);
  EXPECT_NEAR(record->second, Position("Y").value_or(-1.0), kWindow);
  // Only the completion reports: the blocks' notifications go to every sink too.
  auto completions = [&] {
    std::vector<std::string> out;
    for (const std::string& e : sink->Events()) {
      if (e.rfind("OnCompleteCommand(", 0) == 0) out.push_back(e);
    }
    return out;
  };
  EXPECT_TRUE(completions().empty());

  // X in every cycle of the core: the square's far side lasts a second, which polls on a
  // loaded bus may space past.
  ASSERT_TRUE(StartTrace("X"));
  const TraceStop traceStop{proxy_};
  std::vector<TraceSample> xTrace;
  bool readable = true;
  ASSERT_EQ(SetRunBit(1.0), 0);
  // A client polling the run: the line index only rises. A loaded bus may space the polls
  // past most lines; the sink's block notifications hold every line the head reached.
  std::vector<double> lines;
  bool coolantOn = false;  // M8 holds it from line 6 to M9, seconds later
  double spindle = 0.0;    // S1's highest speed, M3 to M5
  // The G3's points once Z is down at the contour's depth (the rapids before and after it may
  // cross the arc's box).
  bool down = false;
  ArcSamples arc;
  ASSERT_TRUE(PollUntil([&] {
    if (const std::optional<double> line = ProgramCounter("DEMO.PRG")) {
      if (lines.empty() || *line != lines.back()) lines.push_back(*line);
    }
    readable = DrainTrace(xTrace) && readable;
    if (Coolant() == 1.0) coolantOn = true;
    spindle = std::max(spindle, Register("S1", kSpindleSpeedRegister).value_or(0.0));
    // Z reaches the depth at X20, ahead of the G1 X60 and the G3: from there the arc's reads
    // follow each other, so that no poll of the other values needs to fall inside the line's
    // last stretch before the arc.
    if (!down) down = Position("Z").value_or(0.0) <= -10.0 + kWindow;
    if (down && arc.count == 0) SampleArc(arc);
    return !completions().empty();
  })) << "DEMO.PRG did not end";
  EXPECT_TRUE(coolantOn) << "M8 never switched OUT_COOL on";
  EXPECT_EQ(Coolant(), 0.0) << "M9 leaves OUT_COOL off";
  EXPECT_NEAR(spindle, 1000.0, 0.01) << "S1000 M3";
  EXPECT_TRUE(PollUntil([&] { return Register("S1", kSpindleSpeedRegister) == 0.0; })) << "M5";
  // At F3000 the G3 lasts 0.6 s, which polls on a loaded bus may space past: the samples it
  // got are judged here, and the quarter row below samples the same G3 at a feed that lasts.
  EXPECT_LE(arc.worst, kWindow) << "off the radius at X " << arc.worstAt.first << " Y "
                                << arc.worstAt.second << " (" << arc.count << " samples)";
  ASSERT_FALSE(lines.empty()) << "PROGRAMCOUNTER never answered";
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_GT(lines[i], lines[i - 1]) << "sample " << i;
  const std::vector<int> reached = sink->Lines("DEMO.PRG");
  EXPECT_GE(std::set<int>(reached.begin(), reached.end()).size(), 5u)
      << ::testing::PrintToString(reached);
  EXPECT_TRUE(std::is_sorted(reached.begin(), reached.end())) << ::testing::PrintToString(reached);
  // The square out at X 150, in X's trace (the arcs up to Y 40 in Y's, on the second run).
  ASSERT_TRUE(readable && DrainTrace(xTrace)) << "X's trace could not be read";
  EXPECT_TRUE(std::any_of(xTrace.begin(), xTrace.end(), [](const TraceSample& t) {
    return t.position >= 140.0;
  })) << "the square";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> events = completions();
  ASSERT_EQ(events.size(), 1u);
  ExpectCompletionOf(events[0], kKey);
  // The program's end point, X 20 Y 20 Z 0, once the axes have stopped.
  EXPECT_NEAR(Settled("X").value_or(-1.0), 20.0, kWindow);
  EXPECT_NEAR(Settled("Y").value_or(-1.0), 20.0, kWindow);
  EXPECT_NEAR(Settled("Z").value_or(-1.0), 0.0, kWindow);
  EXPECT_TRUE(PollUntil([&] { return CncPrograms().empty(); }));
  EXPECT_EQ(ReadWholeFile(machine_ + "/VosError.txt"), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

// DEMO.PRG's G3 X80 Y40 I60 J40 from X60 Y20, on its own at F200: ten seconds on the arc, so
// that the bus's samples fall on it whatever their pace. The head stands at the arc's start
// before the run; at least three samples inside the quarter's box, each on the radius.
TEST_F(IsoOnTheBus, DemosQuarterCircleAtALowFeedKeepsToItsRadius) {
  const std::string log = ErrorLog();
  ASSERT_EQ(SetRunBit(1.0), 0);
  WriteProgram("ARCSTART.PRG", {"G0 X60 Y20 Z-10", "M30"});
  ASSERT_TRUE(RunToEnd("ARCSTART.PRG")) << "ARCSTART.PRG did not end";
  ASSERT_NEAR(Settled("X").value_or(-1.0), 60.0, kWindow);
  ASSERT_NEAR(Settled("Y").value_or(-1.0), 20.0, kWindow);
  WriteProgram("QUARTER.PRG", {"G3 X80 Y40 I60 J40 F200", "M30"});
  ArcSamples arc;
  ASSERT_TRUE(RunToEnd("QUARTER.PRG", [&] { SampleArc(arc); })) << "QUARTER.PRG did not end";
  EXPECT_GE(arc.count, 3) << "too few samples of the G3";
  EXPECT_LE(arc.worst, kWindow) << "off the radius at X " << arc.worstAt.first << " Y "
                                << arc.worstAt.second << " (" << arc.count << " samples)";
  EXPECT_NEAR(Settled("X").value_or(-1.0), 80.0, kWindow);
  EXPECT_NEAR(Settled("Y").value_or(-1.0), 40.0, kWindow);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  std::filesystem::remove(machine_ + "/CNC/ARCSTART.PRG");
  std::filesystem::remove(machine_ + "/CNC/QUARTER.PRG");
}

// The head's second program after a completed DEMO.PRG, DEMO.PRG again, ends at its end point
// with nothing in the event log; Y's trace, every cycle of the core, shows the arcs and the
// square's far side (Y 30 and above), which polls on a loaded bus may space past.
TEST_F(IsoOnTheBus, ASecondDemoRunEndsAtItsEndPoint) {
  const std::string log = ErrorLog();
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_TRUE(StartTrace("Y"));
  const TraceStop traceStop{proxy_};
  std::vector<TraceSample> yTrace;
  bool readable = true;
  ASSERT_TRUE(RunToEnd("DEMO.PRG", [&] { readable = DrainTrace(yTrace) && readable; }))
      << "the second DEMO.PRG did not end";
  ASSERT_TRUE(readable && DrainTrace(yTrace)) << "Y's trace could not be read";
  EXPECT_TRUE(std::any_of(yTrace.begin(), yTrace.end(), [](const TraceSample& t) {
    return t.position >= 30.0;
  })) << "the arcs and the square's far side";
  EXPECT_NEAR(Settled("X").value_or(-1.0), 20.0, kWindow);
  EXPECT_NEAR(Settled("Y").value_or(-1.0), 20.0, kWindow);
  EXPECT_NEAR(Settled("Z").value_or(-1.0), 0.0, kWindow);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
}

// A CNC program's path, a G0 and a second path: from the G0's end point on the head stays
// within 0.05 of the second path's line, which the core once started where the first path had
// ended (X10 Y10). Y's set-point in every cycle shows it, whatever the polls' pace: from the
// first path's end (Y10) and the G0's (Y20) on it stays at the line's Y20; the polled (X, Y)
// samples, as many as the bus gives, judge the two axes together.
TEST_F(IsoOnTheBus, ACncLineAfterARapidStartsWhereTheRapidEnded) {
  const std::string log = ErrorLog();
  WriteProgram("PATHS.PRG", {"G1 X10 Y10 F3000", "G0 X30 Y20", "G1 X50 Y20 F1000", "M30"});
  ASSERT_EQ(SetRunBit(1.0), 0);
  const PlaneLine line{30.0, 20.0, 50.0, 20.0};
  ASSERT_TRUE(StartTrace("Y"));
  const TraceStop traceStop{proxy_};
  std::vector<TraceSample> trace;
  bool readable = true;
  LineSamples samples;
  ASSERT_TRUE(RunToEnd("PATHS.PRG", [&] {
    readable = DrainTrace(trace) && readable;
    SampleLine("X", "Y", line, samples);
  })) << "PATHS.PRG did not end";
  ASSERT_TRUE(DrainTrace(trace) && readable) << "Y's trace could not be read";
  const std::optional<SetPointRange> onTheLine = SetPointsAfter(trace, {10.0, 20.0});
  ASSERT_TRUE(onTheLine) << "Y's set-point never stood at 10, then at 20";
  EXPECT_NEAR(onTheLine->low, 20.0, kWindow) << "the line left Y20";
  EXPECT_NEAR(onTheLine->high, 20.0, kWindow) << "the line left Y20";
  EXPECT_LE(samples.worst, kWindow)
      << "off the line at X " << samples.worstAt.first << " Y " << samples.worstAt.second;
  EXPECT_NEAR(Settled("X").value_or(-1.0), 50.0, kWindow);
  EXPECT_NEAR(Settled("Y").value_or(-1.0), 20.0, kWindow);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  std::filesystem::remove(machine_ + "/CNC/PATHS.PRG");
}

// A G41 square of tool 2 (radius 2, written into the copy's tool table), entered from below the
// middle of its first side and left without a G40: past the offset start (X138 Y22), no
// commanded (X, Y) comes nearer than the radius less the window to the square, and X and Y end
// at the last side's offset end point, X140 Y22. The set-points, not the positions: the core
// passes a 90 degree corner at the speed the axes' acceleration allows in one cycle, and the
// simulated drives overshoot that step by about 0.065 at F2000. The square runs twice, X's and
// then Y's set-point traced in every cycle: from the rapid's end and the offset start on each
// keeps to the offset square's sides, X132 to X148 and Y22 to Y38, whatever the polls' pace;
// on each pass the polled (X, Y) samples after the trace shows the offset start, as many as
// the bus gives, judge the corners too.
TEST_F(CncPathsOnTheBus, AG41SquareOfToolTwoKeepsItsRadiusOffTheContourAndEndsOffset) {
  const std::string log = ErrorLog();
  const HeadTables tables(machine_);
  std::ofstream(machine_ + "/tool.dat", std::ios::binary)
      << "[ParametriGeneraliTool]\r\nNumeroTool=99\r\n[T2]\r\nRT=2\r\nLC=0\r\n";
  WriteProgram("SQUARE.PRG", {"T2", "G0 X140 Y10", "G41 G1 X140 Y20 F2000", "G1 X150", "G1 Y40",
                              "G1 X130", "G1 Y20", "G1 X140", "M30"});
  ASSERT_EQ(SetRunBit(1.0), 0);
  constexpr double kRadius = 2.0;
  const PlaneLine sides[] = {{130.0, 20.0, 150.0, 20.0},
                             {150.0, 20.0, 150.0, 40.0},
                             {150.0, 40.0, 130.0, 40.0},
                             {130.0, 40.0, 130.0, 20.0}};
  const auto clearance = [&](double x, double y) {
    double d = 1e300;
    for (const PlaneLine& side : sides) d = std::min(d, DistanceFromLine(side, x, y));
    return d;
  };
  const struct {
    const char* axis;
    std::vector<double> marks;  // the rapid's end and the offset start, in the axis
    double low, high;           // the offset square's sides in the axis
  } traced[] = {{"X", {140.0, 138.0}, 132.0, 148.0}, {"Y", {10.0, 22.0}, 22.0, 38.0}};
  for (const auto& t : traced) {
    SCOPED_TRACE(t.axis);
    ASSERT_TRUE(StartTrace(t.axis));
    const TraceStop traceStop{proxy_};
    std::vector<TraceSample> trace;
    bool readable = true;
    // The trace drained before the reads has passed the offset start: the head is past it.
    bool entered = false;
    double nearest = 1e300;
    std::pair<double, double> nearestAt{};
    ASSERT_TRUE(RunToEnd("SQUARE.PRG", [&] {
      readable = DrainTrace(trace) && readable;
      if (!entered) entered = SetPointsAfter(trace, t.marks).has_value();
      // X read around Y: X where Y was read lies between the two reads, so the farthest of
      // those points from the square counts.
      const std::optional<double> before = SetPoint("X");
      const std::optional<double> y = SetPoint("Y");
      const std::optional<double> after = SetPoint("X");
      if (!entered || !before || !y || !after) return;
      if (std::hypot(*before - 138.0, *y - 22.0) < kCornerSpared) return;  // where it turns
      double farthest = 0.0;
      for (int i = 0; i <= 10; ++i) {
        farthest = std::max(farthest, clearance(*before + (*after - *before) * i / 10.0, *y));
      }
      if (farthest < nearest) {
        nearest = farthest;
        nearestAt = {(*before + *after) / 2, *y};
      }
    })) << "SQUARE.PRG did not end";
    ASSERT_TRUE(DrainTrace(trace) && readable) << "the trace could not be read";
    const std::optional<SetPointRange> path = SetPointsAfter(trace, t.marks);
    ASSERT_TRUE(path) << "the set-point never stood at the rapid's end or the offset start";
    EXPECT_NEAR(path->low, t.low, kWindow) << "the offset path's low side";
    EXPECT_NEAR(path->high, t.high, kWindow) << "the offset path's high side";
    EXPECT_GE(nearest, kRadius - kWindow)
        << "near the square at X " << nearestAt.first << " Y " << nearestAt.second;
    EXPECT_NEAR(Settled("X").value_or(-1.0), 140.0, kWindow);
    EXPECT_NEAR(Settled("Y").value_or(-1.0), 22.0, kWindow);
  }
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  std::filesystem::remove(machine_ + "/CNC/SQUARE.PRG");
}

// Origin 1 at X 10, selected by O1: X ends at the programmed X + 10 (its position without
// offsets, register 42) with its offset register at 10, while the position the head reports
// stays the programmed one. The origin stays with the head after a program, so a second one
// selects O0, which puts the register back to 0 and X where its set-point is.
TEST_F(CncPathsOnTheBus, AnOriginRowShiftsXByItsOffsetAndO0TakesItOff) {
  const std::string log = ErrorLog();
  const HeadTables tables(machine_);
  std::ofstream(machine_ + "/origin.dat", std::ios::binary)
      << "[ParametriGeneraliOrigini]\r\nNumeroOrigini=33\r\n[O1]\r\nX=10\r\nY=0\r\nZ=0\r\n";
  WriteProgram("ORIGIN.PRG", {"O1", "G0 X0 Y0 Z0", "G1 X30 F3000", "M30"});
  WriteProgram("UNDO.PRG", {"O0", "M30"});
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_TRUE(RunToEnd("ORIGIN.PRG")) << "ORIGIN.PRG did not end";
  EXPECT_NEAR(Settled("X").value_or(-1.0), 30.0, kWindow);
  EXPECT_NEAR(Register("X", kRawPositionRegister).value_or(-1.0), 40.0, kWindow);
  EXPECT_EQ(Register("X", kOffsetRegister), 10.0);
  tables.Restore();
  ASSERT_TRUE(RunToEnd("UNDO.PRG")) << "UNDO.PRG did not end";
  EXPECT_EQ(Register("X", kOffsetRegister), 0.0);
  EXPECT_NEAR(Settled("X").value_or(-1.0), SetPoint("X").value_or(-1.0), kWindow);
  EXPECT_NEAR(Settled("X").value_or(-1.0), 40.0, kWindow);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  std::filesystem::remove(machine_ + "/CNC/ORIGIN.PRG");
  std::filesystem::remove(machine_ + "/CNC/UNDO.PRG");
}

// G92 at X50 Y50 makes that point 0: G1 X10 Y10 ends at machine (60, 60), the shift in the
// offset register, while the head reports the programmed position. The shift ends with the
// program.
// An output word after a long feed block acts in the motion's order on the real core: OUT_COOL
// stays off while X runs its 60 mm at F1200 (three seconds after the line was read) and is on
// once X stands at 60 (the program ends without M30, which would switch the head's coolant
// off). Each poll reads the point, then X: X is then at least where it was when the point was
// read, so a point on with X short of 60 switched before the tool arrived.
TEST_F(CncPathsOnTheBus, AnOutputWordAfterALongFeedBlockSwitchesWhenTheBlockHasEnded) {
  const std::string log = ErrorLog();
  WriteProgram("COOLOFF.PRG", {"OUTPUT(OUT_COOL)=0", "M30"});
  WriteProgram("OUTPUT.PRG", {"G0 X0 Y0 Z0", "G1 X60 F1200", "OUTPUT(OUT_COOL)=1", "G1 X61"});
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_TRUE(RunToEnd("COOLOFF.PRG")) << "COOLOFF.PRG did not end";
  ASSERT_EQ(Coolant(), 0.0);
  double onShortOf = -1.0;  // X at the first poll that saw the point on before X reached 60
  ASSERT_TRUE(RunToEnd("OUTPUT.PRG", [&] {
    if (Coolant() != 1.0 || onShortOf >= 0.0) return;
    const double x = Position("X").value_or(-1.0);
    if (x < 60.0 - kWindow) onShortOf = x;
  })) << "OUTPUT.PRG did not end";
  EXPECT_LT(onShortOf, 0.0) << "OUT_COOL was on with X at " << onShortOf;
  EXPECT_EQ(Coolant(), 1.0);
  EXPECT_NEAR(Settled("X").value_or(-1.0), 61.0, kWindow);
  ASSERT_TRUE(RunToEnd("COOLOFF.PRG")) << "COOLOFF.PRG did not end";
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  std::filesystem::remove(machine_ + "/CNC/OUTPUT.PRG");
  std::filesystem::remove(machine_ + "/CNC/COOLOFF.PRG");
}

TEST_F(CncPathsOnTheBus, AG92PresetShiftsTheMovesThatFollowIt) {
  const std::string log = ErrorLog();
  WriteProgram("PRESET.PRG", {"G0 X50 Y50 Z0", "G92 X0 Y0", "G1 X10 Y10 F3000", "M30"});
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_TRUE(RunToEnd("PRESET.PRG")) << "PRESET.PRG did not end";
  for (const char* axis : {"X", "Y"}) {
    EXPECT_NEAR(Settled(axis).value_or(-1.0), 10.0, kWindow) << axis;
    EXPECT_NEAR(Register(axis, kRawPositionRegister).value_or(-1.0), 60.0, kWindow) << axis;
  }
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  std::filesystem::remove(machine_ + "/CNC/PRESET.PRG");
}

TEST_F(CncPathsOnTheBus, ATwoStepToolChangeByItsProgramResumesWithToolTwoAndMovesZ) {
  const std::string log = ErrorLog();
  const HeadTables tables(machine_);
  std::ofstream(machine_ + "/tool.dat", std::ios::binary)
      << "[ParametriGeneraliTool]\r\nNumeroTool=99\r\n[T2]\r\nRT=2\r\nLC=3\r\n"
         "PartProgramGAL=TOOLCHG\r\n";
  std::ofstream(machine_ + "/GP/TOOLCHG.PP", std::ios::binary)
      << "-LET/L1,0,G221,L26,G222,G222*10+L6\r\n-END\r\n";
  ASSERT_TRUE(ZeroGlobals(221, 2));
  WriteProgram("TOOL.PRG", {"G0 X20 Y20 Z0", "T2 M6", "G1 Z-5 F500", "M30"});
  WriteProgram("NOTOOL.PRG", {"T0", "M30"});
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  constexpr int kKey = 8;
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("TOOL.PRG"),
                                         com::BSTR(""), 0, 0, &none, kKey, &error,
                                         static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] { return !CompletionEvents(*sinks_[1]).empty(); }))
      << "TOOL.PRG did not end, Z at " << Position("Z").value_or(-1.0);
  EXPECT_EQ(Globals(221, 222), (std::vector<double>{2.0, 43.0}));
  EXPECT_NEAR(Settled("Z").value_or(-1.0), -5.0, kWindow);
  EXPECT_NEAR(Register("Z", kRawPositionRegister).value_or(-1.0), -2.0, kWindow);
  EXPECT_EQ(Register("Z", kOffsetRegister), 3.0) << "tool 2's length";
  // The head's record with no channel on it: the tool in the spindle (2), its length (7) and
  // its radius (20).
  com::BSTR text;
  com::tagELEMENTS head;
  error = -1;
  EXPECT_EQ(proxy_->GetSubSystemProcessRecord(-kCncHeads, com::BSTR(""), com::BSTR("0"),
                                              com::BSTR("PROGRAMCOUNTER"), &text, &head, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(head.dElements[2], 2.0);
  EXPECT_EQ(head.dElements[7], 3.0);
  EXPECT_EQ(head.dElements[20], 2.0);
  EXPECT_TRUE(PollUntil([&] { return CncPrograms().empty(); }));
  // The start's sink hears the blocks' notifications too: one completion among them.
  const std::vector<std::string> completions = CompletionEvents(*sinks_[1]);
  ASSERT_EQ(completions.size(), 1u);
  ExpectCompletionOf(completions[0], kKey);
  ASSERT_EQ(proxy_->Test(0), com::S_OK);  // to every sink, after anything earlier
  ASSERT_TRUE(PollUntil([&] {
    const std::vector<std::string> events = sinks_[0]->Events();
    return std::any_of(events.begin(), events.end(),
                       [](const std::string& e) { return e.rfind("Evento(0,Prova,", 0) == 0; });
  }));
  EXPECT_TRUE(CompletionEvents(*sinks_[0]).empty()) << "the other sink heard the completion";
  for (uint32_t cookie : cookies_) EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  tables.Restore();
  ASSERT_TRUE(RunToEnd("NOTOOL.PRG")) << "NOTOOL.PRG did not end";
  EXPECT_EQ(Register("Z", kOffsetRegister), 0.0);
  EXPECT_NEAR(Settled("Z").value_or(-1.0), SetPoint("Z").value_or(-1.0), kWindow);
  EXPECT_NEAR(Settled("Z").value_or(-1.0), -2.0, kWindow);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  for (const char* file : {"/CNC/TOOL.PRG", "/CNC/NOTOOL.PRG", "/GP/TOOLCHG.PP"}) {
    std::filesystem::remove(machine_ + file);
  }
}

// T1 with a length of 50 (LC) written while Z stands: Z's end shifts by 50 (the raw position
// -60 + 50), and the offset written at rest moves no axis: Z is where its set-point is, before
// the move and after T0 takes the length off.
TEST_F(CncPathsOnTheBus, ALongToolsLengthShiftsZsEndByItsLengthAndMovesNothingAtRest) {
  const std::string log = ErrorLog();
  const HeadTables tables(machine_);
  std::ofstream(machine_ + "/tool.dat", std::ios::binary)
      << "[ParametriGeneraliTool]\r\nNumeroTool=99\r\n[T1]\r\nRT=0\r\nLC=50\r\n";
  WriteProgram("LONGTOOL.PRG", {"G0 X20 Y20 Z-60", "T1", "G4 K0.5", "G1 Z-60 F3000", "M30"});
  WriteProgram("NOTOOL.PRG", {"T0", "G4 K0.5", "M30"});
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_TRUE(RunToEnd("LONGTOOL.PRG")) << "LONGTOOL.PRG did not end";
  EXPECT_EQ(Register("Z", kOffsetRegister), 50.0) << "tool 1's length";
  EXPECT_NEAR(Settled("Z").value_or(-1.0), -60.0, kWindow);
  EXPECT_NEAR(Register("Z", kRawPositionRegister).value_or(-1.0), -10.0, kWindow);
  EXPECT_NEAR(Settled("Z").value_or(-1.0), SetPoint("Z").value_or(-1.0), kWindow);
  tables.Restore();
  ASSERT_TRUE(RunToEnd("NOTOOL.PRG")) << "NOTOOL.PRG did not end";
  EXPECT_EQ(Register("Z", kOffsetRegister), 0.0);
  EXPECT_NEAR(Register("Z", kRawPositionRegister).value_or(-1.0), -10.0, kWindow)
      << "the length taken off at rest moved Z";
  EXPECT_NEAR(Settled("Z").value_or(-1.0), SetPoint("Z").value_or(-1.0), kWindow);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  for (const char* file : {"/CNC/LONGTOOL.PRG", "/CNC/NOTOOL.PRG"}) {
    std::filesystem::remove(machine_ + file);
  }
}

// Started in step mode (flag 0x1) a program stops after its first block; each NEXTSTEP
// brings one more block to its end point, REMOVESTEPBYSTEP runs it to its end.
TEST_F(IsoOnTheBus, StepModeRunsOneBlockPerNextStepAndRemoveStepByStepRunsToTheEnd) {
  const std::string log = ErrorLog();
  ASSERT_EQ(SetRunBit(1.0), 0);
  WriteProgram("STEP.PRG", {"G1 X30 Y20 F3000", "G1 X40", "G1 X50", "G1 X60", "M30"});
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_TRUE(Start("STEP.PRG", 0x1, sink, cookie));
  for (const double end : {30.0, 40.0, 50.0}) {
    SCOPED_TRACE(end);
    EXPECT_NEAR(Settled("X").value_or(-1.0), end, kWindow);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NEAR(Position("X").value_or(-1.0), end, kWindow) << "the next block ran unasked";
    EXPECT_EQ(Completions(*sink), 0u);
    SubSystem(kCncHeads, "NEXTSTEP");
    ASSERT_TRUE(PollUntil([&] { return Position("X").value_or(end) > end + 1.0; }))
        << "NEXTSTEP brought no block";
  }
  SubSystem(kCncHeads, "REMOVESTEPBYSTEP");
  ExpectEndAt(*sink, cookie, 60.0, log);
}

// A kill stops the spindle the program started, in automatic mode and in step mode alike
// (there the channel waits for NEXTSTEP, not for its heads).
TEST_F(IsoOnTheBus, AKillStopsTheSpindleInAutomaticAndInStepMode) {
  ASSERT_EQ(SetRunBit(1.0), 0);
  // The last line takes a minute, so the kill finds the program on its way in automatic mode
  // too, however long the polls take: M30 would stop the spindle itself.
  WriteProgram("TURNING.PRG", {"S1000 M3", "G1 X30 Y20 F3000", "G1 X40 F10", "M30"});
  for (const int flags : {0, 0x1}) {
    SCOPED_TRACE(flags);
    auto sink = std::make_shared<RecordingSink>();
    uint32_t cookie = 0;
    ASSERT_TRUE(Start("TURNING.PRG", flags, sink, cookie));
    ASSERT_TRUE(PollUntil([&] {
      return Register("S1", kSpindleSpeedRegister).value_or(0.0) > 500.0;
    })) << "M3 did not act";
    int error = -1;
    ASSERT_EQ(proxy_->KillSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"),
                                           com::BSTR("TURNING.PRG"), &error),
              com::S_OK);
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(PollUntil([&] { return CncPrograms().empty(); }));
    EXPECT_TRUE(PollUntil([&] { return Register("S1", kSpindleSpeedRegister) == 0.0; }))
        << "the spindle turns on";
    EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  }
  EXPECT_EQ(SetRunBit(0.0), 0);
}

// HOLD and CYCLESTART addressed to CNC head 0 (sub-system number 0): X stops short, then
// runs on to the line's end.
TEST_F(IsoOnTheBus, AHeadAddressedHoldStopsTheLineAndItsCycleStartBringsXToItsEnd) {
  LineRun run;
  double held = 0.0;
  ASSERT_NO_FATAL_FAILURE(HoldLineOnHeadZero("LINE.PRG", run, held));
  SubSystem(0, "CYCLESTART");
  ExpectEndAt(*run.sink, run.cookie, run.to, run.log);
}

// The operator's Start at once after the Hold, while the head still brakes from a fast line
// (the driver refuses a resume until its hold has ended): the Start is taken when the hold
// has ended, and X runs on to the line's end with nothing in the log.
TEST_F(IsoOnTheBus, AStartWhileTheHoldStillBrakesIsTakenWhenTheHoldHasEnded) {
  LineRun run;
  ASSERT_NO_FATAL_FAILURE(StartLineOnHeadZero("FASTLINE.PRG", 18000, run));
  SubSystem(0, "HOLD");
  SubSystem(0, "CYCLESTART");
  ExpectEndAt(*run.sink, run.cookie, run.to, run.log);
}

// The kill of a head held mid-line that stands: the stop's end is seen, the program ends once
// with X where the hold left it, and the head takes the next program.
TEST_F(IsoOnTheBus, AKillOfAHeldHeadEndsItsProgramWhereXStands) {
  LineRun run;
  double held = 0.0;
  ASSERT_NO_FATAL_FAILURE(HoldLineOnHeadZero("HELDKILL.PRG", run, held));
  ASSERT_NO_FATAL_FAILURE(KillLineAndExpectItsEnd("HELDKILL.PRG", run));
  EXPECT_NEAR(Settled("X").value_or(-1.0), held, kWindow);
  EXPECT_EQ(proxy_->Unadvise(run.cookie), com::S_OK);
  WriteProgram("AFTER.PRG", {"G1 X" + std::to_string(static_cast<int>(run.to)) + " F3000", "M30"});
  EXPECT_TRUE(RunToEnd("AFTER.PRG")) << "the head does not take the next program";
  EXPECT_NEAR(Settled("X").value_or(-1.0), run.to, kWindow);
  EXPECT_EQ(SetRunBit(0.0), 0);
}

// The kill at once after the Hold, while the head still brakes from a fast line (the driver
// refuses a stop until its hold has ended): the kill is taken when the hold has ended, and
// the program ends once, leaving the head free.
TEST_F(IsoOnTheBus, AKillWhileTheHoldStillBrakesIsTakenWhenTheHoldHasEnded) {
  LineRun run;
  ASSERT_NO_FATAL_FAILURE(StartLineOnHeadZero("KILLHOLD.PRG", 18000, run));
  SubSystem(0, "HOLD");
  ASSERT_NO_FATAL_FAILURE(KillLineAndExpectItsEnd("KILLHOLD.PRG", run));
  ASSERT_TRUE(StoppedX().has_value()) << "X does not stop";
  EXPECT_EQ(proxy_->Unadvise(run.cookie), com::S_OK);
  EXPECT_EQ(SetRunBit(0.0), 0);
}

// A 200-segment staircase at feed (90 degree corners) after the programs before it runs to
// its end with no refusal.
TEST_F(CncPathsOnTheBus, ATwoHundredSegmentPolygonRunsToItsEnd) {
  const std::string log = ErrorLog();
  ASSERT_EQ(SetRunBit(1.0), 0);
  std::vector<std::string> lines = {"G0 X20 Y20 Z0", "G1 X20 Y20 F6000"};
  for (int i = 1; i <= 100; ++i) {
    lines.push_back("G1 X" + std::to_string(20 + i));
    lines.push_back("G1 Y" + std::to_string(i % 2 == 1 ? 21 : 20));
  }
  lines.push_back("M30");
  WriteProgram("POLY.PRG", lines);
  ASSERT_TRUE(RunToEnd("POLY.PRG")) << "the polygon did not end";
  EXPECT_NEAR(Settled("X").value_or(-1.0), 120.0, kWindow);
  EXPECT_NEAR(Settled("Y").value_or(-1.0), 20.0, kWindow);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
}

TEST_F(IsoOnTheBus, ARestartAtTheStoredBlockWritesItsPointAndWaitsForTheStart) {
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_NO_FATAL_FAILURE(PutXAtTheRestartBlocksStart());
  std::ofstream(machine_ + "/servizi.txt", std::ios::binary)
      << "[UltimoBloccoCNC]\r\nDEMO.PRG=4\r\n";
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  const std::optional<double> x0 = Position("X");
  ASSERT_TRUE(StartAtRestartBlock(kCncHeads, "C:\\CNC\\", "DEMO.PRG", -1.0, cookie));
  auto restartEvent = [&] { return RestartEvent(*sink, 10); };
  int error = -1;
  ASSERT_TRUE(PollUntil([&] { return !restartEvent().empty(); }));
  EXPECT_EQ(restartEvent(), "EventoDoppio(10,Attendo via per blocco cnc,4,4)");
  EXPECT_NEAR(Position("X").value_or(-1.0), x0.value_or(0.0), kWindow) << "no axis moved";
  // The sixth counted block (G1 X60) is the restart block: it starts at X 20 Y 20 Z -10.
  const std::string point = ReadWholeFile(machine_ + "/puntoinizio.txt");
  EXPECT_NE(point.find("[InfoBloccoCNC]"), std::string::npos) << point;
  EXPECT_NE(point.find("NumeroTesta=0"), std::string::npos) << point;
  EXPECT_NE(point.find("NomeAsseX=X"), std::string::npos) << point;
  EXPECT_NE(point.find("PosizioneAsseX=   20.000"), std::string::npos) << point;
  EXPECT_NE(point.find("PosizioneAsseZ=  -10.000"), std::string::npos) << point;
  com::VARIANT none;
  error = -1;
  ASSERT_EQ(proxy_->WriteServiceParameterAndContinue(1, com::BSTR(""), 0, -9696, 0, &none, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  // The restart block programs X alone: its return brings Y and Z too to where the blocks
  // before it had them, so the block and the arc after it cut at Z -10 (Z goes up only at
  // X 120).
  std::optional<double> xOnTheBlock;
  std::optional<double> yOnTheBlock;
  std::optional<double> zOnTheBlock;
  // X stands at the block's start (20) until the block runs: X past 30 is the block's.
  ASSERT_TRUE(PollUntil([&] {
    xOnTheBlock = Position("X");
    if (!xOnTheBlock || *xOnTheBlock <= 30.0) return false;
    yOnTheBlock = Position("Y");
    zOnTheBlock = Position("Z");
    return true;
  }));
  if (*xOnTheBlock < 59.0) EXPECT_NEAR(yOnTheBlock.value_or(-1.0), 20.0, kWindow);
  EXPECT_LT(*xOnTheBlock, 110.0);
  EXPECT_NEAR(zOnTheBlock.value_or(-1.0), -10.0, kWindow) << "the return left Z where it stood";
  ASSERT_TRUE(PollUntil([&] {
    for (const std::string& e : sink->Events()) {
      if (e.rfind("OnCompleteCommand(", 0) == 0) return true;
    }
    return false;
  }));
  // The end point once the axes have settled.
  for (const char* axis : {"X", "Y", "Z"}) {
    ASSERT_TRUE(PollUntil([&] {
      const std::optional<double> a = Position(axis);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::optional<double> b = Position(axis);
      return a && b && *a == *b;
    }));
  }
  EXPECT_NEAR(Position("X").value_or(-1.0), 20.0, kWindow);
  EXPECT_NEAR(Position("Y").value_or(-1.0), 20.0, kWindow);
  EXPECT_NEAR(Position("Z").value_or(-1.0), 0.0, kWindow);
  EXPECT_EQ(SetRunBit(0.0), 0);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

// A restart at the block numbered N30 (given by the start): the same point and operator wait as
// at a stored block, and the return brings Z down to N20's -10 before N30's X runs.
TEST_F(IsoOnTheBus, ARestartByBlockNumberWaitsForTheStartAndReturnsEveryAxisFirst) {
  ASSERT_EQ(SetRunBit(1.0), 0);
  WriteProgram("NUMBERED.PRG", {"N10 G0 X20 Y20 Z-5", "N20 G1 Z-10 F1200", "N30 G1 X60 F3000",
                                "N40 G1 Y40", "N50 G0 Z0", "M30"});
  ASSERT_NO_FATAL_FAILURE(PutXAtTheRestartBlocksStart());
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  const std::optional<double> z0 = Position("Z");
  ASSERT_TRUE(StartAtRestartBlock(kCncHeads, "C:\\CNC\\", "NUMBERED.PRG", 30.0, cookie));
  auto restartEvent = [&] { return RestartEvent(*sink, 10); };
  int error = -1;
  ASSERT_TRUE(PollUntil([&] { return !restartEvent().empty(); })) << "no wait for the start";
  EXPECT_EQ(restartEvent(), "EventoDoppio(10,Attendo via per blocco cnc,30,30)");
  EXPECT_NEAR(Position("Z").value_or(-1.0), z0.value_or(0.0), kWindow) << "no axis moved";
  const std::string point = ReadWholeFile(machine_ + "/puntoinizio.txt");
  EXPECT_NE(point.find("PosizioneAsseZ=  -10.000"), std::string::npos) << point;
  com::VARIANT none;
  error = -1;
  ASSERT_EQ(proxy_->WriteServiceParameterAndContinue(1, com::BSTR(""), 0, -9696, 0, &none, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  std::optional<double> z;
  ASSERT_TRUE(PollUntil([&] {
    const std::optional<double> x = Position("X");
    if (!x || *x <= 30.0) return false;
    z = Position("Z");
    return true;
  }));
  EXPECT_NEAR(z.value_or(-1.0), -10.0, kWindow) << "N30 does not run at N20's Z";
  ASSERT_TRUE(PollUntil([&] { return Completions(*sink) > 0; }));
  EXPECT_NEAR(Settled("Y").value_or(-1.0), 40.0, kWindow);
  EXPECT_NEAR(Settled("Z").value_or(-1.0), 0.0, kWindow);
  EXPECT_EQ(SetRunBit(0.0), 0);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

// The sample machine's lathe head (row 0, head 2: XT, ZT, S2; programs in C:\TORNIO\, X a
// diameter) on the real core.
TEST_F(LatheOnTheBus, ALatheProgramRunsItsCompanionThenItsBlocksOnTheLatheHead) {
  const std::string log = ErrorLog();
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  auto blocks = std::make_shared<BlockOrderSink>();
  uint32_t blocksCookie = 0;
  ASSERT_EQ(proxy_->Advise(blocks, &blocksCookie), com::S_OK);
  constexpr int kKey = 7;
  com::VARIANT none;
  int error = -1;
  // A CNC program on head 0 at the same time (its run bit on): each head follows its own path.
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("LONG.PRG"),
                                         com::BSTR(""), 0, 0, &none, 0, &error, -1),
            com::S_OK);
  ASSERT_EQ(error, 0);
  // SHAFT.def's G0 X80 Z-2 first: XT comes to radius 40, which no block of SHAFT.PRG reaches,
  // before it goes on to 30. The core's trace of XT holds every cycle, where polls on a loaded
  // machine could pass the G0's end between two reads.
  ASSERT_TRUE(StartTrace("XT"));
  const TraceStop traceStop{proxy_};
  std::vector<TraceSample> trace;
  proxy_->ExecSubSystemProcess(kLatheHeads, com::BSTR("C:\\TORNIO\\"), com::BSTR("SHAFT.PRG"),
                               com::BSTR(""), 0, 0, &none, kKey, &error,
                               static_cast<int>(cookies_[1]));
  ASSERT_EQ(error, 0) << "the lathe start beside LONG.PRG; the log: "
                      << ErrorLog().substr(log.size());
  EXPECT_EQ(CncPrograms(), std::vector<std::string>{"C:\\CNC\\LONG.PRG"});
  bool listed = false;
  int second = -1;
  bool traced = true;
  ASSERT_TRUE(PollUntil([&] {
    traced = DrainTrace(trace) && traced;
    if (!listed && Programs(kLatheHeads) == std::vector<std::string>{"C:\\TORNIO\\SHAFT.PRG"}) {
      listed = true;
      proxy_->ExecSubSystemProcess(kLatheHeads, com::BSTR("C:\\TORNIO\\"), com::BSTR("SHAFT.PRG"),
                                   com::BSTR(""), 0, 0, &none, 0, &second, -1);
    }
    return !CompletionEvents(*sinks_[1]).empty();
  })) << "SHAFT.PRG did not end";
  ASSERT_TRUE(DrainTrace(trace) && traced);
  // The set-point goes no higher than the G0's end; the position, which may overshoot it on
  // a rapid, passes within 0.1 of it.
  double highest = -1e300;
  double nearest = 1e300;
  for (const TraceSample& t : trace) {
    highest = std::max(highest, t.setPoint);
    nearest = std::min(nearest, std::abs(t.position - 40.0));
  }
  EXPECT_NEAR(highest, 40.0, kWindow)
      << "the companion's X80 (radius 40), " << trace.size() << " cycles traced";
  EXPECT_LT(nearest, 0.1) << "XT never stood at radius 40";
  EXPECT_TRUE(listed) << "listed while it ran";
  EXPECT_EQ(second, kAlreadyRunning) << "a second start on the busy head";
  // The block notifications go to every sink, the completion to the start's sink alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> completions = CompletionEvents(*sinks_[1]);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].rfind("OnCompleteCommand(ExecSubSystemProcess,", 0), 0u)
      << completions[0];
  std::string key = ",";  // built in steps: g++ 12 at -O3 warns on the chained form
  key += std::to_string(kKey);
  key += ',';
  EXPECT_NE(completions[0].find(key), std::string::npos) << completions[0];
  EXPECT_TRUE(CompletionEvents(*sinks_[0]).empty());
  for (const char* axis : {"XT", "ZT"}) {
    ASSERT_TRUE(PollUntil([&] {
      const std::optional<double> a = Position(axis);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::optional<double> b = Position(axis);
      return a && b && *a == *b;
    }));
  }
  EXPECT_NEAR(Position("XT").value_or(-1.0), 20.0, kWindow) << "X40 is a diameter";
  EXPECT_NEAR(Position("ZT").value_or(-1.0), -20.0, kWindow);
  EXPECT_TRUE(PollUntil([&] { return Programs(kLatheHeads).empty(); }));
  EXPECT_TRUE(PollUntil([&] { return CncPrograms().empty(); }));
  EXPECT_TRUE(PollUntil([&] {
    return std::abs(Position("X").value_or(-1.0) - kLongLineEnd) < kWindow;
  })) << "the CNC head's own line";
  EXPECT_EQ(SetRunBit(0.0), 0);
  EXPECT_TRUE(PollUntil([&] {
    return ReadWholeFile(machine_ + "/servizi.txt").find("SHAFT.PRG=2") != std::string::npos;
  })) << ReadWholeFile(machine_ + "/servizi.txt");
  EXPECT_EQ(ErrorLog(), log);
  // One notification per motion block, in line order, the companion's first.
  EXPECT_EQ(blocks->Blocks("SHAFT"),
            (std::vector<std::string>{"C:\\TORNIO\\SHAFT.PRG:0", "C:\\TORNIO\\SHAFT.PRG:0",
                                      "C:\\TORNIO\\SHAFT.PRG:1"}))
      << "the companion's G0 X80 Z-2 (named after the channel's program), then SHAFT's two";
  EXPECT_EQ(proxy_->Unadvise(blocksCookie), com::S_OK);
  for (uint32_t cookie : cookies_) EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

// The lathe head compensates a Z-X contour by T1's nose radius 0.8 under G42 (left of the
// direction of travel in Z, X): an outside corner at (Z -10, X 10) and an inside one at
// (Z -10, X 20). Before it M8 runs the copy's macro COOL (slotGM.dat of C:\TORNIO\), which
// copies L6 and L7 into G200 and G201 and returns L7 x 2 into the head's parameter 5; the
// program hands that on into G300 once the channel goes on. It runs after other lathe
// programs, and a G0 brings the head to the contour's start.
TEST_F(LatheOnTheBus, ALatheContourIsCompensatedByTheNoseRadiusAfterItsMacro) {
  const std::string errorLog = ErrorLog();
  const std::string tornio = machine_ + "/TORNIO/";
  std::ofstream(tornio + "COMP.PRG", std::ios::binary)
      << "G0 X60 Z5\r\nT1\r\nM8\r\nE300=L4\r\nG1 X20 Z2 F3000\r\nG42 G1 X20 Z0 F500\r\n"
         "G1 X20 Z-10\r\nG1 X40 Z-10\r\nG1 X40 Z-20\r\nG40 G1 X60 Z-20\r\nM30\r\n";
  std::ofstream(tornio + "slotGM.dat", std::ios::binary)
      << "[ParametriGeneraliMoG]\r\nNumeroMoG=1\r\n[Fun1]\r\niD=8\r\nKind=1\r\n"
         "PartProgramGAL=COOL\r\nNumeroLocali=0\r\nNumeroParametri=1\r\nSlotOutput_1=5,L7*2\r\n";
  std::ofstream(machine_ + "/GP/COOL.PP", std::ios::binary) << "-LET/G200,L6,G201,L7\r\n-END\r\n";
  // Globals kept from an earlier run would pass for the macro's.
  for (const int first : {200, 300}) ASSERT_TRUE(ZeroGlobals(first, 2));
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  auto blocks = std::make_shared<BlockOrderSink>();
  uint32_t blocksCookie = 0;
  ASSERT_EQ(proxy_->Advise(blocks, &blocksCookie), com::S_OK);
  constexpr int kKey = 9;
  constexpr int kRampLine = 4;  // G1 X20 Z2, after the G0 to Z5
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kLatheHeads, com::BSTR("C:\\TORNIO\\"),
                                         com::BSTR("COMP.PRG"), com::BSTR(""), 0, 0, &none, kKey,
                                         &error, static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  // The tool centre along the contour: the samples between the entry ramp and the exit.
  struct Segment {
    double z0, x0, z1, x1;
  };
  const Segment contour[] = {{0, 10, -10, 10}, {-10, 10, -10, 20}, {-10, 20, -20, 20}};
  const auto distance = [&](double z, double x) {
    double nearest = 1e300;
    for (const Segment& c : contour) {
      const double dz = c.z1 - c.z0;
      const double dx = c.x1 - c.x0;
      const double t =
          std::clamp(((z - c.z0) * dz + (x - c.x0) * dx) / (dz * dz + dx * dx), 0.0, 1.0);
      nearest = std::min(nearest, std::hypot(z - c.z0 - t * dz, x - c.x0 - t * dx));
    }
    return nearest;
  };
  double closest = 1e300;
  std::pair<double, double> closestAt{};
  bool atStart = false;
  int samples = 0;
  ASSERT_TRUE(PollUntil([&] {
    // Once the line to the contour's start is reached, the G0 from wherever the head stood has
    // ended: the samples from then on in the contour's Z range are the contour's.
    if (!atStart) atStart = blocks->Reached("COMP", kRampLine);
    if (!atStart) return !CompletionEvents(*sinks_[1]).empty();
    // ZT read before and after XT: Z only falls and X only rises along the contour, so the
    // head stood at a point between the two when XT was read; the farthest of those points
    // counts, since ZT and XT read one after the other on a loaded bus can pair a point with
    // one from the far side of a corner, nearer the contour than the head ever came.
    const std::optional<double> z0 = Position("ZT");
    const std::optional<double> x = Position("XT");
    const std::optional<double> z1 = Position("ZT");
    if (z0 && x && z1 && *z0 < -0.1 && *z1 > -19.9) {
      double farthest = -1.0;
      double farthestZ = *z0;
      for (int i = 0; i <= 10; ++i) {
        const double z = *z0 + (*z1 - *z0) * i / 10.0;
        if (distance(z, *x) > farthest) {
          farthest = distance(z, *x);
          farthestZ = z;
        }
      }
      if (farthest < closest) {
        closest = farthest;
        closestAt = {farthestZ, *x};
      }
      ++samples;
    }
    return !CompletionEvents(*sinks_[1]).empty();
  })) << "COMP.PRG did not end";
  EXPECT_TRUE(atStart) << "the line to the contour's start (Z2, X10) was never announced";
  EXPECT_GT(samples, 0);
  EXPECT_GT(closest, 0.8 - kWindow) << "a sample nearer the contour than the nose radius: ZT "
                                    << closestAt.first << " XT " << closestAt.second;
  EXPECT_EQ(Globals(200, 201), (std::vector<double>{1.0, 8.0})) << "the macro's L6 and L7";
  EXPECT_EQ(Globals(300, 300), std::vector<double>{16.0}) << "its output, read after it";
  EXPECT_NEAR(Settled("XT").value_or(-1.0), 30.0, kWindow) << "G40's end, X60 a diameter";
  EXPECT_NEAR(Settled("ZT").value_or(-1.0), -20.0, kWindow);
  EXPECT_EQ(proxy_->Unadvise(blocksCookie), com::S_OK);
  ASSERT_NO_FATAL_FAILURE(ExpectTheOneCompletionAtTheStartsSink(kLatheHeads, kKey, errorLog));
  std::filesystem::remove(tornio + "slotGM.dat");  // the next lathe runs without the macro
  std::filesystem::remove(machine_ + "/GP/COOL.PP");
}

// A replay run (start bit 8) of SHAFT.PRG: every block reported with the replay's event code,
// the lathe's axes where they stood, one completion to the start's sink.
TEST_F(LatheOnTheBus, ALatheReplayRunReportsItsBlocksWithoutMovingTheLathe) {
  const std::string log = ErrorLog();
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  constexpr int kKey = 7;
  constexpr int kReplayRun = 0x100;
  const std::optional<double> x0 = Position("XT");
  const std::optional<double> z0 = Position("ZT");
  ASSERT_TRUE(x0 && z0);
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kLatheHeads, com::BSTR("C:\\TORNIO\\"),
                                         com::BSTR("SHAFT.PRG"), com::BSTR(""), kReplayRun, 0,
                                         &none, kKey, &error, static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] { return !CompletionEvents(*sinks_[1]).empty(); }))
      << "the replay did not end";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int notices = 0;
  for (const std::string& e : sinks_[1]->Events()) {
    if (e.rfind("OnCompleteElement(", 0) == 0 && e.find(",195124,") != std::string::npos) {
      ++notices;
    }
  }
  EXPECT_GE(notices, 3) << "SHAFT.PRG's blocks, each reported";
  const std::vector<std::string> completions = CompletionEvents(*sinks_[1]);
  ASSERT_EQ(completions.size(), 1u);
  ExpectCompletionOf(completions[0], kKey);
  EXPECT_EQ(Position("XT"), x0) << "nothing moved";
  EXPECT_EQ(Position("ZT"), z0);
  EXPECT_TRUE(PollUntil([&] { return Programs(kLatheHeads).empty(); }));
  EXPECT_EQ(ErrorLog(), log);
  for (uint32_t cookie : cookies_) EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

// A lathe restart at the stored line (SHAFT.PRG=3, the start's -1: line 2): the search moves
// nothing and waits for the operator's start; then the return move and the restart block run
// and the lathe ends where a full run ends.
TEST_F(LatheOnTheBus, ALatheRestartSearchMovesNothingUpToItsLineThenRunsOnAfterTheStart) {
  const std::string log = ErrorLog();
  std::ofstream(machine_ + "/servizi.txt", std::ios::binary)
      << "[UltimoBloccoTORNIO]\r\nSHAFT.PRG=3\r\n";
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  const std::optional<double> x0 = Position("XT");
  const std::optional<double> z0 = Position("ZT");
  ASSERT_TRUE(x0 && z0);
  ASSERT_TRUE(StartAtRestartBlock(kLatheHeads, "C:\\TORNIO\\", "SHAFT.PRG", -1.0, cookie));
  auto restartEvent = [&] { return RestartEvent(*sink, 12); };
  int error = -1;
  ASSERT_TRUE(PollUntil([&] { return !restartEvent().empty(); }));
  EXPECT_EQ(restartEvent().rfind("EventoDoppio(12,Attendo via per blocco TORNIO,", 0), 0u)
      << restartEvent();
  EXPECT_NEAR(Position("XT").value_or(-1.0), *x0, kWindow) << "nothing moved up to the line";
  EXPECT_NEAR(Position("ZT").value_or(-1.0), *z0, kWindow);
  com::VARIANT none;
  error = -1;
  ASSERT_EQ(proxy_->WriteServiceParameterAndContinue(1, com::BSTR(""), 0, -9696, 0, &none, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] {
    for (const std::string& e : sink->Events()) {
      if (e.rfind("OnCompleteCommand(", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_NEAR(Settled("XT").value_or(-1.0), 20.0, kWindow) << "as after a full run";
  EXPECT_NEAR(Settled("ZT").value_or(-1.0), -20.0, kWindow);
  EXPECT_TRUE(PollUntil([&] { return Programs(kLatheHeads).empty(); }));
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

// A lathe restart at N30, a block that programs X alone: N20 had put Z at -10. After the
// operator's start the return brings Z there too before N30's X runs, so the block cuts at
// Z -10 (the lathe stood at Z 5); Z once stayed where it stood. ZT's set-point in every cycle
// shows it, whatever the polls' pace: it stands at -10 while N30's X runs (seconds at F300)
// before N40 takes it to -20; left at 5, it would only pass -10 on N40's way down, within a
// cycle or two.
TEST_F(LatheOnTheBus, ALatheRestartReturnsZBeforeTheRestartBlocksXRuns) {
  const std::string log = ErrorLog();
  const std::string tornio = machine_ + "/TORNIO/";
  std::ofstream(tornio + "AWAY.PRG", std::ios::binary) << "G0 X40 Z5\r\nM30\r\n";
  std::ofstream(tornio + "RETURN.PRG", std::ios::binary)
      << "N10 G0 X40 Z0\r\nN20 G1 Z-10 F600\r\nN30 G1 X60 F300\r\nN40 G1 Z-20\r\nM30\r\n";
  ASSERT_TRUE(RunLatheToEnd("AWAY.PRG")) << "AWAY.PRG did not end";
  ASSERT_NEAR(Settled("ZT").value_or(-1.0), 5.0, kWindow);
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  ASSERT_TRUE(StartAtRestartBlock(kLatheHeads, "C:\\TORNIO\\", "RETURN.PRG", 30.0, cookie));
  ASSERT_TRUE(PollUntil([&] { return !RestartEvent(*sink, 12).empty(); }));
  ASSERT_TRUE(StartTrace("ZT"));
  const TraceStop traceStop{proxy_};
  std::vector<TraceSample> trace;
  bool readable = true;
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->WriteServiceParameterAndContinue(1, com::BSTR(""), 0, -9696, 0, &none, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] {
    readable = DrainTrace(trace) && readable;
    for (const std::string& e : sink->Events()) {
      if (e.rfind("OnCompleteCommand(", 0) == 0) return true;
    }
    return false;
  }));
  ASSERT_TRUE(DrainTrace(trace) && readable) << "ZT's trace could not be read";
  constexpr size_t kBlockCycles = 50;  // half a second of the core's 10 ms cycles
  size_t stand = 0;
  size_t longest = 0;
  for (const TraceSample& t : trace) {
    stand = std::abs(t.setPoint + 10.0) <= kWindow ? stand + 1 : 0;
    longest = std::max(longest, stand);
  }
  EXPECT_GE(longest, kBlockCycles) << "the return left Z where it stood: ZT stood at -10 for "
                                   << longest << " of " << trace.size() << " cycles";
  EXPECT_NEAR(Settled("XT").value_or(-1.0), 30.0, kWindow);
  EXPECT_NEAR(Settled("ZT").value_or(-1.0), -20.0, kWindow);
  EXPECT_TRUE(PollUntil([&] { return Programs(kLatheHeads).empty(); }));
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  std::filesystem::remove(tornio + "AWAY.PRG");
  std::filesystem::remove(tornio + "RETURN.PRG");
}

// Two lathe programs in a row: SHAFT.PRG ends with a feed move (a path on the core), then
// the next program positions by G0 and cuts one line by G1. From the G0's end point on the
// lathe stays within 0.05 of the G1's line. The core once started such a line where SHAFT's
// path had ended (Z-20, X20), so the lathe swung through (-1.0, 24.8) and (-10.3, 20.5) before
// it came back to the line. ZT's set-point in every cycle shows it, whatever the polls' pace:
// from the G0's Z5 on it goes no lower than the line's end, Z2; the polled (ZT, XT) samples,
// as many as the bus gives, judge the two axes together.
TEST_F(LatheOnTheBus, ALatheLineAfterAnotherLatheProgramStaysOnItsLine) {
  const std::string log = ErrorLog();
  std::ofstream(machine_ + "/TORNIO/LINE.PRG", std::ios::binary)
      << "G0 X60 Z5\r\nG1 X20 Z2 F500\r\nM30\r\n";
  ASSERT_TRUE(RunLatheToEnd("SHAFT.PRG")) << "SHAFT.PRG did not end";
  ASSERT_NEAR(Settled("XT").value_or(-1.0), 20.0, kWindow);
  ASSERT_NEAR(Settled("ZT").value_or(-1.0), -20.0, kWindow);
  // The G1 from (Z5, X30) to (Z2, X10), X a diameter.
  const PlaneLine line{5.0, 30.0, 2.0, 10.0};
  ASSERT_TRUE(StartTrace("ZT"));
  const TraceStop traceStop{proxy_};
  std::vector<TraceSample> trace;
  bool readable = true;
  LineSamples samples;
  ASSERT_TRUE(RunLatheToEnd("LINE.PRG", [&] {
    readable = DrainTrace(trace) && readable;
    SampleLine("ZT", "XT", line, samples);
  })) << "LINE.PRG did not end";
  ASSERT_TRUE(DrainTrace(trace) && readable) << "ZT's trace could not be read";
  const std::optional<SetPointRange> onTheLine = SetPointsAfter(trace, {5.0});
  ASSERT_TRUE(onTheLine) << "ZT's set-point never stood at the G0's Z5";
  EXPECT_NEAR(onTheLine->low, 2.0, kWindow) << "the lathe left the line below its end";
  EXPECT_NEAR(onTheLine->high, 5.0, kWindow);
  EXPECT_LE(samples.worst, kWindow)
      << "off the line at ZT " << samples.worstAt.first << " XT " << samples.worstAt.second;
  EXPECT_NEAR(Settled("XT").value_or(-1.0), 10.0, kWindow) << "X20 is a diameter";
  EXPECT_NEAR(Settled("ZT").value_or(-1.0), 2.0, kWindow);
  EXPECT_EQ(ErrorLog(), log);
  std::filesystem::remove(machine_ + "/TORNIO/LINE.PRG");
}

// Two lathe processes of the sample machine: TORNIO runs A.PRG, whose header starts B.PRG on
// TORNIOB and waits for its end, then runs CYCLE beside it and waits for that too; B dwells
// 1.0. A's line after the directives waits for both: while B is listed or CYCLE has not
// ended (each read after XT and the sink), XT stays where it stood and A reports no block.
TEST_F(LatheOnTheBus, ALatheProgramStartsAnotherLatheProcessAndWaitsForItAndForItsCycle) {
  const std::string log = ErrorLog();
  const std::optional<double> x0 = Settled("XT");
  ASSERT_TRUE(x0.has_value());
  const double target = *x0 + 10.0;  // radius; the program writes the diameter
  const std::string tornio = machine_ + "/TORNIO/";
  std::ofstream(tornio + "A.PRG", std::ios::binary)
      << ">ISO=B%TORNIOB\r\n>WAIT=TORNIOB\r\n>PLC=CYCLE%WAIT\r\nG1 X" << 2.0 * target
      << " F2000\r\nM30\r\n";
  std::ofstream(tornio + "B.PRG", std::ios::binary) << "G4 K1000\r\nM30\r\n";
  std::filesystem::create_directories(machine_ + "/GP");
  std::ofstream(machine_ + "/GP/CYCLE.PP", std::ios::binary)
      << "-LET/G210,1\r\n-TIM/100\r\n-LET/G210,2\r\n-END\r\n";
  ASSERT_TRUE(ZeroGlobals(210, 1));
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  constexpr int kKey = 11;
  com::VARIANT none;
  int error = -1;
  // On process TORNIO (head 2: row 0's area), not head 0's area of its own: that may be the
  // area of TORNIOB's row 1.
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kLatheHead2, com::BSTR("C:\\TORNIO\\"), com::BSTR("A.PRG"),
                                         com::BSTR(""), 0, 0, &none, kKey, &error,
                                         static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  // A's block reports (B, without axes, reports none); the head, element 0, is 2.
  auto reports = [&] {
    size_t n = 0;
    for (const std::string& e : sinks_[1]->Events()) {
      n += e.rfind("OnCompleteElement(", 0) == 0 && e.find(",2..") != std::string::npos;
    }
    return n;
  };
  bool bListed = false;
  bool movedWhileHeld = false;
  bool reportedWhileHeld = false;
  ASSERT_TRUE(PollUntil([&] {
    const size_t reported = reports();
    const std::optional<double> x = Position("XT");
    const std::vector<std::string> lathe = Programs(kLatheHeads);
    const bool b = std::find(lathe.begin(), lathe.end(), "C:\\TORNIO\\B.PRG") != lathe.end();
    const bool held = b || Global(210) != 2.0;
    bListed = bListed || b;
    if (held && x && std::abs(*x - *x0) > 0.001) movedWhileHeld = true;
    if (held && reported > 0) reportedWhileHeld = true;
    return !CompletionEvents(*sinks_[1]).empty();
  })) << "A.PRG did not end";
  EXPECT_TRUE(bListed) << "B.PRG never ran on TORNIOB";
  EXPECT_FALSE(movedWhileHeld) << "A went on before B and CYCLE had ended";
  EXPECT_FALSE(reportedWhileHeld) << "A's block reported before B and CYCLE had ended";
  EXPECT_EQ(Global(210), 2.0) << "CYCLE ran to its end";
  EXPECT_NEAR(Settled("XT").value_or(-1.0), target, kWindow);
  EXPECT_TRUE(PollUntil([&] { return Programs(kLatheHeads).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string heard;
  for (const std::string& e : sinks_[1]->Events()) heard += e + '\n';
  EXPECT_GE(reports(), 1u) << heard;
  const std::vector<std::string> completions = CompletionEvents(*sinks_[1]);
  ASSERT_EQ(completions.size(), 1u) << heard;
  ExpectCompletionOf(completions[0], kKey);
  EXPECT_TRUE(CompletionEvents(*sinks_[0]).empty());
  EXPECT_EQ(ErrorLog(), log);
  for (uint32_t cookie : cookies_) EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  for (const char* name : {"A.PRG", "B.PRG"}) std::filesystem::remove(tornio + name);
}

// The lathe's twin of the CNC row: killed while its header waits for HOLDCYC (a name of its
// own: a program once loaded stays compiled), the lathe program ends with its one completion
// and HOLDCYC ends with it.
TEST_F(LatheOnTheBus, AKillWhileTheLatheHeaderWaitsForItsCycleEndsTheChannelAndTheCycle) {
  const std::string log = ErrorLog();
  const std::string tornio = machine_ + "/TORNIO/";
  std::ofstream(tornio + "PLCWAIT.PRG", std::ios::binary)
      << ">PLC=HOLDCYC%WAIT\r\nG1 X40 F2000\r\nM30\r\n";
  std::filesystem::create_directories(machine_ + "/GP");
  std::ofstream(machine_ + "/GP/HOLDCYC.PP", std::ios::binary)
      << "-LET/G212,1\r\n-TIM/600000\r\n-LET/G212,2\r\n-END\r\n";
  ASSERT_TRUE(ZeroGlobals(212, 1));
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  constexpr int kKey = 13;
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kLatheHead2, com::BSTR("C:\\TORNIO\\"),
                                         com::BSTR("PLCWAIT.PRG"), com::BSTR(""), 0, 0, &none, kKey,
                                         &error, static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  auto listed = [&] {
    std::string text;
    for (const std::string& name : Programs(1)) text += name + ' ';
    for (const std::string& name : Programs(kLatheHeads)) text += name + ' ';
    return text;
  };
  // G212 at 2 with nothing listed: HOLDCYC ran through its TIM at once.
  ASSERT_TRUE(PollUntil([&] { return Global(212) == 1.0; }))
      << "CYCLE never started: G212 " << Global(212) << ", running " << listed() << "\n"
      << ErrorLog();
  auto cycleRuns = [&] {
    for (const std::string& name : Programs(1)) {
      if (name.find("HOLDCYC") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(cycleRuns());
  error = -1;
  ASSERT_EQ(proxy_->KillSubSystemProcess(kLatheHeads, com::BSTR("C:\\TORNIO\\"),
                                         com::BSTR("PLCWAIT.PRG"), &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(PollUntil([&] { return !CompletionEvents(*sinks_[1]).empty(); }));
  EXPECT_TRUE(PollUntil([&] { return !cycleRuns(); })) << "CYCLE outlives the killed channel";
  EXPECT_EQ(Global(212), 1.0);
  ASSERT_NO_FATAL_FAILURE(ExpectTheOneCompletionAtTheStartsSink(kLatheHeads, kKey, log));
  std::filesystem::remove(tornio + "PLCWAIT.PRG");
  std::filesystem::remove(machine_ + "/GP/HOLDCYC.PP");
}

TEST_F(IsoOnTheBus, AProgramThatDoesNotExistIsRefusedWithError5) {
  com::VARIANT none;
  int error = -1;
  proxy_->ExecSubSystemProcess(kCncHeads, com::BSTR("C:\\CNC\\"), com::BSTR("NONE.PRG"),
                               com::BSTR(""), 0, 0, &none, 0, &error, -1);
  EXPECT_EQ(error, kLoaderFailed);
  EXPECT_TRUE(CncPrograms().empty());
}

TEST_F(DrillingOnTheBus, ADrillingProgramFromTheLibraryIsListedRefusedASecondTimeAndKilled) {
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  constexpr int kKey = 7;
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kDrillHeads, com::BSTR("C:\\DRILL\\"), com::BSTR("LOOP.F"),
                                         com::BSTR(""), 0, 0, &none, kKey, &error,
                                         static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(Programs(kDrillHeads), std::vector<std::string>{"C:\\DRILL\\LOOP.F"});
  proxy_->ExecSubSystemProcess(kDrillHeads, com::BSTR("C:\\DRILL\\"), com::BSTR("LOOP.F"),
                               com::BSTR(""), 0, 0, &none, 8, &error, -1);
  EXPECT_EQ(error, kAlreadyRunning);
  const std::vector<std::string> before = GorvelCalls();
  const auto cancelledBefore =
      std::count(before.begin(), before.end(), std::string("CancellaFileIstruzioniForatura"));
  error = -1;
  ASSERT_EQ(proxy_->KillSubSystemProcess(kDrillHeads, com::BSTR("C:\\DRILL\\"), com::BSTR("LOOP.F"),
                                         &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectOneCompletion(kKey));
  EXPECT_TRUE(PollUntil([&] {
    int listed = -1;
    return Programs(kDrillHeads, &listed).empty() && listed == kNotRunning;
  }));
  const std::vector<std::string> calls = GorvelCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("CancellaFileIstruzioniForatura")),
            cancelledBefore + 1)
      << "the killed program's file handed back once";
  ASSERT_NO_FATAL_FAILURE(ExpectNothingAtTheOtherSink());
}

TEST_F(DrillingOnTheBus, ADrillingProgramFromTheLibraryRunsOnTheDrillingHeadToItsEnd) {
  const std::string errorLog = ErrorLog();
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  auto completions = [&] {
    std::vector<std::string> out;
    for (const std::string& e : sink->Events()) {
      if (e.rfind("OnCompleteCommand(", 0) == 0) out.push_back(e);
    }
    return out;
  };
  constexpr int kKey = 9;
  // ZF1 in every cycle of the core: the hole's bottom lasts a moment, a few tenths of a second
  // below half its depth, which polls on a loaded bus may space past.
  ASSERT_TRUE(StartTrace("ZF1"));
  const TraceStop traceStop{proxy_};
  std::vector<TraceSample> trace;
  bool readable = true;
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kDrillHeads, com::BSTR("C:\\DRILL\\"), com::BSTR("PART.F"),
                                         com::BSTR(""), 0, 0, &none, kKey, &error,
                                         static_cast<int>(cookie)),
            com::S_OK);
  ASSERT_EQ(error, 0);
  // The fake's instructions: two without motion, then the positioning to X 31.5 Y 0, where
  // the head drills its hole.
  ASSERT_TRUE(PollUntil([&] {
    readable = DrainTrace(trace) && readable;
    return !completions().empty();
  })) << "PART.F did not end";
  ASSERT_TRUE(PollUntil([&] {
    const std::optional<double> a = Position("XF");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::optional<double> b = Position("XF");
    return a && b && *a == *b;
  }));
  EXPECT_NEAR(Position("XF").value_or(-1.0), 31.5, kWindow);
  EXPECT_NEAR(Position("YF").value_or(-1.0), 0.0, kWindow);
  // The hole: ZF1 down to the depth and back to the approach of the head's settings.
  EXPECT_NEAR(Position("ZF1").value_or(-1.0), -5.0, kWindow);
  ASSERT_TRUE(readable && DrainTrace(trace)) << "ZF1's trace could not be read";
  const Drilled hole = DrilledFrom(trace, 0, -5.0, -20.0);
  EXPECT_TRUE(hole.back.has_value()) << "ZF1 never down and back at the approach";
  EXPECT_LT(hole.lowest, -20.0 + kWindow) << "the hole was not drilled to its depth";
  EXPECT_NEAR(hole.lowestSetPoint, -20.0, kWindow) << "the depth ZF1 was sent to";
  const std::vector<std::string> events = completions();
  ASSERT_EQ(events.size(), 1u);
  ExpectCompletionOf(events[0], kKey);
  EXPECT_TRUE(PollUntil([&] { return Programs(kDrillHeads).empty(); }));
  EXPECT_EQ(ErrorLog(), errorLog);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

// Single drilling lines, each run to its end before the next: a rapid, a line at F500, a
// clockwise arc about (90, 30) and the way back, on the drilling head's XF and YF.
TEST_F(DrillingOnTheBus, DrillingLinesMoveTheDrillingHeadThroughTheirPointsAndTheArc) {
  const std::string errorLog = ErrorLog();
  // X read before and after Y: the pair is kept as a sample of one moment only when X moved
  // less than 0.01 between the reads.
  struct Reading {
    double x, y;
    bool sample;
  };
  auto xy = [&]() -> std::optional<Reading> {
    const std::optional<double> x1 = Position("XF");
    const std::optional<double> y = Position("YF");
    const std::optional<double> x2 = Position("XF");
    if (!x1 || !y || !x2) return std::nullopt;
    return Reading{(*x1 + *x2) / 2.0, *y, std::abs(*x2 - *x1) < 0.01};
  };
  std::vector<std::pair<double, double>> samples;
  std::vector<TraceSample> xTrace;
  bool tracing = false, readable = true;
  // Runs the line, once the head is free of the line before (a refusal meanwhile: error 2),
  // and samples XF and YF until they stand at the target.
  auto run = [&](const char* line, double x, double y) {
    ASSERT_TRUE(PollUntil([&] {
      int error = -1;
      com::VARIANT none;
      proxy_->ExecSubSystemInstruction(kDrillHeads, com::BSTR(line), com::BSTR(""), 0, 0, &none, 0,
                                       0, &error, -1);
      return error == 0;
    })) << line
        << " was never taken";
    samples.clear();
    ASSERT_TRUE(PollUntil([&] {
      if (tracing) readable = DrainTrace(xTrace) && readable;
      const std::optional<Reading> p = xy();
      if (p && p->sample) samples.emplace_back(p->x, p->y);
      return p && std::abs(p->x - x) < kWindow && std::abs(p->y - y) < kWindow;
    })) << line
        << " did not reach (" << x << ", " << y << ")";
  };
  ASSERT_NO_FATAL_FAILURE(run("G0 X50 Y20", 50.0, 20.0));
  ASSERT_NO_FATAL_FAILURE(run("G1 X80 F500", 80.0, 20.0));
  // The half circle from (80, 20) over its leftmost point (90 - r, 30) to (100, 40): polls on
  // a loaded bus may fall on its end alone, which rests on the radius whatever the way was.
  // XF in every cycle of the core reaches 90 - r and keeps between it and 100; a line or an
  // arc the other way round (out to 90 + r) does not.
  const double radius = std::hypot(80.0 - 90.0, 20.0 - 30.0);
  {
    ASSERT_TRUE(StartTrace("XF"));
    const TraceStop traceStop{proxy_};
    tracing = true;
    ASSERT_NO_FATAL_FAILURE(run("G2 X100 Y40 I90 J30", 100.0, 40.0));
    tracing = false;
    ASSERT_TRUE(readable && DrainTrace(xTrace)) << "XF's trace could not be read";
  }
  ASSERT_FALSE(xTrace.empty());
  const auto [low, high] = std::minmax_element(
      xTrace.begin(), xTrace.end(),
      [](const TraceSample& a, const TraceSample& b) { return a.position < b.position; });
  EXPECT_NEAR(low->position, 90.0 - radius, kWindow) << xTrace.size() << " cycles traced";
  EXPECT_NEAR(high->position, 100.0, kWindow) << xTrace.size() << " cycles traced";
  // The pairs the polls got, wherever they fell, keep to the radius in both axes.
  for (const auto& [x, y] : samples) {
    EXPECT_NEAR(std::hypot(x - 90.0, y - 30.0), radius, 0.05) << "at " << x << ", " << y;
  }
  ASSERT_NO_FATAL_FAILURE(run("G0 X0 Y0", 0.0, 0.0));
  // A line sent while the one before still holds the head is refused after 176; nothing else
  // may have been logged.
  const std::string log = ErrorLog();
  ASSERT_EQ(log.rfind(errorLog, 0), 0u);
  std::istringstream added(log.substr(errorLog.size()));
  for (std::string entry; std::getline(added, entry);) {
    if (entry.empty() || entry == "/*\r" || entry == "*/\r") continue;
    EXPECT_NE(entry.find("Sistemi di Riferimento esauriti"), std::string::npos) << entry;
  }
}

TEST_F(DrillingOnTheBus, ADrillingProgramTheLibraryRefusesOrThatIsMissingGivesError5) {
  const std::string errorLog = ErrorLog();
  com::VARIANT none;
  for (const char* name : {"REFUSED.F", "MISSING.F"}) {
    int error = -1;
    proxy_->ExecSubSystemProcess(kDrillHeads, com::BSTR("C:\\DRILL\\"), com::BSTR(name),
                                 com::BSTR(""), 0, 0, &none, 0, &error, -1);
    EXPECT_EQ(error, kLoaderFailed) << name;
  }
  EXPECT_TRUE(Programs(kDrillHeads).empty());
  // The library's refusal is logged with its code (the fake gives no reason); a missing
  // program never reaches the library, and answers the caller alone.
  const std::string log = ErrorLog();
  ASSERT_EQ(log.compare(0, errorLog.size(), errorLog), 0);
  const std::string added = log.substr(errorLog.size());
  EXPECT_NE(added.find("Programma di foratura C:\\DRILL\\REFUSED.F rifiutato: codice -4"),
            std::string::npos)
      << added;
  EXPECT_EQ(added.find("MISSING.F"), std::string::npos) << added;
}

// An automation program starts PROG.PRG with ISO and waits for its end (wait -1): the task
// parks until the CNC channel's command completes it, then goes on to its next line.
TEST_F(IsoOnTheBus, AnAutomationProgramsIsoWaitsForTheCncProgramsEnd) {
  std::filesystem::create_directories(machine_ + "/GP");
  {
    std::ofstream program(machine_ + "/GP/ISOWAIT.PP", std::ios::binary);
    program << "-LET/G60,0\r\n-ISO/PROG.PRG:-1\r\n-LET/G60,1\r\n-END\r\n";
  }
  ASSERT_EQ(SetRunBit(0.0), 0);
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(
      proxy_->ExecSubSystemProcess(1, com::BSTR("C:\\GP\\"), com::BSTR("ISOWAIT.PP"), com::BSTR(""),
                                   0, 0, &none, 9, &error, static_cast<int>(cookie)),
      com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] { return !CncPrograms().empty(); })) << "PROG.PRG did not start";

  // The task's end; the blocks' notifications go to every sink too.
  auto ended = [&] {
    for (const std::string& e : sink->Events()) {
      if (e.rfind("OnCompleteCommand(ExecSubSystemProcess,", 0) == 0) return true;
    }
    return false;
  };
  // Held by the control word: the program does not end, so neither does the task's wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Global(60), 0.0);
  EXPECT_FALSE(ended());
  ASSERT_EQ(SetRunBit(1.0), 0);
  ASSERT_TRUE(PollUntil(ended)) << "the task did not end";
  EXPECT_EQ(Global(60), 1.0);
  EXPECT_TRUE(CncPrograms().empty());
  EXPECT_NEAR(Position("X").value_or(-1.0), 10.0, kWindow);
  EXPECT_EQ(SetRunBit(0.0), 0);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

// PLATE.F of the Gorvel fake after the reference holes (0, 0) and (100, 0) of the settings
// file: the Measure program (GP/MEASURE.PP) reports each hole turned by 2 degrees, so the
// head places the plate turned by 2 degrees and drills each hole there with ZF1: down to the
// depth and back to the approach before XF moves on. Last of the rows: the head keeps the
// plate's placement for what it runs next. The row's settings feed ZF1 at 250 and back at 500
// mm/min (the sample's 3000 and 6000 leave XF and YF at the first hole for less than half a
// second, which polls on a loaded bus may space past): over five seconds at each hole, and
// the whole program inside one trace of ZF1's position.
TEST_F(DrillingOnTheBus, APlateIsMeasuredPlacedAndDrilledHoleByHole) {
  const std::string errorLog = ErrorLog();
  const std::string settings = machine_ + "/foratrice.txt";
  const std::string keptSettings = ReadWholeFile(settings);
  std::string head = keptSettings.substr(keptSettings.find("[FORATRICE]"));
  for (const auto& [key, slow] :
       {std::pair{"\nFeed=3000", "\nFeed=250"}, std::pair{"\nBackFeed=6000", "\nBackFeed=500"}}) {
    const size_t at = head.find(key);
    ASSERT_NE(at, std::string::npos) << key << " in " << head;
    head.replace(at, std::string(key).size(), slow);
  }
  std::ofstream(settings, std::ios::binary)
      << "[MisuraFori]\r\nFlagTraslorota=1\r\nFlagScalatura=1\r\nMode=1\r\n"
         "MisuraDaPartProgram=1\r\nNumeroMAXMisuraDaFile=2\r\nXTeorico_1=0\r\nYTeorico_1=0\r\n"
         "XTeorico_2=100\r\nYTeorico_2=0\r\n"
      << head;
  const std::string tools = ReadWholeFile(machine_ + "/DRILL/tool.dat");
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  // ZF1's position in every cycle of the core from before the start on: its bottom is a
  // momentary point, which polls on a loaded machine may space past; the core samples each of
  // its cycles, and each poll drains them. A trace of the position alone holds about two
  // thousand cycles, the whole program: no restart between the holes has to fall on a moment.
  int traceError = -1;
  ASSERT_EQ(proxy_->StartAxisBuffer(kByName, com::BSTR("ZF1"), 0, 1, kSampledPosition, 0, 0, 0,
                                    &traceError),
            com::S_OK);
  ASSERT_EQ(traceError, 0);
  const TraceStop traceStop{proxy_};
  std::vector<TraceSample> trace;
  size_t from = 0;  // the first sample of this hole's part of the trace
  auto completions = [&](const RecordingSink& sink) {
    std::vector<std::string> out;
    for (const std::string& e : sink.Events()) {
      if (e.rfind("OnCompleteCommand(", 0) == 0) out.push_back(e);
    }
    return out;
  };
  constexpr int kKey = 7;
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kDrillHeads, com::BSTR("C:\\DRILL\\"),
                                         com::BSTR("PLATE.F"), com::BSTR(""), 0, 0, &none, kKey,
                                         &error, static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  const double c = std::cos(2.0 * 3.14159265358979323846 / 180.0);
  const double s = std::sin(2.0 * 3.14159265358979323846 / 180.0);
  const std::pair<double, double> holes[] = {{50.0 * c - 20.0 * s, 50.0 * s + 20.0 * c},
                                             {80.0 * c - 20.0 * s, 80.0 * s + 20.0 * c}};
  bool listedWhileMoving = false;
  bool refusedWhileMoving = false;
  for (const auto& hole : holes) {
    const double x = hole.first;
    const double y = hole.second;
    // XF and YF reach the placed hole; meanwhile the program is listed and a second start
    // is refused.
    ASSERT_TRUE(PollUntil([&] {
      const std::optional<double> px = Position("XF");
      const std::optional<double> py = Position("YF");
      if (!listedWhileMoving &&
          Programs(kDrillHeads) == std::vector<std::string>{"C:\\DRILL\\PLATE.F"}) {
        listedWhileMoving = true;
        int again = -1;
        proxy_->ExecSubSystemProcess(kDrillHeads, com::BSTR("C:\\DRILL\\"), com::BSTR("PLATE.F"),
                                     com::BSTR(""), 0, 0, &none, 8, &again, -1);
        refusedWhileMoving = again == kAlreadyRunning;
      }
      return px && py && std::abs(*px - x) < kWindow && std::abs(*py - y) < kWindow;
    })) << "XF, YF never at ("
        << x << ", " << y << ")";
    // ZF1 drills the hole there: down to -20, back to the approach -5, before XF leaves.
    // Each poll reads XF before it drains the trace, so the trace then holds every cycle up
    // to XF's reading: XF seen off the hole while the trace does not yet show ZF1 back means
    // that XF left first, and a machine that waits for ZF1 can never look so, whatever the
    // polls' pace. (The program's end, read first in the same way, ends a hole that never
    // comes.)
    Drilled d;
    bool leftFirst = false;
    bool readable = true;
    ASSERT_TRUE(PollUntil([&] {
      const bool ended = !completions(*sinks_[1]).empty();
      const std::optional<double> px = Position("XF");
      readable = DrainTrace(trace, 1);
      d = DrilledFrom(trace, from, -5.0, -20.0);
      leftFirst = !d.back && px && std::abs(*px - x) > 1.0;  // XF on its way to the next hole
      return !readable || d.back || leftFirst || ended;
    })) << "ZF1 did not drill the hole at "
        << x;
    ASSERT_TRUE(readable) << "ZF1's trace could not be read";
    ASSERT_TRUE(d.back || leftFirst) << "the program ended before ZF1 drilled the hole at " << x;
    // At the slow feed the position follows the set-point to well within the window.
    EXPECT_NEAR(d.lowest, -20.0, kWindow) << "the depth ZF1 drilled the hole at " << x << " to";
    EXPECT_FALSE(leftFirst) << "XF left the hole at " << x << " before ZF1 came back";
    ASSERT_LT(from, trace.size()) << "no trace of the hole at " << x;
    EXPECT_GT(trace[from].position, (-5.0 - 20.0) / 2) << "the trace began with ZF1 down";
    if (d.back) from = *d.back + 1;
  }
  // At rest: XF and YF at the last hole, ZF1 at the approach.
  ASSERT_TRUE(PollUntil([&] {
    const std::optional<double> a = Position("ZF1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::optional<double> b = Position("ZF1");
    return a && b && *a == *b;
  }));
  EXPECT_NEAR(Position("ZF1").value_or(0.0), -5.0, kWindow);
  EXPECT_NEAR(Position("XF").value_or(-1.0), holes[1].first, kWindow);
  EXPECT_NEAR(Position("YF").value_or(-1.0), holes[1].second, kWindow);
  EXPECT_TRUE(listedWhileMoving);
  EXPECT_TRUE(refusedWhileMoving);
  // One drilling a hole: a second start, refused, leaves the running program's list alone.
  ASSERT_TRUE(DrainTrace(trace, 1));
  int drillings = 0;
  for (size_t at = 0; const std::optional<size_t> back = DrilledFrom(trace, at, -5.0, -20.0).back;
       at = *back + 1) {
    ++drillings;
  }
  EXPECT_EQ(drillings, 2) << "ZF1's drillings for two holes";
  // Every client hears the drilled elements; the program's end goes to its own sink alone.
  ASSERT_TRUE(PollUntil([&] { return !completions(*sinks_[1]).empty(); })) << "no completion";
  EXPECT_TRUE(PollUntil([&] { return Programs(kDrillHeads).empty(); }));
  ASSERT_EQ(proxy_->Test(0), com::S_OK);  // after anything earlier, at every sink
  ASSERT_TRUE(PollUntil([&] {
    return std::all_of(sinks_.begin(), sinks_.end(), [](const auto& sink) {
      const std::vector<std::string> events = sink->Events();
      return std::any_of(events.begin(), events.end(),
                         [](const std::string& e) { return e.rfind("Evento(0,Prova", 0) == 0; });
    });
  }));
  const std::vector<std::string> ends = completions(*sinks_[1]);
  ASSERT_EQ(ends.size(), 1u);
  ExpectCompletionOf(ends[0], kKey);
  EXPECT_TRUE(completions(*sinks_[0]).empty());
  for (uint32_t cookie : cookies_) EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  EXPECT_TRUE(PollUntil([&] {
    return ReadWholeFile(machine_ + "/servizi.txt").find("PLATE.F=30") != std::string::npos;
  })) << ReadWholeFile(machine_ + "/servizi.txt");
  const std::string charged = ReadWholeFile(machine_ + "/DRILL/tool.dat");
  EXPECT_EQ(charged.find("RealLife=1000\r\n"), std::string::npos) << "T3's life was charged";
  EXPECT_NE(charged.find("RealLife=9"), std::string::npos) << charged;
  EXPECT_EQ(ErrorLog(), errorLog);
  std::ofstream(settings, std::ios::binary) << keptSettings;
  std::ofstream(machine_ + "/DRILL/tool.dat", std::ios::binary) << tools;
}

// The sample machine's ROUGH.PRG (at ten times its feed) on the lathe head: G64 reads the profile
// after M30, the blocks up to G80 give the stock, G80 computes the roughing passes, and the head
// runs them on the real core, one element a step, to the last element's end (X1 as a radius, Z-8).
// The sink hears the profile, the stock and the passes in that order, then one block notification
// of G80's line per pass element as they run. The same cycle with a depth of 0 is refused with 180
// before any element: nothing moves.
TEST_F(LatheOnTheBus, ARoughingProgramCutsItsPassesAndADepthOf0EndsTheRunWith180) {
  const std::string log = ErrorLog();
  constexpr double kG80LineIndex = 5.0;  // N60, the sixth line
  auto sink = std::make_shared<ElementOrderSink>(kG80LineIndex);
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  constexpr int kKey = 7;
  const auto run = [&](const char* program) {
    com::VARIANT none;
    int error = -1;
    const size_t before = CompletionEvents(*sink).size();
    EXPECT_EQ(proxy_->ExecSubSystemProcess(kLatheHeads, com::BSTR("C:\\TORNIO\\"),
                                           com::BSTR(program), com::BSTR(""), 0, 0, &none, kKey,
                                           &error, static_cast<int>(cookie)),
              com::S_OK);
    EXPECT_EQ(error, 0) << program;
    return error == 0 && PollUntil([&] { return CompletionEvents(*sink).size() > before; }) &&
           PollUntil([&] { return Programs(kLatheHeads).empty(); });
  };
  // The sample's program at ten times its feed, so that the passes take seconds, not a minute.
  std::string text = ReadWholeFile(machine_ + "/TORNIO/ROUGH.PRG");
  const size_t feed = text.find("F300\r\n");
  ASSERT_NE(feed, std::string::npos) << text;
  text.replace(feed, 4, "F3000");
  std::ofstream(machine_ + "/TORNIO/ROUGHF.PRG", std::ios::binary) << text;
  ASSERT_TRUE(run("ROUGHF.PRG")) << "ROUGHF.PRG did not end";
  ExpectCompletionOf(CompletionEvents(*sink)[0], kKey);
  EXPECT_NEAR(Settled("XT").value_or(-1.0), 1.0, kWindow) << "the last element's end";
  EXPECT_NEAR(Settled("ZT").value_or(-1.0), -8.0, kWindow);
  EXPECT_EQ(ErrorLog(), log) << "nothing logged";
  // The profile's four elements (the lead-in to its start, the face, the straight, the arc),
  // the three stock points, the passes' 66 elements, then a block notification for each of
  // them as it runs.
  constexpr size_t kPassElements = 66;
  const std::string order = sink->Order();
  const std::string cycle = std::string("EeeeSssE") + std::string(kPassElements - 1, 'e');
  EXPECT_EQ(order, cycle + std::string(kPassElements, 'B'));

  const size_t g64 = text.find("G64 N200 N100 P2");
  ASSERT_NE(g64, std::string::npos) << text;
  text.replace(g64, 16, "G64 N200 N100 P0");
  text.erase(0, text.find("N20"));  // from where the head stands
  std::ofstream(machine_ + "/TORNIO/ROUGH0.PRG", std::ios::binary) << text;
  const size_t heard = sink->Order().size();
  ASSERT_TRUE(run("ROUGH0.PRG")) << "ROUGH0.PRG did not end";
  ASSERT_EQ(CompletionEvents(*sink).size(), 2u);
  ExpectCompletionOf(CompletionEvents(*sink)[1], kKey);
  EXPECT_EQ(sink->Order().substr(heard), "EeeeSss") << "the profile and the stock, no pass";
  EXPECT_NE(ErrorLog().find("Errore nell'interpretazione dell'istruzione ISO", log.size()),
            std::string::npos)
      << ErrorLog();
  EXPECT_NEAR(Settled("XT").value_or(-1.0), 1.0, kWindow) << "nothing moved";
  EXPECT_NEAR(Settled("ZT").value_or(-1.0), -8.0, kWindow);
  int status = -1;
  EXPECT_EQ(proxy_->GetSystemStatus(&status), com::S_OK) << "the server answers on";
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
}

// A G81 cycle at two holes: Z goes to the approach, the depth and back to the approach at each
// hole, in that order (every cycle of the core traced, a trace for each hole as the plate row
// has). The sample machine's Z travels from 0 down to -300, so the approach is J-2 from Z-5
// above the holes. The G81 block names its hole: a cycle runs at the end of a positioning, and
// a G81 block without plane words positions nowhere. A system HOLD given during the first hole's
// feed waits for the cycle's end (the copy's FlagHoldG8183=0 defers holds inside G81-G83): Z comes
// back to the approach and X stays at the first hole until CYCLESTART. The feed is F120, five
// seconds a hole, so that the HOLD lands inside it on a loaded bus; the head stands at the G0's
// point before the trace starts, which then holds the hole within its thousand cycles, and the
// HOLD goes once the trace shows the feed begun (Z up at the approach, then below it).
TEST_F(CncPathsOnTheBus, ADrillingCycleRunsItsPhasesAtEachHoleAndAHoldWaitsForTheCyclesEnd) {
  const std::string log = ErrorLog();
  constexpr double kStart = -5.0, kApproach = -2.0, kDepth = -12.0;
  ASSERT_EQ(SetRunBit(1.0), 0);
  WriteProgram("CYCLE.PRG", {"G0 X10 Y10 Z-5", "G81 X10 Y10 J-2 Z-12 F120", "X20", "G80", "M30"});
  auto startTrace = [&] {
    int traceError = -1;
    return proxy_->StartAxisBuffer(kByName, com::BSTR("Z"), 0, 2, kSampledPosition,
                                   kSampledSetPoint, 0, 0, &traceError) == com::S_OK &&
           traceError == 0;
  };
  auto stopTrace = [&] {
    int stopped = -1;
    return proxy_->StopAxisBuffer(&stopped) == com::S_OK && stopped == 0;
  };
  WriteProgram("ABOVE.PRG", {"G0 X10 Y10 Z-5", "M30"});
  ASSERT_TRUE(RunToEnd("ABOVE.PRG")) << "ABOVE.PRG did not end";
  ASSERT_NEAR(Settled("Z").value_or(0.0), kStart, kWindow);
  ASSERT_TRUE(startTrace());
  const TraceStop traceStop{proxy_};
  std::vector<TraceSample> trace;
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  bool readable = true;
  std::vector<double> xDown;  // X wherever Z was seen below half the depth, X standing
  bool held = false;
  // Whether the trace from a sample on shows the cycle's feed begun: Z up at the approach
  // (only the cycle takes it above the G0's Z-5), then fed below it. A position only read below
  // the G0's end would come seconds late, or never, on a loaded bus; the trace holds every cycle.
  const auto feedBegun = [&](size_t from) {
    bool up = false;
    for (size_t i = from; i < trace.size(); ++i) {
      if (trace[i].position > kApproach - kWindow) up = true;
      if (up && trace[i].position < kApproach - 0.5) return true;
    }
    return false;
  };
  // One hole from the trace's first sample on: each poll reads X and Z, then drains the trace;
  // the HOLD goes once the trace shows the feed begun.
  auto drill = [&](bool hold) {
    const size_t from = trace.size();
    Drilled d;
    const bool done = PollUntil([&] {
      // X read before and after Z: a sample counts only where X stood between the reads.
      const std::optional<double> x0 = Position("X");
      const std::optional<double> z = Position("Z");
      const std::optional<double> x = Position("X");
      readable = readable && DrainTrace(trace);
      if (x0 && x && z && *z < (kApproach + kDepth) / 2 && std::fabs(*x - *x0) < kWindow) {
        xDown.push_back(*x);
      }
      if (hold && !held && readable && feedBegun(from)) {
        SubSystem(0, "HOLD");
        held = true;
      }
      d = DrilledFrom(trace, from, kApproach, kDepth);
      return !readable || d.back.has_value() || Completions(*sink) > 0;
    });
    EXPECT_TRUE(readable) << "Z's trace could not be read";
    EXPECT_TRUE(done && d.back.has_value())
        << "no hole drilled, Z at " << Position("Z").value_or(-1.0) << ", X at "
        << Position("X").value_or(-1.0);
    EXPECT_LT(d.lowest, kDepth + kWindow);
    EXPECT_NEAR(d.lowestSetPoint, kDepth, kWindow);
    if (from < trace.size()) {
      EXPECT_GT(trace[from].position, (kApproach + kDepth) / 2) << "the trace began with Z down";
    }
  };
  ASSERT_TRUE(Start("CYCLE.PRG", 0, sink, cookie));
  ASSERT_NO_FATAL_FAILURE(drill(true));
  EXPECT_TRUE(held) << "Z never fed into the first hole";
  // Held after the first hole: Z back at the approach and resting there, X at the hole.
  EXPECT_NEAR(Settled("Z").value_or(-1.0), kApproach, kWindow);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double xHeld = Position("X").value_or(-1.0);
  EXPECT_NEAR(xHeld, 10.0, kWindow) << "X left the first hole while held";
  EXPECT_EQ(Completions(*sink), 0u);
  ASSERT_TRUE(DrainTrace(trace));
  ASSERT_TRUE(stopTrace());
  ASSERT_TRUE(startTrace());
  SubSystem(0, "CYCLESTART");
  const size_t firstHoleSeen = xDown.size();
  ASSERT_NO_FATAL_FAILURE(drill(false));
  // A loaded bus can space two polls wider than the hole's feed: the trace still holds the
  // hole, and X, which nothing moves after it (before the held program's resume, after the
  // program's end), stands where it was drilled.
  const double xAfterSecond = Position("X").value_or(-1.0);
  EXPECT_NEAR(firstHoleSeen > 0 ? xDown.front() : xHeld, 10.0, kWindow) << "the first hole";
  EXPECT_NEAR(xDown.size() > firstHoleSeen ? xDown.back() : xAfterSecond, 20.0, kWindow)
      << "the second hole";
  for (size_t i = 1; i < xDown.size(); ++i) EXPECT_GE(xDown[i], xDown[i - 1]) << "X moved back";
  ASSERT_TRUE(PollUntil([&] { return Completions(*sink) > 0; }))
      << "CYCLE.PRG did not end after its second hole";
  EXPECT_NEAR(Settled("Z").value_or(-1.0), kApproach, kWindow);
  EXPECT_NEAR(Settled("X").value_or(-1.0), 20.0, kWindow);
  EXPECT_TRUE(PollUntil([&] { return CncPrograms().empty(); }));
  EXPECT_EQ(Completions(*sink), 1u);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  std::filesystem::remove(machine_ + "/CNC/CYCLE.PRG");
  std::filesystem::remove(machine_ + "/CNC/ABOVE.PRG");
}

// Canned cycles as a machinist writes them, one program each, Z traced in every cycle of the
// core (10 ms): a G81 after a G1, G2 or G3 block positions at the rapid speed and drills its
// hole; a G81 without X or Y drills where the tool stands; each plunge feeds at F at most (its
// set-point steps at most F's share of a cycle, 1 % over for the core's rounding), its
// set-point reaching the bottom. A cycle without F (the program has none either) or with its
// approach below its bottom is refused before Z moves, with its message, and a tapping K of 120
// ends the program with its message, Z never in the hole.
TEST_F(CncPathsOnTheBus, CannedCyclesDrillAtTheirFeedWhereverPositionedAndRefuseWhatWouldNot) {
  const struct Case {
    const char* what;
    std::vector<std::string> lines;
    double x;            // where the hole is, X
    double feed;         // the plunge's F; 0: no hole
    const char* logged;  // the refusal's message, or null
  } cases[] = {
      {"after G1", {"G1 X20 Y10 F1000", "G81 X30 Y10 J-2 Z-12 F300"}, 30.0, 300.0, nullptr},
      {"after G2", {"G2 X30 Y10 R10 F1000", "G81 X40 J-2 Z-12 F300"}, 40.0, 300.0, nullptr},
      {"after G3", {"G3 X30 Y10 R10 F1000", "G81 X20 J-2 Z-12 F600"}, 20.0, 600.0, nullptr},
      {"positioned by the block before",
       {"G1 X25 Y10 F1000", "G81 J-2 Z-12 F300"},
       25.0,
       300.0,
       nullptr},
      {"no F at all", {"G81 X10 Y10 J-2 Z-12"}, 10.0, 0.0, "Ciclo fisso senza avanzamento F"},
      {"J below Z",
       {"G81 X10 Y10 J-20 Z-12 F300"},
       10.0,
       0.0,
       "Ciclo fisso con quota J sotto il fondo del foro"},
      {"tapping K 120",
       {"S600 M3", "G84 X10 Y10 J-2 Z-12 F1 K120"},
       10.0,
       0.0,
       "Percentuale K errata"},
  };
  constexpr double kStart = -5.0, kApproach = -2.0, kDepth = -12.0, kCycleSeconds = 0.01;
  ASSERT_EQ(SetRunBit(1.0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = ErrorLog();
    std::vector<std::string> lines = {"G0 X10 Y10 Z-5"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.insert(lines.end(), {"G80", "M5", "M30"});
    WriteProgram("CYCLES.PRG", lines);
    ASSERT_TRUE(StartTrace("Z"));
    const TraceStop traceStop{proxy_};
    std::vector<TraceSample> trace;
    bool readable = true;
    ASSERT_TRUE(RunToEnd("CYCLES.PRG", [&] { readable = readable && DrainTrace(trace); }))
        << "the program did not end";
    ASSERT_TRUE(readable && DrainTrace(trace)) << "Z's trace could not be read";
    int stopped = -1;
    EXPECT_EQ(proxy_->StopAxisBuffer(&stopped), com::S_OK);
    double lowest = 0.0;
    // The largest set-point step down below the G0's Z-5 (which the rapid to it from the
    // last case's approach never passes) and above the bottom: the plunge's.
    double fastestDown = 0.0;
    for (size_t i = 0; i < trace.size(); ++i) {
      lowest = std::min(lowest, trace[i].setPoint);
      if (i == 0) continue;
      const double from = trace[i - 1].setPoint, to = trace[i].setPoint;
      if (to < from && from <= kStart - kWindow && to >= kDepth - 1e-6) {
        fastestDown = std::max(fastestDown, from - to);
      }
    }
    EXPECT_NEAR(Settled("X").value_or(-1.0), c.x, kWindow);
    if (c.logged != nullptr) {
      EXPECT_NE(ErrorLog().find(c.logged, log.size()), std::string::npos) << ErrorLog();
      EXPECT_GE(lowest, kStart - kWindow) << "Z went into the hole";
      continue;
    }
    EXPECT_EQ(ErrorLog(), log);
    EXPECT_NEAR(lowest, kDepth, kWindow) << "the hole's bottom";
    EXPECT_GT(fastestDown, 0.0) << "no plunge";
    EXPECT_LE(fastestDown / kCycleSeconds * 60.0, c.feed * 1.01 + 1e-6) << "the plunge's feed";
    EXPECT_NEAR(Settled("Z").value_or(-1.0), kApproach, kWindow) << "back at the approach";
  }
  EXPECT_EQ(SetRunBit(0.0), 0);
  std::filesystem::remove(machine_ + "/CNC/CYCLES.PRG");
}

// The lathe's geometric aids on the real core (X a diameter): from (Z-1, X10) the chamfer
// `G1 X40 EA135` runs at 135 degrees in Z-X to where it meets radius 20, (Z-11, X20); the
// next line is held for the one after it, shortened to Z-22 and followed by a rounding of
// radius 8 about (Z-22, X28) into `G1 X60`, which ends at radius 30 on Z-30. Every (ZT, XT)
// sample from the G0's end on keeps within kWindow of that path, the rounding
// included, with samples on the chamfer and on the line after it, so that the path turns where
// the two meet, at the chamfer's end: a loaded bus may space its reads past any one point. At
// F150 the chamfer, the line and the rounding each last four seconds or more, so that the
// bus's samples fall on each whatever their pace.
TEST_F(LatheOnTheBus, ALatheChamferByAngleAndARoundingRunThroughTheirPointsToTheEnd) {
  const std::string log = ErrorLog();
  const std::string program = machine_ + "/TORNIO/AIDS.PRG";
  std::ofstream(program, std::ios::binary)
      << "G0 X20 Z-1\r\nG1 X40 EA135 F150\r\nG1 Z-30 EB8\r\nG1 X60\r\nM30\r\n";
  ASSERT_NO_FATAL_FAILURE(AdviseTwoSinks());
  constexpr int kKey = 11;
  constexpr double kStartZ = -1.0, kStartX = 10.0;
  constexpr double kChamferZ = -11.0, kChamferX = 20.0;
  constexpr double kCentreZ = -22.0, kCentreX = 28.0, kRounding = 8.0;
  constexpr double kEndZ = kCentreZ - kRounding, kEndX = 30.0;
  const PlaneLine chamfer{kStartZ, kStartX, kChamferZ, kChamferX};
  const PlaneLine straight{kChamferZ, kChamferX, kCentreZ, kChamferX};
  const PlaneLine last{kEndZ, kCentreX, kEndZ, kEndX};
  enum Stretch { kOnChamfer, kOnStraight, kOnRounding, kOnLast };
  // The nearest stretch of the path to (z, x) and the distance to it; the rounding's quarter is
  // the one with Z and X below its centre.
  const auto nearestStretch = [&](double z, double x) {
    std::pair<double, Stretch> best{DistanceFromLine(chamfer, z, x), kOnChamfer};
    best = std::min(best, {DistanceFromLine(straight, z, x), kOnStraight});
    best = std::min(best, {DistanceFromLine(last, z, x), kOnLast});
    const double toRounding = z <= kCentreZ && x <= kCentreX
                                  ? std::abs(std::hypot(z - kCentreZ, x - kCentreX) - kRounding)
                                  : std::min(std::hypot(z - kCentreZ, x - kChamferX),
                                             std::hypot(z - kEndZ, x - kCentreX));
    return std::min(best, {toRounding, kOnRounding});
  };
  LineEntry atStart;  // the G0 has ended
  int onChamfer = 0, onStraight = 0;
  double pathWorst = 0.0;
  std::pair<double, double> pathWorstAt{};
  int arcSamples = 0;
  // One sample: ZT read before and after XT, the nearest of the points between counting.
  const auto sample = [&] {
    const std::optional<double> z0 = Position("ZT");
    const std::optional<double> x = Position("XT");
    const std::optional<double> z1 = Position("ZT");
    if (!z0 || !x || !z1) return;
    const double fromStart = std::hypot(*z0 - kStartZ, *x - kStartX);
    // Before the G0's end, or its overshoot.
    if (!atStart.Sample(chamfer, *z0, *x) || fromStart < kCornerSpared) return;
    std::pair<double, Stretch> nearest{1e300, kOnChamfer};
    double nearestZ = *z0;
    for (int i = 0; i <= 10; ++i) {
      const double z = *z0 + (*z1 - *z0) * i / 10.0;
      const std::pair<double, Stretch> d = nearestStretch(z, *x);
      if (d.first < nearest.first) {
        nearest = d;
        nearestZ = z;
      }
    }
    if (nearest.first > pathWorst) {
      pathWorst = nearest.first;
      pathWorstAt = {nearestZ, *x};
    }
    if (nearest.second == kOnChamfer) ++onChamfer;
    if (nearest.second == kOnStraight) ++onStraight;
    // Inside the rounding's quarter, away from the lines on either side of it.
    if (std::max(*z0, *z1) < kCentreZ - kWindow && *x < kCentreX - kWindow) ++arcSamples;
  };
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kLatheHeads, com::BSTR("C:\\TORNIO\\"),
                                         com::BSTR("AIDS.PRG"), com::BSTR(""), 0, 0, &none, kKey,
                                         &error, static_cast<int>(cookies_[1])),
            com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] {
    sample();
    return !CompletionEvents(*sinks_[1]).empty();
  })) << "AIDS.PRG did not end, ZT "
      << Position("ZT").value_or(-1.0) << " XT " << Position("XT").value_or(-1.0);
  EXPECT_TRUE(atStart.entered) << "the G0 never reached (Z-1, X10)";
  EXPECT_LE(pathWorst, kWindow) << "off the path at ZT " << pathWorstAt.first << " XT "
                                << pathWorstAt.second;
  EXPECT_GE(onChamfer, 1) << "the chamfer was not sampled";
  EXPECT_GE(onStraight, 1) << "the line from the chamfer's end (Z-11, X20) was not sampled";
  EXPECT_GE(arcSamples, 3) << "the rounding was not sampled (" << arcSamples << " samples)";
  EXPECT_NEAR(Settled("XT").value_or(-1.0), kEndX, kWindow) << "X60 is a diameter";
  EXPECT_NEAR(Settled("ZT").value_or(-1.0), kEndZ, kWindow);
  // Block notifications go to every sink, the completion to the start's sink alone.
  ASSERT_NO_FATAL_FAILURE(ExpectTheOneCompletionAtTheStartsSink(kLatheHeads, kKey, log));
  std::filesystem::remove(program);
}

// With the servo off a lathe start is refused with 4 and nothing runs; the servo comes on
// again for the rows after it.
TEST_F(LatheOnTheBus, ALatheStartWithTheServoOffIsRefusedWith4) {
  const std::string log = ErrorLog();
  ASSERT_EQ(proxy_->SystemCommand(1), com::S_OK);
  ASSERT_TRUE(PollUntil([&] {
    int status = 0;
    proxy_->GetSystemStatus(&status);
    return (status & kMachineRunningBit) == 0;
  })) << "the servo did not go off";
  com::VARIANT none;
  int error = -1;
  proxy_->ExecSubSystemProcess(kLatheHeads, com::BSTR("C:\\TORNIO\\"), com::BSTR("SHAFT.PRG"),
                               com::BSTR(""), 0, 0, &none, 0, &error, -1);
  EXPECT_EQ(error, kNotEnabled);
  EXPECT_TRUE(Programs(kLatheHeads).empty());
  ASSERT_TRUE(SwitchServoOn()) << "the servo did not come on again";
  // A servo on that reaches the core while it still takes the axes out of the servo level is
  // refused and logged, and the row asks again: those refusals are the row's own.
  const std::string after = ErrorLog();
  ASSERT_EQ(after.substr(0, log.size()), log);
  std::string added = after.substr(log.size());
  const std::string ownRefusal = "Comando globale rifiutato dal driver: codice -2, stato 1";
  for (size_t at = added.find(ownRefusal); at != std::string::npos; at = added.find(ownRefusal)) {
    const size_t start = added.rfind("/*\r\n", at);
    const size_t end = added.find("*/\r\n", at);
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << added;
    added.erase(start, end + 4 - start);
  }
  EXPECT_EQ(added, "");
}

// With FlagFreccia on (ValoreFreccia 0.01, set in the copy by run_server_bus_tests.sh) 200
// collinear lines merge on the real core: nothing moves X past the first line before the
// program's last line has been read (the queue goes out at the program's end), X and Y end at
// the last point with one completion, and isopath on the same copy prints every programmed
// line and exits 0.
TEST_F(CncPathsOnTheBus, TwoHundredCollinearLinesUnderTheLookAheadEndAtTheirLastPoint) {
  constexpr int kLines = 200;
  const std::string log = ErrorLog();
  ASSERT_EQ(SetRunBit(1.0), 0);
  // X stands at the first line's start before the run, so any X past 21 is the merged move
  // (a poll that had to catch X passing 20 depended on the machine's speed).
  WriteProgram("STRAIGHT.PRG", {"G0 X20 Y20 Z0", "M30"});
  ASSERT_TRUE(RunToEnd("STRAIGHT.PRG")) << "the G0 to X20 did not end";
  ASSERT_NEAR(Settled("X").value_or(-1.0), 20.0, kWindow) << "the G0 never reached X20";
  std::vector<std::string> lines = {"G0 X20 Y20 Z0"};
  for (int i = 1; i <= kLines; ++i) {
    lines.push_back("G1 X" + std::to_string(20.0 + 0.5 * i) + " Y" +
                    std::to_string(20.0 + 0.1 * i) + " F6000");
  }
  lines.push_back("M30");
  WriteProgram("STRAIGHT.PRG", lines);
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_TRUE(Start("STRAIGHT.PRG", 0, sink, cookie));
  double earliestCounter = 1e9;
  ASSERT_TRUE(PollUntil([&] {
    const std::optional<double> x = Position("X");
    if (x && *x > 21.0) {
      earliestCounter = std::min(earliestCounter, ProgramCounter("STRAIGHT.PRG").value_or(1e9));
    }
    return Completions(*sink) >= 1 && CncPrograms().empty();
  })) << "STRAIGHT.PRG did not end, X at "
      << Position("X").value_or(-1.0);
  EXPECT_GE(earliestCounter, kLines) << "a line went out before the run was read";
  EXPECT_NEAR(Settled("X").value_or(-1.0), 120.0, kWindow);
  EXPECT_NEAR(Settled("Y").value_or(-1.0), 40.0, kWindow);
  EXPECT_EQ(Completions(*sink), 1u);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);

  const bus_testing::Finished path = bus_testing::RunToEnd(
      {ISOPATH_PROGRAM, machine_, "STRAIGHT.PRG"}, bus_testing::EnvironmentWith({}), kHangGuard);
  EXPECT_EQ(path.exitCode, std::optional<int>(0)) << path.err;
  std::istringstream out(path.out);
  int printed = 0;
  std::string last;
  for (std::string line; std::getline(out, line);) {
    if (line.find(" G1 ") == std::string::npos) continue;
    ++printed;
    last = line;
  }
  EXPECT_EQ(printed, kLines) << path.out;
  EXPECT_NE(last.find("X120.000000 Y40.000000"), std::string::npos) << last;
  std::filesystem::remove(machine_ + "/CNC/STRAIGHT.PRG");
}

// A program whose file ends without M30 runs what the look-ahead still holds and reports its end
// once that motion has ended: two collinear lines merged into one, and a line and the corner
// after it.
TEST_F(CncPathsOnTheBus, AFileEndingWithoutM30RunsTheMovesTheLookAheadHolds) {
  struct Row {
    std::vector<std::string> lines;
    double x, y;
  };
  const Row rows[] = {
      {{"G0 X0 Y0 Z0", "G1 X60 F1200", "G1 X61"}, 61.0, 0.0},
      {{"G0 X0 Y0 Z0", "G1 X30 F3000", "G1 Y20"}, 30.0, 20.0},
  };
  const std::string log = ErrorLog();
  ASSERT_EQ(SetRunBit(1.0), 0);
  for (const Row& row : rows) {
    WriteProgram("NOEND.PRG", row.lines);
    ASSERT_TRUE(RunToEnd("NOEND.PRG")) << row.lines.back() << ": NOEND.PRG did not end";
    // Read at once, the axes stand at the end (within their settling): the end came after the
    // motion's end, not before it.
    EXPECT_NEAR(Position("X").value_or(-1.0), row.x, 1.0) << row.lines.back();
    EXPECT_NEAR(Position("Y").value_or(-1.0), row.y, 1.0) << row.lines.back();
    EXPECT_NEAR(Settled("X").value_or(-1.0), row.x, kWindow) << row.lines.back();
    EXPECT_NEAR(Settled("Y").value_or(-1.0), row.y, kWindow) << row.lines.back();
  }
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
  std::filesystem::remove(machine_ + "/CNC/NOEND.PRG");
}

// ---- element streams on CNC head 0 ----

constexpr double kFeedRate = 6405, kRoutStraight = 6406, kZUp = 6409, kEndProfile = 6450;
constexpr double kStreamEnd = 9999;
constexpr int kRingFull = 2;

// One notification of the stream as a sink heard it: its name and its three numbers.
struct StreamNotice {
  std::string name;
  int first = 0, second = 0, count = 0;
};
std::vector<StreamNotice> StreamNotices(const RecordingSink& sink) {
  std::vector<StreamNotice> out;
  for (const std::string& e : sink.Events()) {
    if (e.rfind("OnCompleteCommand(Element", 0) != 0) continue;
    std::istringstream fields(e.substr(std::string("OnCompleteCommand(").size()));
    StreamNotice n;
    std::string number;
    std::getline(fields, n.name, ',');
    std::getline(fields, number, ',');
    n.first = std::stoi(number);
    std::getline(fields, number, ',');
    n.second = std::stoi(number);
    std::getline(fields, number, ',');
    n.count = std::stoi(number);
    out.push_back(n);
  }
  return out;
}
// The ends of the stream whose end element is number end: "ElementISOCompleted" end, 1.
size_t StreamEnds(const RecordingSink& sink, int end) {
  size_t n = 0;
  for (const StreamNotice& notice : StreamNotices(sink)) {
    n += notice.name == "ElementISOCompleted" && notice.first == end && notice.second == 1;
  }
  return n;
}
com::tagELEMENTS StreamElement(double code, int number, std::initializer_list<double> values = {}) {
  com::tagELEMENTS e;
  e.dElements[0] = code;
  e.dElements[1] = number;
  int at = 2;
  for (double v : values) e.dElements[at++] = v;
  return e;
}
// An element that moves to (x, y): flag and value of X, then of Y.
com::tagELEMENTS StreamMove(double code, int number, double x, double y) {
  return StreamElement(code, number, {1, x, 1, y});
}

// Opens a stream on CNC head 0 (P = {0, 1, 1500, 0, 0}) in mode; 0 when refused.
unsigned int OpenStream(com::bus::BusVelomarchProxy& proxy, int mode) {
  com::VARIANT parameters = com::VARIANT::Array(com::SafeArray::FromDoubles({0, 1, 1500, 0, 0}));
  unsigned int handle = 0;
  int error = -1;
  if (proxy.ExecIsoProgram(&handle, 0, mode, 0, &parameters, com::BSTR(""), 0, &error, -1) !=
          com::S_OK ||
      error != 0) {
    return 0;
  }
  return handle;
}
int SendElement(com::bus::BusVelomarchProxy& proxy, unsigned int handle, com::tagELEMENTS element) {
  int error = -1;
  // A refusal answers S_FALSE with its error.
  const com::HRESULT result = proxy.SendIsoInstruction(handle, 0, 32, &element, 0, &error, -1);
  return result == com::S_OK || result == com::S_FALSE ? error : -1;
}
// The sink has heard the Test event (Evento "Prova") fired after the call.
bool HeardTest(const RecordingSink& sink) {
  for (const std::string& e : sink.Events()) {
    if (e.find("Prova") != std::string::npos) return true;
  }
  return false;
}

TEST_F(CncPathsOnTheBus, AStreamOfOneHundredAndTwentyEightElementsRunsInOrderToItsZUpPoint) {
  const std::string log = ErrorLog();
  ASSERT_EQ(SetRunBit(1.0), 0);
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  const std::optional<double> x0 = Position("X");
  ASSERT_TRUE(x0.has_value());
  // 125 steps of 1 mm along X at Y 20, away from where an earlier row left X.
  constexpr int kSteps = 125;
  const double dx = *x0 > kLongLineEnd / 2 ? -1.0 : 1.0;
  const double xEnd = *x0 + dx * kSteps;
  const unsigned int handle = OpenStream(*proxy_, 0x1);  // step mode: held at its first visit
  ASSERT_NE(handle, 0u);
  std::vector<com::tagELEMENTS> elements{StreamElement(kFeedRate, 1, {6000})};
  for (int k = 1; k <= kSteps; ++k) {
    elements.push_back(StreamMove(kRoutStraight, k + 1, *x0 + dx * k, 20.0));
  }
  elements.push_back(StreamMove(kEndProfile, kSteps + 2, xEnd, 20.0));
  elements.push_back(StreamMove(kZUp, kSteps + 3, xEnd, 30.0));
  ASSERT_EQ(elements.size(), 128u);
  for (const com::tagELEMENTS& e : elements) ASSERT_EQ(SendElement(*proxy_, handle, e), 0);
  constexpr int kEnd = 129;
  EXPECT_EQ(SendElement(*proxy_, handle, StreamElement(kStreamEnd, kEnd)), kRingFull);
  SubSystem(kCncHeads, "REMOVESTEPBYSTEP");
  ASSERT_TRUE(PollUntil([&] {
    return SendElement(*proxy_, handle, StreamElement(kStreamEnd, kEnd)) == 0;
  })) << "the head takes no element";
  ASSERT_TRUE(PollUntil([&] { return StreamEnds(*sink, kEnd) > 0; }))
      << "the stream does not end, X at " << Position("X").value_or(-1.0);
  EXPECT_NEAR(Settled("X").value_or(-1.0), xEnd, kWindow);
  EXPECT_NEAR(Settled("Y").value_or(-1.0), 30.0, kWindow);
  std::vector<int> taken;
  for (const StreamNotice& n : StreamNotices(*sink)) {
    if (n.name == "ElementISOGet" && n.second == 0) taken.push_back(n.first);
  }
  std::vector<int> inOrder(kEnd);
  for (int k = 0; k < kEnd; ++k) inOrder[static_cast<size_t>(k)] = k + 1;
  EXPECT_EQ(taken, inOrder);
  EXPECT_EQ(StreamEnds(*sink, kEnd), 1u);
  EXPECT_EQ(SendElement(*proxy_, handle, StreamElement(kRoutStraight, 130)), 1)
      << "the ended stream's handle";
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
}

TEST_F(CncPathsOnTheBus, AKillInTheMiddleOfAStreamsMovesStopsXAndYShortAndEndsTheStreamOnce) {
  const std::string log = ErrorLog();
  ASSERT_EQ(SetRunBit(1.0), 0);
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(proxy_->Advise(sink, &cookie), com::S_OK);
  const std::optional<double> x0 = Position("X");
  ASSERT_TRUE(x0.has_value());
  const double dx = *x0 > kLongLineEnd / 2 ? -40.0 : 40.0;
  const unsigned int handle = OpenStream(*proxy_, 0);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(SendElement(*proxy_, handle, StreamElement(kFeedRate, 1, {1500})), 0);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(SendElement(*proxy_, handle,
                          StreamMove(kRoutStraight, k + 1, *x0 + dx * k, 40.0 + 10.0 * k)),
              0);
  }
  ASSERT_EQ(SendElement(*proxy_, handle, StreamMove(kEndProfile, 5, *x0 + dx * 3, 70.0)), 0);
  ASSERT_EQ(SendElement(*proxy_, handle, StreamMove(kZUp, 6, *x0 + dx * 3, 80.0)), 0);
  constexpr int kEnd = 7;
  ASSERT_EQ(SendElement(*proxy_, handle, StreamElement(kStreamEnd, kEnd)), 0);
  ASSERT_TRUE(PollUntil([&] { return std::abs(Position("X").value_or(*x0) - *x0) > 10.0; }))
      << "the stream does not move X";
  int error = -1;
  ASSERT_EQ(proxy_->KillIsoProgram(handle, 0, &error, -1), com::S_OK);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(PollUntil([&] { return StreamEnds(*sink, kEnd) > 0; }))
      << "the killed stream never ends, X at " << Position("X").value_or(-1.0);
  // Stopped: X and Y read 200 ms apart agree (each axis ends its own ramp).
  std::optional<double> x, y;
  ASSERT_TRUE(PollUntil([&] {
    const std::optional<double> x1 = Position("X"), y1 = Position("Y");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    x = Position("X");
    y = Position("Y");
    return x1 && y1 && x && y && *x1 == *x && *y1 == *y;
  })) << "X and Y do not stop";
  EXPECT_GT(std::abs(*x0 + dx * 3 - *x), 1.0) << "X ran to the stream's end";
  EXPECT_LT(*y, 79.0) << "Y ran to the Z_UP point";
  // The channel is gone (its handle refused), so nothing more can end it.
  EXPECT_TRUE(PollUntil(
      [&] { return SendElement(*proxy_, handle, StreamElement(kRoutStraight, 8)) == 1; }));
  ASSERT_EQ(proxy_->Test(0), com::S_OK);
  ASSERT_TRUE(PollUntil([&] { return HeardTest(*sink); }));
  EXPECT_EQ(StreamEnds(*sink, kEnd), 1u);
  EXPECT_EQ(proxy_->Unadvise(cookie), com::S_OK);
  EXPECT_EQ(ErrorLog(), log);
  EXPECT_EQ(SetRunBit(0.0), 0);
}

}  // namespace
