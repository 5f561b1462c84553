/*
 * Turns keyboard events into completed key waits, axis positions, client events and digital input
 * bits. HandwheelHookProc takes one event at a time: when idle, a start code opens a frame and
 * another code goes on to KeyWaitHookProc. Inside a frame, Collect gathers hex digits in g_state,
 * and the matching end code lets Apply act on them. Install admits one hook at a time and clears
 * g_state, so the rapid sum and the handwheel reference last until the next installation, not just
 * for one frame.
 */
#include "server/process/keyboard_hooks.h"

#include <cstring>

#include "platform/win32/lock.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/io_points.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/event_message.h"
#include "server/records/general_parameters.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

enum class Frame : uint8_t { Idle = 0, Override = 1, Handwheel = 2, Button = 4 };

constexpr uint32_t kOverrideStart = 87;
constexpr uint32_t kOverrideEnd = 118;
constexpr uint32_t kHandwheelStart = 99;
constexpr uint32_t kHandwheelEnd = 100;
constexpr uint32_t kButtonStart = 97;
constexpr uint32_t kButtonEnd = 98;
constexpr uint8_t kOverrideEvents = 7;  // six digits and the terminator
constexpr uint8_t kWordEvents = 5;      // four digits and the terminator
constexpr uint8_t kFrameFailed = 0x08;

constexpr int32_t kKeyWaitCode = 10;
constexpr int16_t kAxisWriteCode = 14;
constexpr uint8_t kAllParameters = '*';
constexpr int16_t kPanelEventKind = 1;
constexpr int kButtons = 16;

// The index is the digit: 103 gives 0, 46 gives 1, 93 gives 15. None of the start or end codes
// above occurs here, so an end code that comes too early cannot pass as a digit.
constexpr uint32_t kDigitScanCodes[16] = {103, 46, 45, 32, 18, 5,  4, 92,
                                          104, 57, 47, 33, 20, 19, 6, 93};

// The frame being read and what outlives it. StartFrame zeroes only the values of the frame it
// opens; rapidPosition, handwheelReference and referenceTaken carry over from frame to frame.
struct HookState {
  Frame frame = Frame::Idle;
  // Events still due in the open frame, the end code included; at 1 the next event must be the end
  // code.
  uint8_t remaining = 0;
  uint8_t flags = 0;
  uint8_t feed = 0;
  // Kept as the raw byte; ApplyOverride reads it as signed, so 0xFF is one step back.
  uint8_t rapid = 0;
  uint8_t speed = 0;
  uint16_t handwheelValue = 0;
  uint16_t buttonMask = 0;
  int16_t rapidPosition = 0;
  uint16_t handwheelReference = 0;
  bool referenceTaken = false;
};

// Used without a lock, which holds only while the hook procedures and the installation stay on the
// main thread.
HookState g_state;
win32::KeyboardHookHandle g_hook = 0;
win32::KeyboardSource g_panel;

// Walks the table up to both the axis count and the table size, skips empty slots and takes the
// first match, so the table order decides between two axes wired alike. Null when there is none.
AxisDefinition* HandwheelAxis() {
  for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
    AxisDefinition* axis = AxisTable[i];
    if (axis != nullptr && axis->kindBoardTransducerPosition == 0 &&
        axis->physicalNumberTransducerPosition == 1) {
      return axis;
    }
  }
  return nullptr;
}

// The handwheel axis's new position, steps of its STEP, by driver command 14.
void SendHandwheelPosition(int16_t steps) {
  // Without a main device, or without a matching axis, the position is dropped silently; it is
  // neither queued nor tried again.
  if (!CurrentDriverLink().HasMainDevice()) return;
  const AxisDefinition* axis = HandwheelAxis();
  if (axis == nullptr) return;
  const size_t nameLength = strnlen(axis->name, sizeof axis->name);
  // A name that fills the 8-byte entry has no terminator there and would name another axis.
  if (nameLength == 0 || nameLength >= sizeof(AxisParameterRequest::Entry::name)) return;
  AxisParameterRequest request;
  request.header.code = kAxisWriteCode;
  request.header.id = -1;
  request.header.length = sizeof request;
  request.count = 1;
  request.parameter = kAllParameters;
  std::memcpy(request.entries[0].name, axis->name, nameLength);
  // A count becomes a position through the axis's own step: -2 counts on a step of 0.5 give -1.0.
  request.entries[0].value = static_cast<double>(steps) * axis->step;
  SendDriverCommand(&request.header);
}

// The first digital input of the panel's board with this channel, or null.
IoPointDefinition* PanelInput(int channel) {
  for (int i = 0; i < DigitalInputTop && i < kDigitalPointSlots; ++i) {
    IoPointDefinition* point = DigitalInputTable[i];
    if (point != nullptr && point->kindBoard == 0 && point->physicalNumber == channel &&
        point->pointKind == static_cast<int16_t>(IoPointKind::DigitalInput)) {
      return point;
    }
  }
  return nullptr;
}

