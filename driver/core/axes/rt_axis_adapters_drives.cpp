// The adapters of the drive interfaces: the unit images of the Cavrel board (types 100, 101,
// 102), the drive word of its PLC image (103), the big-endian unit-image word (1100) and the
// field-bus drive process images (Sercos 200/201, MECHATROLINK-II 210, TEB 220, EtherCAT
// 300).
//
// The process-image types run the common read frame with hooks on their fields. The unit
// images have readings the frame does not extend (a float position, a 24-bit word) and so
// have reads of their own, in the same order: probe step or marker step, then the position.
// Types 103 and 1100 read a big-endian word and poll their marker in the read.
//
// An interface the binding found nothing for (a null block) reads nothing and writes
// nothing; its marker and probe steps still run their frames, so a capture that is
// abandoned or a probe that is not renewed still ends.
//
// Type 220 follows the drive until the drive takes over the position ("hand-over"): after
// hand-over limit B cycles of an increment at or below the threshold, or after hand-over
// limit A cycles in any case (the limits are the creation's 10-ms and 2-s cycle counts).
#include <cmath>
#include <cstdlib>

#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/frame/rt_wire.h"
#include "driver/core/points/rt_point_services.h"

namespace {

void Clear16(uint16_t& word, uint16_t bits) { word = static_cast<uint16_t>(word & ~bits); }

// Wrapping adds: a count is a 64-bit register, it wraps rather than being undefined.
int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t Sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

void EndRead(RtAxis& axis) { Clear16(axis.handshakeFlags, kRtHandshakeProbeRequest); }

bool MarkerRunning(const RtAxis& axis) {
  return (axis.handshakeFlags & kRtHandshakeMarkerArmed) != 0 &&
         (axis.handshakeFlags & kRtHandshakeMarkerDone) == 0;
}

// ---- image fields ----

uint32_t U32(const uint8_t* block, uint32_t offset) { return RtReadAt<uint32_t>(block, offset); }
int32_t I32(const uint8_t* block, uint32_t offset) { return RtReadAt<int32_t>(block, offset); }
uint16_t U16(const uint8_t* block, uint32_t offset) { return RtReadAt<uint16_t>(block, offset); }
float F32(const uint8_t* block, uint32_t offset) { return RtReadAt<float>(block, offset); }
void Put32(uint8_t* block, uint32_t offset, uint32_t value) { RtWriteAt(block, offset, value); }
void Put16(uint8_t* block, uint32_t offset, uint16_t value) { RtWriteAt(block, offset, value); }
void PutF32(uint8_t* block, uint32_t offset, float value) { RtWriteAt(block, offset, value); }

// A control or status word of 2 or 4 bytes, changed by read-modify-write.
uint32_t Word(const uint8_t* block, uint32_t offset, uint8_t width) {
  return width == 2 ? U16(block, offset) : U32(block, offset);
}
void PutWord(uint8_t* block, uint32_t offset, uint8_t width, uint32_t value) {
  if (width == 2) {
    Put16(block, offset, static_cast<uint16_t>(value));
  } else {
    Put32(block, offset, value);
  }
}
void SetBits(uint8_t* block, uint32_t offset, uint8_t width, uint32_t bits) {
  PutWord(block, offset, width, Word(block, offset, width) | bits);
}
void ClearBits(uint8_t* block, uint32_t offset, uint8_t width, uint32_t bits) {
  PutWord(block, offset, width, Word(block, offset, width) & ~bits);
}

uint16_t BigEndian16(const uint8_t* cell) { return static_cast<uint16_t>(cell[0] << 8 | cell[1]); }
void PutBigEndian16(uint8_t* cell, uint16_t value) {
  cell[0] = static_cast<uint8_t>(value >> 8);
  cell[1] = static_cast<uint8_t>(value);
}

// ---- an interface without hardware ----

// Runs only the frames of a capture or probe in progress, so that their waits end.
void ReadNothing(RtAxis& axis, const RtMarkerDevice* marker, const RtProbeDevice* probe) {
  if ((axis.handshakeFlags & kRtHandshakeProbeActivity) != 0) {
    if (probe != nullptr) RtCommonProbeStep(axis, *probe);
  } else if (MarkerRunning(axis) && marker != nullptr) {
    RtCommonMarkerStep(axis, *marker);
  }
  EndRead(axis);
}

// ---- field-bus drive process images (200, 201, 210, 220, 300) ----

// Where a process image keeps its words. Input 1 is the mark's latch input; status bit 0
// reports it, bit 1 input 2.
struct DriveImage {
  uint32_t control;
  uint32_t status;
  uint8_t width;          // bytes of the control and status words
  uint32_t input1Bit;     // control bit arming the mark and input 1
  uint32_t input2Bit;     // control bit arming input 2
  uint32_t latch1;        // mark and input 1
  uint32_t latch2;        // input 2
  bool latch16;           // latches read as their low 16 bits (16-bit counter)
  bool refuseLatched;     // arming an input that already reports a latch repeats next cycle
  uint32_t endOfReadBit;  // control bit every read clears; 0 none
};

constexpr DriveImage kSercos200{12, 36, 4, 1u << 0, 1u << 1, 28, 32, false, true, 1u << 2};
constexpr DriveImage kSercos201{12, 36, 4, 1u << 0, 1u << 1, 28, 32, true, true, 0};
constexpr DriveImage kMechatrolink210{0, 32, 4, 1u << 0, 1u << 1, 24, 28, false, true, 1u << 2};
constexpr DriveImage kTeb220{0, 32, 4, 1u << 0, 1u << 1, 24, 28, false, true, 1u << 5};
constexpr DriveImage kEthercat300{38, 14, 2, 1u << 1, 1u << 2, 16, 16, false, false, 1u << 3};

// Bytes of the block each type uses, up to the last byte the binding gives a meaning.
constexpr uint64_t kSercosBytes = 44;
constexpr uint64_t kMechatrolinkBytes = 38;
constexpr uint64_t kTebBytes = 42;
constexpr uint64_t kEthercatBytes = 48;

template <const DriveImage& L>
int64_t Latch(const uint8_t* block, uint32_t offset) {
  return L.latch16 ? int64_t{U16(block, offset)} : int64_t{I32(block, offset)};
}

template <const DriveImage& L>
bool ArmMarker(RtAxis& axis) {
  if (uint8_t* b = axis.feedback.block1) SetBits(b, L.control, L.width, L.input1Bit);
  return true;
}

template <const DriveImage& L>
bool MarkReported(RtAxis& axis) {
  const uint8_t* b = axis.feedback.block1;
  return b != nullptr && (Word(b, L.status, L.width) & 1u) != 0;
}

template <const DriveImage& L>
void DisarmMarker(RtAxis& axis) {
  if (uint8_t* b = axis.feedback.block1) {
    ClearBits(b, L.control, L.width, L.input1Bit);
    ClearBits(b, L.status, L.width, 1u);
  }
}

template <const DriveImage& L>
int64_t MarkLatch(RtAxis& axis) {
  return Latch<L>(axis.feedback.block1, L.latch1);
}

template <const DriveImage& L>
bool ArmProbe(RtAxis& axis, int input) {
  uint8_t* b = axis.feedback.block1;
  if (b == nullptr) return true;
  ClearBits(b, L.control, L.width, L.input1Bit | L.input2Bit);
  SetBits(b, L.control, L.width, input == 1 ? L.input1Bit : L.input2Bit);
  const uint32_t reported = input == 1 ? 1u : 2u;
  return !L.refuseLatched || (Word(b, L.status, L.width) & reported) == 0;
}

template <const DriveImage& L>
bool ProbeLatched(RtAxis& axis, int input) {
  const uint8_t* b = axis.feedback.block1;
  return b != nullptr && (Word(b, L.status, L.width) & (input == 1 ? 1u : 2u)) != 0;
}

template <const DriveImage& L>
void DisarmProbe(RtAxis& axis) {
  if (uint8_t* b = axis.feedback.block1) {
    ClearBits(b, L.control, L.width, L.input1Bit | L.input2Bit);
    ClearBits(b, L.status, L.width, 3u);
  }
}

template <const DriveImage& L>
int64_t ProbeLatch(RtAxis& axis) {
  return Latch<L>(axis.feedback.block1, RtProbeInput(axis) == 1 ? L.latch1 : L.latch2);
}

// The reference-mark check's latch: armed on input 1's bit, taken and disarmed once the
// image reports it.
template <const DriveImage& L>
bool ReferenceMark(RtAxis& axis, int64_t* raw) {
  uint8_t* b = axis.feedback.block1;
  if (b == nullptr) return false;
  SetBits(b, L.control, L.width, L.input1Bit);
  if ((Word(b, L.status, L.width) & 1u) == 0) return false;
  ClearBits(b, L.control, L.width, L.input1Bit);
  ClearBits(b, L.status, L.width, 1u);
  *raw = Latch<L>(b, L.latch1);
  return true;
}

template <const DriveImage& L>
void EndOfRead(RtAxis& axis) {
  if (uint8_t* b = axis.feedback.block1) ClearBits(b, L.control, L.width, L.endOfReadBit);
}

template <const DriveImage& L>
constexpr RtMarkerDevice kImageMarker{ArmMarker<L>, MarkReported<L>, nullptr, DisarmMarker<L>};
template <const DriveImage& L>
constexpr RtProbeDevice kImageProbe{ArmProbe<L>, ProbeLatched<L>, DisarmProbe<L>};

template <const DriveImage& L>
void ImageMarkerStep(RtAxis& axis) {
  RtCommonMarkerStep(axis, kImageMarker<L>);
}
template <const DriveImage& L>
int ImageProbeStep(RtAxis& axis) {
  return RtCommonProbeStep(axis, kImageProbe<L>);
}

// Counters. Types 200 and 300 extrapolate at every read; 210 and 220 when their control
// word asks, adding the drive's increment. The last raw reading is kept either way, so an
// extrapolation never works from a stale one.
int64_t Extrapolated(RtAxis& axis, int32_t raw) {
  return RtExtrapolateReading(*axis.position, raw, axis.position->extrapolationFactor);
}
int64_t Kept(RtAxis& axis, int32_t raw) {
  axis.position->simulatedCount = raw;
  return raw;
}

int64_t Counter200(RtAxis& axis) { return Extrapolated(axis, I32(axis.feedback.block1, 20)); }
int64_t Counter201(RtAxis& axis) { return U16(axis.feedback.block1, 20); }
int64_t Counter300(RtAxis& axis) { return Extrapolated(axis, I32(axis.feedback.block1, 0)); }

int64_t Counter210(RtAxis& axis) {
  const uint8_t* b = axis.feedback.block1;
  const int32_t raw = I32(b, 16);
  if ((U32(b, 0) & (1u << 2)) == 0) return Kept(axis, raw);
  return Add(Extrapolated(axis, raw), I32(b, 20));
}

// ---- type 220's hand-over ----

constexpr uint32_t kTebFollow = 1u << 4;
constexpr uint32_t kTebRestart = 1u << 3;
constexpr uint32_t kTebExtrapolate = 1u << 5;
constexpr uint32_t kTebHandedOver = 1u << 6;
constexpr uint32_t kTebDriveReady = 1u << 16;
constexpr uint32_t kTebHandOverCounter = 40;

uint16_t Inc16(uint16_t value) { return value == UINT16_MAX ? value : value + 1; }

// The increment (counts per cycle) at or below which the drive may take over: 0.05 user
// units divided by |scale|; a scale of 0 gives 0.
double HandOverThreshold(const RtCoreDescriptor& core, double scale) {
  const double magnitude = std::fabs(scale);
  if (magnitude == 0.0) return 0.0;
  return core.config->resolution.countsPerUnit * 0.05 / magnitude;
}

// One cycle of following: counts the quiet cycles and the cycles since following began,
// and hands over when either reaches its limit.
void StepHandOver(RtAxis& axis, uint8_t* b, uint32_t& control, int32_t increment) {
  RtCoreDescriptor* core = RtCoreRoot();
  RtAxisPosition& p = *axis.position;
  control &= ~kTebHandedOver;
  const bool restart = (control & kTebRestart) != 0;
  bool handOver = false;
  if (!restart && core != nullptr) {
    // The drive moves either way: the magnitude of the increment is what says it is quiet.
    const double quiet = std::fabs(static_cast<double>(increment));
    if (quiet > HandOverThreshold(*core, axis.scale)) {
      p.startUpCounter = 0;
    } else {
      p.startUpCounter = Inc16(p.startUpCounter);
      handOver = p.startUpCounter >= core->config->cycle.cyclesIn10ms;
    }
    if (!handOver) {
      const uint16_t cycles = Inc16(U16(b, kTebHandOverCounter));
      Put16(b, kTebHandOverCounter, cycles);
      handOver = cycles >= core->config->cycle.cyclesIn2s;
    }
  }
  if (handOver) {
    control = (control & ~kTebFollow) | kTebHandedOver | kTebDriveReady;
    Clear16(axis.handshakeFlags, kRtHandshakeHandOverPending);
    Put32(b, 12, static_cast<uint32_t>(I32(b, 12)) + static_cast<uint32_t>(increment));
  }
  if (handOver || restart) {
    control &= ~kTebRestart;
    Put16(b, kTebHandOverCounter, 0);
    p.startUpCounter = 0;
  }
}

// The reading of type 220. With step clear (the software preset's read) the reading is
// the same but the following state is left alone: the hand-over advances once a cycle.
int64_t TebReading(RtAxis& axis, bool step) {
  uint8_t* b = axis.feedback.block1;
  const int32_t raw = I32(b, 16);
  const int32_t increment = I32(b, 20);
  uint32_t control = U32(b, 0);
  int64_t r = raw;
  bool following = (control & kTebFollow) != 0;
  bool extrapolated = false;
  if (!following && (control & kTebDriveReady) == 0) {
    following = true;
    if (step) {
      control |= kTebFollow;
      Put16(b, kTebHandOverCounter, 0);
      axis.position->startUpCounter = 0;
    }
  } else if (!following && (control & kTebExtrapolate) != 0) {
    r = Add(Extrapolated(axis, raw), increment);
    extrapolated = true;
  }
  if (!extrapolated) Kept(axis, raw);
  if (!step) return r;
  if (following) {
    Put32(b, 4, 0);
    Put32(b, 12, static_cast<uint32_t>(static_cast<int32_t>(r)));
    if ((control & kTebDriveReady) != 0) StepHandOver(axis, b, control, increment);
  }
  Put32(b, 0, control);
  return r;
}

int64_t Counter220(RtAxis& axis) { return TebReading(axis, true); }
int64_t Counter220Preset(RtAxis& axis) { return TebReading(axis, false); }

// ---- read devices of the process images ----

constexpr RtReadDevice kRead200{RtExtensionRule::kDifference32,
                                true,
                                RtReferenceCheck::kDriveImage,
                                true,
                                true,
                                Counter200,
                                ReferenceMark<kSercos200>,
                                ImageProbeStep<kSercos200>,
                                ProbeLatch<kSercos200>,
                                ImageMarkerStep<kSercos200>,
                                MarkLatch<kSercos200>,
                                EndOfRead<kSercos200>,
                                nullptr};
constexpr RtReadDevice kRead201{RtExtensionRule::kDifference16,
                                true,
                                RtReferenceCheck::kNone,
                                true,
                                true,
                                Counter201,
                                nullptr,
                                ImageProbeStep<kSercos201>,
                                ProbeLatch<kSercos201>,
                                ImageMarkerStep<kSercos201>,
                                MarkLatch<kSercos201>,
                                nullptr,
                                nullptr};
constexpr RtReadDevice kRead210{RtExtensionRule::kDifference32,
                                true,
                                RtReferenceCheck::kDriveImage,
                                true,
                                true,
                                Counter210,
                                ReferenceMark<kMechatrolink210>,
                                ImageProbeStep<kMechatrolink210>,
                                ProbeLatch<kMechatrolink210>,
                                ImageMarkerStep<kMechatrolink210>,
                                MarkLatch<kMechatrolink210>,
                                EndOfRead<kMechatrolink210>,
                                nullptr};
// Type 220's mark becomes the new zero but is not recorded as a reference.
constexpr RtReadDevice kRead220{RtExtensionRule::kDifference32,
                                true,
                                RtReferenceCheck::kNone,
                                true,
                                false,
                                Counter220,
                                nullptr,
                                ImageProbeStep<kTeb220>,
                                ProbeLatch<kTeb220>,
                                ImageMarkerStep<kTeb220>,
                                MarkLatch<kTeb220>,
                                EndOfRead<kTeb220>,
                                nullptr};
constexpr RtReadDevice kRead220Preset{RtExtensionRule::kDifference32,
                                      true,
                                      RtReferenceCheck::kNone,
                                      true,
                                      false,
                                      Counter220Preset,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
constexpr RtReadDevice kRead300{RtExtensionRule::kDifference32,
                                true,
                                RtReferenceCheck::kDriveImage,
                                true,
                                true,
                                Counter300,
                                ReferenceMark<kEthercat300>,
                                ImageProbeStep<kEthercat300>,
                                ProbeLatch<kEthercat300>,
                                ImageMarkerStep<kEthercat300>,
                                MarkLatch<kEthercat300>,
                                EndOfRead<kEthercat300>,
                                nullptr};

template <const DriveImage& L, const RtReadDevice& D>
void ImageRead(RtAxis& axis) {
  if (axis.position == nullptr) return;
  if (axis.feedback.block1 == nullptr) {
    ReadNothing(axis, &kImageMarker<L>, &kImageProbe<L>);
    return;
  }
  RtCommonRead(axis, D);
}

void Read220Preset(RtAxis& axis) { RtCommonRead(axis, kRead220Preset); }

template <RtAdapterReadFn R>
void SoftwarePreset(RtAxis& axis) {
  if (axis.feedback.block1 == nullptr) return;  // nothing to agree with
  RtSoftwarePreset(axis, R);
}

template <uint8_t kKind, int kMaxChannel, uint64_t kBytes>
RtBoardCell DriveImageLookup(RtCoreDescriptor&, uint16_t, int board, int address, int channel) {
  const RtBoardCell cell = RtPointKindLookup(kKind, kMaxChannel, board, address, channel);
  if (!cell.Found() || cell.bytes < kBytes) return {};
  return cell;
}

// ---- unit images of the Cavrel board (100, 101, 102) ----
// P: the unit's status image, Q: its request image, 48 bytes each.

constexpr uint32_t kUnitStatusWord = 20;
constexpr uint32_t kUnitPosition = 24;         // float
constexpr uint32_t kUnitLatchedPosition = 36;  // float
constexpr uint32_t kUnitSecondStatus = 44;
constexpr uint32_t kUnitStateRequest = 1;  // byte
constexpr uint32_t kUnitControl = 20;
constexpr uint32_t kUnitProbeWord = 44;

constexpr uint32_t kControlHoming = 1u << 2;
constexpr uint32_t kControlBit13 = 1u << 13;
constexpr uint32_t kControlBit15 = 1u << 15;
constexpr uint32_t kHomingFirstStep = 1u << 5;  // second status word
constexpr uint32_t kHomingSecondStep = 1u << 10;
constexpr uint32_t kProbeArm = 1u << 1;
constexpr uint32_t kProbeDisarm = 1u << 2;
constexpr uint32_t kStatusProbeLatched = 1u << 11;

bool UnitBound(const RtAxis& axis) {
  return axis.feedback.block1 != nullptr && axis.feedback.block2 != nullptr;
}

bool DriveWritesHeld(const RtAxis& axis) { return (axis.stateFlags & kRtStateSpecialPhases) != 0; }

void RequestState(RtAxis& axis, uint8_t state) {
  if (!DriveWritesHeld(axis)) axis.feedback.block2[kUnitStateRequest] = state;
}

void FoundMark(RtAxis& axis) {
  axis.startFlags |= kRtStartMarkFound;
  if ((axis.startFlags & kRtStartWantMarkAfterZero) != 0) axis.startFlags |= kRtStartMarkAfterZero;
}

bool ArmUnitMarker(RtAxis& axis) {
  if (!UnitBound(axis)) return true;
  uint8_t* q = axis.feedback.block2;
  Put32(q, kUnitControl, (U32(q, kUnitControl) & ~kControlBit13) | kControlBit15 | kControlHoming);
  return true;
}

// The unit's homing in two steps: status bit 5 (the unit found the mark) while the homing
// request stands, then status bit 10 (it has zeroed). One step per call.
template <bool kStateRequests>
bool UnitMarkReported(RtAxis& axis) {
  if (!UnitBound(axis)) return false;
  const uint8_t* p = axis.feedback.block1;
  uint8_t* q = axis.feedback.block2;
  const uint32_t control = U32(q, kUnitControl);
  if ((control & kControlHoming) != 0) {
    if ((U32(p, kUnitSecondStatus) & kHomingFirstStep) != 0) {
      Put32(q, kUnitControl, control & ~(kControlHoming | kControlBit15));
      if (kStateRequests) {
        if (!DriveWritesHeld(axis)) {
          RequestState(axis, 7);
          axis.handshakeFlags |= kRtHandshakeDriveStateWritten;
        }
      } else {
        FoundMark(axis);
      }
    }
    return false;
  }
  return (U32(p, kUnitSecondStatus) & kHomingSecondStep) != 0;
}

template <bool kStateRequests>
void ZeroUnitAtMark(RtAxis& axis) {
  axis.position->count = 0;
  axis.position->deviceOffset = 0;
  if (kStateRequests) RequestState(axis, 6);
}

void DisarmUnitMarker(RtAxis& axis) {
  if (!UnitBound(axis)) return;
  uint8_t* q = axis.feedback.block2;
  Put32(q, kUnitControl, U32(q, kUnitControl) & ~(kControlHoming | kControlBit13 | kControlBit15));
}

bool ArmUnitProbe(RtAxis& axis, int) {
  if (UnitBound(axis)) {
    uint8_t* q = axis.feedback.block2;
    Put32(q, kUnitProbeWord, (U32(q, kUnitProbeWord) & ~kProbeDisarm) | kProbeArm);
  }
  return true;
}

bool UnitProbeLatched(RtAxis& axis, int) {
  return UnitBound(axis) && (U32(axis.feedback.block1, kUnitStatusWord) & kStatusProbeLatched) != 0;
}

void DisarmUnitProbe(RtAxis& axis) {
  if (!UnitBound(axis)) return;
  uint8_t* q = axis.feedback.block2;
  Put32(q, kUnitProbeWord, (U32(q, kUnitProbeWord) & ~kProbeArm) | kProbeDisarm);
}

constexpr RtMarkerDevice kMarker100{ArmUnitMarker, UnitMarkReported<true>, ZeroUnitAtMark<true>,
                                    DisarmUnitMarker};
constexpr RtMarkerDevice kMarker102{ArmUnitMarker, UnitMarkReported<false>, ZeroUnitAtMark<false>,
                                    DisarmUnitMarker};
constexpr RtProbeDevice kUnitProbe{ArmUnitProbe, UnitProbeLatched, DisarmUnitProbe};

// The latched float as a count. Type 100's float is in the unit's own length unit
// (1e11 counts of scale 1), type 102's is the count itself. No user-unit value.
void TakeUnitProbeLatch(RtAxis& axis, bool countLatch) {
  RtAxisPosition& p = *axis.position;
  const double latched = F32(axis.feedback.block1, kUnitLatchedPosition);
  const double magnitude = std::fabs(axis.scale);
  double counts = latched;
  if (!countLatch) counts = magnitude == 0.0 ? 0.0 : latched * 1000.0 * 100000000.0 / magnitude;
  p.latchedCount = Sub(RtRoundToInteger<int64_t>(counts), p.deviceOffset);
  axis.latchFlags |= kRtLatchProbeTaken;
}

template <bool kSixteenBit>
void UnitFloatRead(RtAxis& axis, const RtMarkerDevice& marker) {
  if (axis.position == nullptr) return;
  if (!UnitBound(axis)) {
    ReadNothing(axis, &marker, &kUnitProbe);
    return;
  }
  RtAxisPosition& p = *axis.position;
  const bool probeActivity = (axis.handshakeFlags & kRtHandshakeProbeActivity) != 0;
  if (probeActivity) {
    if (RtCommonProbeStep(axis, kUnitProbe) == 1) TakeUnitProbeLatch(axis, kSixteenBit);
  } else if (MarkerRunning(axis)) {
    RtCommonMarkerStep(axis, marker);
  }
  const int64_t reading = RtRoundFloatReading(F32(axis.feedback.block1, kUnitPosition));
  if (kSixteenBit) {
    const int64_t saved = Add(p.count, p.deviceOffset);
    p.count = Sub(RtExtendDifference16(saved, static_cast<uint16_t>(reading)), p.deviceOffset);
  } else {
    p.count = Sub(reading, p.deviceOffset);
  }
  if (!probeActivity) {
    uint8_t* q = axis.feedback.block2;
    Put32(q, kUnitProbeWord, U32(q, kUnitProbeWord) & ~(kProbeArm | kProbeDisarm));
  }
  EndRead(axis);
}

void Read100(RtAxis& axis) { UnitFloatRead<false>(axis, kMarker100); }
void Read102(RtAxis& axis) { UnitFloatRead<true>(axis, kMarker102); }
void Marker100(RtAxis& axis) { RtCommonMarkerStep(axis, kMarker100); }
void Marker102(RtAxis& axis) { RtCommonMarkerStep(axis, kMarker102); }
int UnitProbeStep(RtAxis& axis) { return RtCommonProbeStep(axis, kUnitProbe); }

// Type 101: a 24-bit position at 20 of P, its latch (mark and probe) at 44. The unit is
// commanded through the float at 16 of Q with state request 8 and answers in the float at
// 16 of P: bit 5 mark or input 1 latched, bit 0 input 2 latched.
constexpr uint32_t k101Position = 20;
constexpr uint32_t k101Latch = 44;
constexpr uint32_t k101Command = 16;
constexpr uint32_t k101DeviceStatus = 16;

void Command101(RtAxis& axis, float command) {
  if (!UnitBound(axis)) return;
  PutF32(axis.feedback.block2, k101Command, command);
  axis.feedback.block2[kUnitStateRequest] = 8;
}

uint32_t DeviceStatus101(const RtAxis& axis) {
  return static_cast<uint32_t>(
      RtRoundToInteger<int32_t>(F32(axis.feedback.block1, k101DeviceStatus)));
}

bool Arm101Marker(RtAxis& axis) {
  Command101(axis, 40960.0f);
  return true;
}
bool Mark101Reported(RtAxis& axis) {
  return UnitBound(axis) && (DeviceStatus101(axis) & (1u << 5)) != 0;
}
void Disarm101(RtAxis& axis) { Command101(axis, 0.0f); }
bool Arm101Probe(RtAxis& axis, int input) {
  Command101(axis, input == 1 ? 40960.0f : 49408.0f);
  return true;
}
bool Probe101Latched(RtAxis& axis, int input) {
  return UnitBound(axis) && (DeviceStatus101(axis) & (input == 1 ? 1u << 5 : 1u << 0)) != 0;
}

constexpr RtMarkerDevice kMarker101{Arm101Marker, Mark101Reported, nullptr, Disarm101};
constexpr RtProbeDevice kProbe101{Arm101Probe, Probe101Latched, Disarm101};

int64_t Word101(const RtAxis& axis, uint32_t offset) {
  return RtSignExtend24(U32(axis.feedback.block1, offset));
}

void Read101(RtAxis& axis) {
  if (axis.position == nullptr) return;
  if (!UnitBound(axis)) {
    ReadNothing(axis, &kMarker101, &kProbe101);
    return;
  }
  RtAxisPosition& p = *axis.position;
  if ((axis.handshakeFlags & kRtHandshakeProbeActivity) != 0) {
    if (RtCommonProbeStep(axis, kProbe101) == 1) {
      p.count = Sub(Word101(axis, k101Latch), p.deviceOffset);
      RtTakeProbeLatch(axis);
    }
  } else if (MarkerRunning(axis)) {
    const bool seenBefore = (axis.handshakeFlags & kRtHandshakeMarkerSeen) != 0;
    RtCommonMarkerStep(axis, kMarker101);
    if (!seenBefore && (axis.handshakeFlags & kRtHandshakeMarkerSeen) != 0) {
      // The mark becomes the new zero.
      p.deviceOffset = Word101(axis, k101Latch);
      RtRecordReferenceMark(axis, p.deviceOffset);
    }
  }
  p.count = Sub(Word101(axis, k101Position), p.deviceOffset);
  EndRead(axis);
}

void Marker101(RtAxis& axis) { RtCommonMarkerStep(axis, kMarker101); }
int Probe101Step(RtAxis& axis) { return RtCommonProbeStep(axis, kProbe101); }

// ---- type 103: the drive word of the PLC image ----
// P: the drive's big-endian position word; Q: its big-endian control word. The drive's
// status word lies at P - 4 x feedback channel. n = 4 x feedback channel + command channel
// - 2 (modulo 256); the marker handshake uses bits n and n + 1.

int DriveWordBit(const RtAxis& axis) {
  return (4 * axis.feedback.channel + axis.command.channel - 2) & 0xFF;
}

bool DriveWordBound(const RtAxis& axis) {
  return axis.feedback.block1 != nullptr && axis.feedback.block2 != nullptr &&
         DriveWordBit(axis) + 1 <= 15;
}

void SetWordBit(uint8_t* cell, int bit, bool on) {
  const uint16_t mask = static_cast<uint16_t>(1u << bit);
  const uint16_t word = BigEndian16(cell);
  PutBigEndian16(cell, static_cast<uint16_t>(on ? word | mask : word & ~mask));
}

bool Arm103(RtAxis& axis) {
  Clear16(axis.startFlags, kRtStartDriveLeftBit);
  if (DriveWordBound(axis)) SetWordBit(axis.feedback.block2, DriveWordBit(axis), false);
  return true;
}

bool Mark103Reported(RtAxis& axis) {
  if (!DriveWordBound(axis)) return false;
  const int n = DriveWordBit(axis);
  uint8_t* q = axis.feedback.block2;
  const uint8_t* status = axis.feedback.block1 - 4 * axis.feedback.channel;
  const bool driveBit = (BigEndian16(status) & (1u << n)) != 0;
  if (!driveBit) {
    axis.startFlags |= kRtStartDriveLeftBit;
    if ((BigEndian16(q) & (1u << (n + 1))) != 0) {
      SetWordBit(q, n + 1, false);
      return true;
    }
  } else if ((axis.startFlags & kRtStartDriveLeftBit) != 0) {
    SetWordBit(q, n + 1, true);
  }
  return false;
}

void Disarm103(RtAxis& axis) { Clear16(axis.startFlags, kRtStartDriveLeftBit); }

constexpr RtMarkerDevice kMarker103{Arm103, Mark103Reported, nullptr, Disarm103};

void Marker103(RtAxis& axis) { RtCommonMarkerStep(axis, kMarker103); }

void Read103(RtAxis& axis) {
  if (axis.position == nullptr) return;
  if (MarkerRunning(axis)) RtCommonMarkerStep(axis, kMarker103);
  if (axis.feedback.block1 != nullptr) {
    RtAxisPosition& p = *axis.position;
    const int64_t saved = Add(p.count, p.deviceOffset);
    p.count = Sub(RtExtendHighByte16(saved, BigEndian16(axis.feedback.block1)), p.deviceOffset);
  }
  EndRead(axis);
}

void Preset103(RtAxis& axis) { SoftwarePreset<Read103>(axis); }

// ---- type 1100: a big-endian word of the unit image ----
// The word is the cell the axis definition found; the mark is the marker switch.

void Read1100(RtAxis& axis);

void Preset1100(RtAxis& axis) {
  if (axis.feedbackCell == nullptr) return;
  RtSoftwarePreset(axis, Read1100);
}

// An unbound switch answers -1, which counts as active.
bool MarkerSwitchActive(RtAxis& axis) {
  const RtSwitch s = axis.markerSwitch;
  return RtTestBit(s.logic, s.bit, s.point) != 0;
}

void Zero1100AtMark(RtAxis& axis) {
  axis.position->count = 0;
  Preset1100(axis);
}

constexpr RtMarkerDevice kMarker1100{nullptr, MarkerSwitchActive, Zero1100AtMark, nullptr};

void Marker1100(RtAxis& axis) { RtCommonMarkerStep(axis, kMarker1100); }

void Read1100(RtAxis& axis) {
  if (axis.position == nullptr) return;
  if (MarkerRunning(axis)) RtCommonMarkerStep(axis, kMarker1100);
  if (axis.feedbackCell != nullptr) {
    RtAxisPosition& p = *axis.position;
    const int64_t saved = Add(p.count, p.deviceOffset);
    p.count = Sub(RtExtendHighByte16(saved, BigEndian16(axis.feedbackCell)), p.deviceOffset);
  }
  EndRead(axis);
}

// ---- the table ----

// Unit images are bound by the binding itself: no lookup.
template <RtAdapterReadFn R>
void UnitPreset(RtAxis& axis) {
  if (!UnitBound(axis)) return;
  RtSoftwarePreset(axis, R);
}

constexpr RtAxisAdapter kDriveAdapters[] = {
    {100, nullptr, Read100, UnitPreset<Read100>, Marker100, UnitProbeStep},
    {101, nullptr, Read101, UnitPreset<Read101>, Marker101, Probe101Step},
    {102, nullptr, Read102, UnitPreset<Read102>, Marker102, UnitProbeStep},
    {103, nullptr, Read103, Preset103, Marker103, nullptr},
    {200, DriveImageLookup<0x11, 6, kSercosBytes>, ImageRead<kSercos200, kRead200>,
     SoftwarePreset<ImageRead<kSercos200, kRead200>>, ImageMarkerStep<kSercos200>,
     ImageProbeStep<kSercos200>},
    {201, DriveImageLookup<0x11, 6, kSercosBytes>, ImageRead<kSercos201, kRead201>,
     SoftwarePreset<ImageRead<kSercos201, kRead201>>, ImageMarkerStep<kSercos201>,
     ImageProbeStep<kSercos201>},
    {210, DriveImageLookup<0x13, 15, kMechatrolinkBytes>, ImageRead<kMechatrolink210, kRead210>,
     SoftwarePreset<ImageRead<kMechatrolink210, kRead210>>, ImageMarkerStep<kMechatrolink210>,
     ImageProbeStep<kMechatrolink210>},
    {220, DriveImageLookup<0x12, 16, kTebBytes>, ImageRead<kTeb220, kRead220>,
     SoftwarePreset<Read220Preset>, ImageMarkerStep<kTeb220>, ImageProbeStep<kTeb220>},
    {300, DriveImageLookup<0x1E, 6, kEthercatBytes>, ImageRead<kEthercat300, kRead300>,
     SoftwarePreset<ImageRead<kEthercat300, kRead300>>, ImageMarkerStep<kEthercat300>,
     ImageProbeStep<kEthercat300>},
    {1100, nullptr, Read1100, Preset1100, Marker1100, nullptr},
};

}  // namespace

const RtAxisAdapter* RtDriveAdapterFor(uint16_t type) {
  for (const RtAxisAdapter& adapter : kDriveAdapters) {
    if (adapter.type == type) return &adapter;
  }
  return nullptr;
}
