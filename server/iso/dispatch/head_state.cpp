/*
 * Puts a head's modal state back to the defaults its channel kind starts from, and reads that
 * state out as an array of doubles. The three SetModalDefaults functions first apply the shared
 * defaults, then clear the sets of their own kind, and apply the AvviamentoInG1 setting last,
 * because the shared step zeroes the motion fields it writes. All of it lives in the HeadArea
 * found by head number; a head without an area is left alone by the setters and reads as all
 * zeros.
 */
#include "server/iso/heads/head_state.h"

#include <algorithm>

#include "platform/win32/clock.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/iso/cnc/cnc_block_preparation.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/drill/drill_block_preparation.h"

namespace {

constexpr int16_t kCncSlotMap[kHeadAreaAxes] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
// Differs from kCncSlotMap in the first three entries, which hold 3, 1, 2 instead of 1, 2, 3.
constexpr int16_t kLatheSlotMap[kHeadAreaAxes] = {3, 1, 2, 4, 5, 6, 7, 8, 9};
constexpr int16_t kDefaultMGroups[kHeadMGroups] = {6, 5, 0, 9, 0, 0, 0, 10};
constexpr int16_t kDefaultGGroups[kHeadGGroups] = {71, 17, 80, 40, 90, 50, 0, 0, 75, 79};

// Steps common to the three kinds; the kind's own sets are cleared by the caller.
void ApplyCommonDefaults(HeadArea& a, const int16_t (&slotMap)[kHeadAreaAxes]) {
  a.inchMode = a.configuredUnit;
  a.unitWordCopy = a.unitWord;
  std::fill(std::begin(a.mirror), std::end(a.mirror), int16_t{0});
  a.executorWord = 0;
  a.executorWordDefault = 0;
  a.feedOverride = 1.0;
  a.secondFactor = 0.0;
  std::fill(std::begin(a.executorDoubles), std::end(a.executorDoubles), 0.0);
  std::copy(std::begin(slotMap), std::end(slotMap), a.axisIndexMap);
  a.executorWord16 = 0;
  a.executorWord32 = 0;
  std::fill(std::begin(a.defaultsWords), std::end(a.defaultsWords), int16_t{0});
  std::copy(std::begin(kDefaultMGroups), std::end(kDefaultMGroups), a.mGroups);
  a.modalFeedMotion = 0;
  a.activeMotionCode = 0;
  std::copy(std::begin(kDefaultGGroups), std::end(kDefaultGGroups), a.gGroups);
}

template <typename T, size_t N>
void Zero(T (&values)[N]) {
  std::fill(std::begin(values), std::end(values), T{});
}
template <typename T, size_t N, size_t M>
void Zero(T (&values)[N][M]) {
  for (auto& row : values) Zero(row);
}

// AvviamentoInG1 of the kind: the head reports G1, and (but on the lathe) also builds its
// first block without a motion code as a line.
void StartInG1(HeadArea& a, const ChannelSettings& kind, bool buildsLines) {
  if (kind.AvviamentoInG1 == 0) return;
  a.activeMotionCode = 1;
  if (buildsLines) a.modalFeedMotion = 1;
}

double PlaneNumber(int16_t plane) {
  switch (plane) {
    case 17:
      return 1.0;
    case 18:
      return 2.0;
    case 19:
      return 3.0;
    default:
      return 0.0;
  }
}

// Seconds since the program start: to its end, or to now while it runs (the tick wraps).
double RunTimeSeconds(const HeadArea& a) {
  if (a.programStartTick == 0) return 0.0;
  // A zero end tick stands for a program still running, so the present tick is used instead.
  const uint32_t end = a.programEndTick != 0 ? a.programEndTick : win32::CurrentClock().TickCount();
  // Unsigned subtraction gives the right span across one wrap: a start of 0xFFFFFF00 and an end of
  // 0x00000100 differ by 0x200, which is 512 ticks or 0.512 s.
  return static_cast<double>(static_cast<uint32_t>(end - a.programStartTick)) * 0.001;
}

}  // namespace

void SetModalDefaultsCnc(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  ApplyCommonDefaults(*a, kCncSlotMap);
  Zero(a->cncDefaultsSets);
  Zero(a->executorDoubles9);
  ResetPreparationCnc(head);
  // The G52/G92 shift ends with the program, as the preparation's presets do.
  if (CncMotionWords* words = GetCncMotionWords(head)) Zero(words->originShift);
  StartInG1(*a, CncChannelSettings(), true);
}

void SetModalDefaultsForatrice(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  ApplyCommonDefaults(*a, kCncSlotMap);
  Zero(a->drillDefaultsSets);
  Zero(a->drillDefaultsWords);
  Zero(a->drillDefaultsDoubles);
  ResetPreparationForatrice(head);
  StartInG1(*a, DrillChannelSettings(), true);
}

void SetModalDefaultsTornio(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  ApplyCommonDefaults(*a, kLatheSlotMap);
  // Has to follow ApplyCommonDefaults, which has just copied the shared G groups over the plane
  // entry.
  a->gGroups[kGGroupPlane] = 18;
  Zero(a->latheDefaultsSets);
  // With false, modalFeedMotion keeps the 0 of the common defaults, and only the reported motion
  // code becomes 1.
  StartInG1(*a, LatheChannelSettings(), false);
}

void SetHeadStateEnded(int16_t head) {
  if (HeadArea* a = GetHeadArea(head)) a->mGroups[kMGroupEndState] = kEndStateEnded;
}

void GetHeadParametersCnc(int16_t head, double (&out)[kHeadStatusElements]) {
  // Cleared before the area is looked up, so a missing head and the elements not assigned below
  // both read as 0.
  std::fill(std::begin(out), std::end(out), 0.0);
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  out[0] = a->runState[0];
  out[1] = RunTimeSeconds(*a);
  out[2] = a->configuredUnit;
  out[3] = a->inchMode;
  out[4] = a->feed;
  out[5] = a->speed2;
  out[6] = PlaneNumber(a->gGroups[kGGroupPlane]);
  out[7] = a->toolInSpindle;
  out[8] = a->activeCorrector;
  out[9] = a->activeOrigin;
  // The group constant is itself the offset into the array, so renumbering the kMGroup constants
  // would move the elements a reader gets; the G groups below depend on theirs in the same way.
  for (int g = kMGroupToolChange; g <= kMGroupEndState; ++g) out[11 + g] = a->mGroups[g];
  out[21] = a->mGroups[kMGroupEighth];
  out[22] = a->activeMotionCode;
  for (int g = kGGroupUnits; g <= kGGroupMotionState; ++g) out[23 + g] = a->gGroups[g];
  out[30] = a->gGroups[kGGroup78];
  out[31] = a->gGroups[kGGroup75];
}

void GetHeadParametersCopy(int16_t head, double (&out)[kHeadStatusElements]) {
  GetHeadParametersCnc(head, out);
}