// Bit 0 of the mask belongs to channel 1 and bit 15 to channel 16, so mask 0x0005 sets channels 1
// and 3 and clears the others that are defined. An undefined channel is left out of the batch, but
// without channel 1 the whole frame is ignored.
void ApplyButtons(uint16_t mask) {
  if (PanelInput(1) == nullptr) return;
  VosDrvPlcRecord batch;
  int slots[kPlcBatchMaxEntries] = {};
  for (int j = 1; j <= kButtons; ++j) {
    IoPointDefinition* point = PanelInput(j);
    if (point == nullptr) continue;
    const uint8_t bit = static_cast<uint8_t>((mask >> (j - 1)) & 1u);
    (void)StartIoEdgeTask(point, bit);
    // Point numbers count from 1 and slots from 0. Entry and slot share the index batch.count, so
    // both must be filled before it moves on.
    slots[batch.count] = point->number - 1;
    batch.entries[batch.count].point = point->number;
    batch.entries[batch.count].value = bit;
    ++batch.count;
  }
  if (batch.count > 0) (void)WriteInputBits(&batch, slots);
}

// Adds four counts per signed rapid step to the running sum: 0x02 adds 8, 0xFF takes 4 away. The
// sum is kept even when the setting keeps it from the axis, and the axis gets a command only if
// the sum moved. The three events are posted for each valid frame, changed or not.
void ApplyOverride() {
  const int16_t before = g_state.rapidPosition;
  g_state.rapidPosition =
      static_cast<int16_t>(g_state.rapidPosition + static_cast<int8_t>(g_state.rapid) * 4);
  if (Settings().ECSVolantinoSuRapido != 0 && g_state.rapidPosition != before) {
    SendHandwheelPosition(g_state.rapidPosition);
  }
  (void)PostEvento(kPanelEventKind, "KYB_MESSAGE_FEED", g_state.feed);
  (void)PostEvento(kPanelEventKind, "KYB_MESSAGE_RAPIDO", g_state.rapid);
  (void)PostEvento(kPanelEventKind, "KYB_MESSAGE_SPEED", g_state.speed);
}

// The first frame after an installation only fixes the zero point, so it sends position 0 whatever
// the panel shows. Later frames send the distance from there: reference 0x0010 and value 0x000E
// give -2.
void ApplyHandwheel() {
  if (!g_state.referenceTaken) {
    g_state.handwheelReference = g_state.handwheelValue;
    g_state.referenceTaken = true;
  }
  // Signed: a turn below the reference goes the other way, not most of a 16-bit turn ahead.
  SendHandwheelPosition(static_cast<int16_t>(g_state.handwheelValue - g_state.handwheelReference));
}

void Apply(Frame frame) {
  switch (frame) {
    case Frame::Override:
      ApplyOverride();
      break;
    case Frame::Handwheel:
      ApplyHandwheel();
      break;
    case Frame::Button:
      ApplyButtons(g_state.buttonMask);
      break;
    case Frame::Idle:
      break;
  }
}

// The end code that closes this kind of frame; 0 for Idle, which HandwheelHookProc does not ask
// for.
uint32_t Terminator(Frame frame) {
  switch (frame) {
    case Frame::Override:
      return kOverrideEnd;
    case Frame::Handwheel:
      return kHandwheelEnd;
    case Frame::Button:
      return kButtonEnd;
    case Frame::Idle:
      break;
  }
  return 0;
}

// Shifts one hex digit into the value of the open frame, high digit first: digits 1 and 10 give
// 0x1A. Two digits fill a byte and four a word exactly, so nothing overflows as long as StartFrame
// has zeroed the value.
void Collect(uint8_t digit) {
  switch (g_state.frame) {
    case Frame::Override: {
      // Must be worked out before the caller lowers remaining: 7 at the first digit gives 0, 2 at
      // the sixth gives 5.
      const int k = kOverrideEvents - g_state.remaining;  // 0-5: rapid, speed, feed
      uint8_t& byte = k < 2 ? g_state.rapid : (k < 4 ? g_state.speed : g_state.feed);
      byte = static_cast<uint8_t>(byte * 16 + digit);
      break;
    }
    case Frame::Handwheel:
      g_state.handwheelValue = static_cast<uint16_t>(g_state.handwheelValue * 16 + digit);
      break;
    case Frame::Button:
      g_state.buttonMask = static_cast<uint16_t>(g_state.buttonMask * 16 + digit);
      break;
    case Frame::Idle:
      break;
  }
}

