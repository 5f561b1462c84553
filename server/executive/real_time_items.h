#pragma once
// The watched real-time items that clients display (steps 5 and 6 of the real-time tick):
// six general items (RealTimeItems, worker_threads.h: a global variable or a value of a
// named axis) and six PLC items (an operand of the PLC memory). Each tick refreshes the
// value of each item, formats it only when it changed, and builds the display text (prefix
// + value text, at most 12 characters) and colour that GetSubSystemRegistry reads under
// RealTimeDisplayLock.
//
// Whoever changes an item's set-up sets its changed flag; the tick then writes the item's
// keys to vosbl.ini (DatiRealTime, DatiRealTimePLC: "iTipoCosa1" ...) as one atomic update
// of its section. A write that fails keeps the old file and the flag, so the next tick
// tries again. An item whose kind shows no value (text items, kinds off) has its flag
// cleared by a successful write, so it is written once, not on every tick.
#include <array>
#include <cstdint>

#include "platform/win32/lock.h"

constexpr int kRealTimePlcItemCount = 6;
constexpr int kDisplayTextChars = 12;  // of the 64-character display slot

// What the display keeps of a general item (by index beside RealTimeItems).
struct RealTimeItemDisplay {
  int16_t changed = 0;        // 1: the set-up changed; write the keys, format the value
  char displayText[64] = {};  // prefix + value text, at most 12 characters
  int32_t colour = 0;         // RGB
};
extern std::array<RealTimeItemDisplay, 6> RealTimeDisplays;

// Kinds of the general items.
enum class RealTimeItemKind : int16_t {
  NotShown = 0,
  Shown = 1,  // after the first tick of a kind-0 item: "Val: " and its number
  GlobalVariable = 2,
  AxisValue1 = 3,    // axis parameter 1
  AxisPosition = 4,  // axis parameter 2
  AxisValue14 = 5,   // axis parameter 14
};

// PLC memory areas the PLC items name in their kind (the others read an unsigned value).
constexpr int16_t kPlcTextArea = 0;
constexpr int16_t kPlcRealArea = 13;  // a 32-bit real
constexpr int16_t kPlcTextArea14 = 14;

struct RealTimePlcItem {
  int16_t kind = 0;    // PLC memory area
  int32_t number = 0;  // the operand's address in the area
  int16_t width = 0;   // width of the operand
  int16_t bitNumber = 0;
  double lastValue = 0.0;
  char name[32] = {};
  char lastText[32] = {};  // value text
  char label[32] = {};     // prefix text
  int16_t changed = 0;
  char displayText[64] = {};
  int32_t colour = 0;
};
extern std::array<RealTimePlcItem, kRealTimePlcItemCount> RealTimePlcItems;

// Guards the display texts and colours (and the language's PLC text slots).
win32::CriticalSection& RealTimeDisplayLock();

// Step 5 and step 6 of the tick.
void RefreshWatchedItems();
void RefreshPlcItems();

// Displays and PLC items back to their start (tests, the worker start).
void ResetRealTimeDisplays();