// Opens a frame on a start code and clears the failure mark of an earlier one. For another code it
// returns false with the state untouched, so the caller can still offer the key to a waiting
// command.
bool StartFrame(uint32_t scan) {
  switch (scan) {
    case kOverrideStart:
      g_state.frame = Frame::Override;
      g_state.feed = g_state.rapid = g_state.speed = 0;
      g_state.remaining = kOverrideEvents;
      break;
    case kHandwheelStart:
      g_state.frame = Frame::Handwheel;
      g_state.handwheelValue = 0;
      g_state.remaining = kWordEvents;
      break;
    case kButtonStart:
      g_state.frame = Frame::Button;
      g_state.buttonMask = 0;
      g_state.remaining = kWordEvents;
      break;
    default:
      return false;
  }
  g_state.flags = static_cast<uint8_t>(g_state.flags & ~kFrameFailed);
  return true;
}

// The first code-10 command waiting for this key, completed; true when there was one.
bool CompleteKeyWait(uint32_t scan) {
  // Held over both the search and the completion, so that the command found cannot leave the list
  // in between.
  win32::Guard guard(ExecutiveLock());
  // List positions count from 1, and the null past the last entry ends the loop. One key event
  // completes one command at most; a second command waiting for the same key needs another event.
  for (int32_t position = 1;; ++position) {
    CommandRecord* command = CommandPool.ListGetAt(TransmitList, position);
    if (command == nullptr) return false;
    if (command->commandCode == kKeyWaitCode &&
        static_cast<uint32_t>(command->awaitedKey) == scan) {
      CompleteCommand(command);
      return true;
    }
  }
}

void ClearState() { g_state = HookState{}; }

// Refuses a second hook, because g_hook and g_state exist once. The state is cleared before the
// hook goes in, so its first event finds Idle. The panel reader also needs a configured device and
// a running main loop; without them the hook is still installed.
win32::KeyboardHookHandle Install(win32::KeyboardHookProc proc, bool grab) {
  if (g_hook != 0) return 0;
  ClearState();
  g_hook = win32::SetKeyboardHook(std::move(proc));
  const std::string device = win32::PanelKeyboardDevice();
  if (!device.empty()) {
    if (win32::MainLoop* loop = ServerMainLoop()) (void)g_panel.Open(device, grab, *loop);
  }
  return g_hook;
}

}  // namespace

// A linear search whose index is the digit. On failure the digit is still written, as 0, so the
// caller must go by the return value.
int MapHandwheelKey(uint32_t scanCode, uint8_t* digit) {
  for (uint8_t d = 0; d < 16; ++d) {
    if (kDigitScanCodes[d] == scanCode) {
      *digit = d;
      return 0;
    }
  }
  *digit = 0;
  return 1;
}

// Returns 1, event consumed, only when a command was waiting for this key; otherwise 0 lets it
// pass.
intptr_t KeyWaitHookProc(int code, uintptr_t /*kind*/, const win32::KeyboardEvent& event) {
  if (code != win32::kHcAction) return 0;
  return CompleteKeyWait(event.scanCode) ? 1 : 0;
}

// While a frame is open each event is consumed here, so a command waiting for a key does not see
// the panel's codes.
intptr_t HandwheelHookProc(int code, uintptr_t kind, const win32::KeyboardEvent& event) {
  if (code != win32::kHcAction) return 0;
  const uint32_t scan = event.scanCode;
  if (g_state.frame == Frame::Idle) {
    if (StartFrame(scan)) return 1;
    return KeyWaitHookProc(code, kind, event);
  }
  if ((g_state.flags & kFrameFailed) != 0) {
    if (--g_state.remaining == 0) g_state.frame = Frame::Idle;
    return 1;
  }
  if (g_state.remaining > 1) {
    uint8_t digit = 0;
    if (MapHandwheelKey(scan, &digit) != 0) {
      g_state.flags = static_cast<uint8_t>(g_state.flags | kFrameFailed);
      return 1;
    }
    Collect(digit);
    --g_state.remaining;
    return 1;
  }
  const Frame frame = g_state.frame;
  // The frame is closed before its end code is checked: a wrong one drops the collected values,
  // applies nothing and is not taken as a new start code.
  g_state.frame = Frame::Idle;
  g_state.remaining = 0;
  if (scan == Terminator(frame)) Apply(frame);
  return 1;
}

win32::KeyboardHookHandle InstallHandwheelHook() { return Install(&HandwheelHookProc, true); }
win32::KeyboardHookHandle InstallKeyWaitHook() { return Install(&KeyWaitHookProc, false); }

// The reader is closed even when no hook handle is held, since Install may have opened it without
// one. The handle is forgotten even if unhooking fails, which returns 0 but leaves Install usable
// again.
int RemoveKeyboardHook() {
  g_panel.Close();
  if (g_hook == 0) return 0;
  const bool removed = win32::UnhookKeyboardHook(g_hook);
  g_hook = 0;
  return removed ? 1 : 0;
}

int16_t HandwheelRapidPosition() { return g_state.rapidPosition; }
