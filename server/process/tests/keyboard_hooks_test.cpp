// The keyboard hook: key waits, and the override panel's frames turned into axis commands,
// client events and forced inputs.
#include "server/process/keyboard_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/lock.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/element_tables_environment.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/recording_event_firing.h"

namespace {

using server_testing::Crlf;

// An open driver device that keeps the axis writes and the PLC batches.
class PanelLink final : public DriverLink {
 public:
  PanelLink() { SetCurrentDriverLink(this); }
  ~PanelLink() override { SetCurrentDriverLink(nullptr); }
  // The record's fields, copied out of the packed layout.
  struct Write {
    int16_t code, id, count;
    uint16_t length;
    uint8_t parameter;
    std::string name;
    double value;
  };
  void SendDriverCommand(VosDrvCommandRecord* record) override {
    AxisParameterRequest r;
    std::memcpy(static_cast<void*>(&r), record, std::min<size_t>(record->length, sizeof r));
    writes.push_back(Write{r.header.code, r.header.id, r.count, r.header.length, r.parameter,
                           std::string(r.entries[0].name, strnlen(r.entries[0].name, 8)),
                           r.entries[0].value});
  }
  void SendServiceCommand(VosDrvServiceRecord*) override {}
  int16_t SendPlcRequest(VosDrvPlcRecord* record) override {
    batches.push_back(*record);
    return 0;
  }
  bool HasMainDevice() const override { return open; }

  bool open = true;
  std::vector<Write> writes;
  std::vector<VosDrvPlcRecord> batches;
};

// Scan codes of the digits 0-F and of the frames' start and end.
constexpr uint32_t kDigit[16] = {103, 46, 45, 32, 18, 5, 4, 92, 104, 57, 47, 33, 20, 19, 6, 93};
constexpr uint32_t kLetterA = 30;  // no digit
constexpr double kStep = 0.001;

class KeyboardHookTest : public server_testing::ElementTablesTest {
 protected:
  KeyboardHookTest() {
    std::vector<std::string> lines = {"PHYSICAL_AXIS_NAME(\"Z\")",
                                      "{",
                                      "KIND_BOARD_TRANSDUCERPOSITION=0",
                                      "PHYSICAL_NUMBER_TRANSDUCERPOSITION=2",
                                      "}",
                                      "PHYSICAL_AXIS_NAME(\"HW\")",
                                      "{",
                                      "KIND_BOARD_TRANSDUCERPOSITION=0",
                                      "PHYSICAL_NUMBER_TRANSDUCERPOSITION=1",
                                      "STEP=0.001",
                                      "}"};
    for (int j = 1; j <= 16; ++j) {
      lines.push_back("IO_NAME(" + std::to_string(j) + ",\"PB" + std::to_string(j) + "\")");
      lines.insert(lines.end(), {"{", "KIND_SENSOR=\"DIGITAL_INPUT\"", "KIND_BOARD=0",
                                 "PHYSICAL_NUMBER=" + std::to_string(j), "}"});
    }
    LoadText(Crlf(lines));
    pools_.emplace();  // after the tables: their blocks outlive the pools
    Settings().ECSVolantinoSuRapido = 1;
    EXPECT_NE(InstallHandwheelHook(), 0u) << "installing clears the hook's state";
  }
  ~KeyboardHookTest() override { (void)RemoveKeyboardHook(); }

  // Every event through the handwheel hook; how many it swallowed.
  int Feed(std::initializer_list<uint32_t> scans) {
    int swallowed = 0;
    for (uint32_t scan : scans) {
      win32::KeyboardEvent event;
      event.scanCode = scan;
      swallowed += static_cast<int>(HandwheelHookProc(win32::kHcAction, win32::kWmKeyDown, event));
    }
    return swallowed;
  }
  // A handwheel frame carrying value.
  int Handwheel(uint16_t value) {
    return Feed({99, kDigit[value >> 12], kDigit[(value >> 8) & 15], kDigit[(value >> 4) & 15],
                 kDigit[value & 15], 100});
  }
  std::vector<double> AxisWrites() const {
    std::vector<double> values;
    for (const PanelLink::Write& w : link_.writes) {
      EXPECT_EQ(w.code, 14);
      EXPECT_EQ(w.id, -1);
      EXPECT_EQ(w.length, 143);
      EXPECT_EQ(w.count, 1);
      EXPECT_EQ(w.parameter, '*');
      EXPECT_EQ(w.name, "HW") << "the first axis on transducer channel 1 of board kind 0";
      values.push_back(w.value);
    }
    return values;
  }
  std::vector<server_testing::FiredEvent> Events() {
    loop_.RunPending();
    return firing_.Events();
  }

  std::optional<server_testing::ExecutivePoolsEnvironment> pools_;
  server_testing::ScopedServerMainLoop loop_;
  server_testing::RecordingEventFiring firing_;
  PanelLink link_;
};

TEST_F(KeyboardHookTest, TheOverrideFrameStepsTheRapidPositionAndTellsTheClients) {
  EXPECT_EQ(Feed({87, kDigit[0], kDigit[5], kDigit[0], kDigit[0], kDigit[1], kDigit[4], 118}), 8)
      << "every event of the frame is swallowed";
  EXPECT_EQ(HandwheelRapidPosition(), 20);
  EXPECT_EQ(AxisWrites(), std::vector<double>{20 * kStep});
  const std::vector<server_testing::FiredEvent> events = Events();
  ASSERT_EQ(events.size(), 3u);
  const char* texts[] = {"KYB_MESSAGE_FEED", "KYB_MESSAGE_RAPIDO", "KYB_MESSAGE_SPEED"};
  const double values[] = {20, 5, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].name, "Evento");
    EXPECT_EQ(events[i].kind, 1);
    EXPECT_EQ(events[i].text, texts[i]);
    EXPECT_EQ(events[i].value, values[i]);
  }

  // 0xFE is -2 steps of 4: the position goes back below zero and is sent signed.
  Feed({87, kDigit[15], kDigit[14], kDigit[0], kDigit[0], kDigit[0], kDigit[0], 118});
  Feed({87, kDigit[15], kDigit[14], kDigit[0], kDigit[0], kDigit[0], kDigit[0], 118});
  Feed({87, kDigit[15], kDigit[14], kDigit[0], kDigit[0], kDigit[0], kDigit[0], 118});
  EXPECT_EQ(HandwheelRapidPosition(), -4);
  EXPECT_EQ(AxisWrites(), (std::vector<double>{20 * kStep, 12 * kStep, 4 * kStep, -4 * kStep}));
  // A zero rapid byte changes nothing and sends nothing; the events still go.
  Feed({87, kDigit[0], kDigit[0], kDigit[0], kDigit[0], kDigit[0], kDigit[0], 118});
  EXPECT_EQ(link_.writes.size(), 4u);
  EXPECT_EQ(Events().size(), 15u);
}

TEST_F(KeyboardHookTest, TheRapidPositionReachesTheAxisOnlyWhenTheSettingSaysSoAndADeviceIsOpen) {
  Settings().ECSVolantinoSuRapido = 0;
  Feed({87, kDigit[0], kDigit[5], kDigit[0], kDigit[0], kDigit[0], kDigit[0], 118});
  Settings().ECSVolantinoSuRapido = 1;
  link_.open = false;
  Feed({87, kDigit[0], kDigit[5], kDigit[0], kDigit[0], kDigit[0], kDigit[0], 118});
  EXPECT_TRUE(link_.writes.empty());
  EXPECT_EQ(HandwheelRapidPosition(), 40);
  EXPECT_EQ(Events().size(), 6u) << "the override events are posted all the same";
}

TEST_F(KeyboardHookTest, HandwheelFramesSendTheTurnSinceTheFirstFrameSigned) {
  EXPECT_EQ(Handwheel(0x1234), 6);
  Handwheel(0x1234 + 100);
  Handwheel(0x1233);
  Handwheel(0x0000);  // far below the reference: a signed difference, not most of a turn ahead
  EXPECT_EQ(AxisWrites(), (std::vector<double>{0.0, 100 * kStep, -1 * kStep, -0x1234 * kStep}));
}

TEST_F(KeyboardHookTest, ABrokenFrameAppliesNothingAndTheHookReturnsToIdle) {
  Handwheel(0x0100);  // the reference
  link_.writes.clear();
  // A letter inside: the frame fails, the letter is swallowed uncounted, and the frame's
  // remaining four events are swallowed too.
  EXPECT_EQ(Feed({99, kDigit[1], kLetterA, kDigit[2], kDigit[3], kDigit[4], 100}), 7);
  EXPECT_TRUE(link_.writes.empty());
  // A frame whose last event is no terminator is dropped.
  EXPECT_EQ(Feed({99, kDigit[0], kDigit[2], kDigit[0], kDigit[0], 98}), 6);
  EXPECT_TRUE(link_.writes.empty());
  // Idle again: a plain key with nobody waiting passes on, and the next frame works.
  EXPECT_EQ(Feed({kLetterA}), 0);
  Handwheel(0x0101);
  EXPECT_EQ(AxisWrites(), std::vector<double>{kStep});
  EXPECT_TRUE(Events().empty());
}

TEST_F(KeyboardHookTest, TheButtonFrameForcesInputsOneToSixteen) {
  EXPECT_EQ(Feed({97, kDigit[8], kDigit[0], kDigit[0], kDigit[1], 98}), 6);
  ASSERT_EQ(link_.batches.size(), 1u) << "all sixteen forced at once";
  const VosDrvPlcRecord& batch = link_.batches[0];
  ASSERT_EQ(batch.count, 16);
  for (int j = 1; j <= 16; ++j) {
    EXPECT_EQ(batch.entries[j - 1].point, j);
    EXPECT_EQ(batch.entries[j - 1].value & 0xFF, (j == 1 || j == 16) ? 1 : 0) << "input " << j;
  }
}

TEST(KeyboardDigits, EveryDigitScanCodeMapsAndNothingElse) {
  for (uint8_t d = 0; d < 16; ++d) {
    uint8_t digit = 99;
    EXPECT_EQ(MapHandwheelKey(kDigit[d], &digit), 0);
    EXPECT_EQ(digit, d);
  }
  for (uint32_t scan : {0u, 1u, 30u, 87u, 99u, 118u, 0x70004u}) {
    uint8_t digit = 99;
    EXPECT_EQ(MapHandwheelKey(scan, &digit), 1) << scan;
    EXPECT_EQ(digit, 0);
  }
}

// Key waits of the automation tasks: the waited key completes the first command waiting
// for it and is swallowed; with VolantinoECS 0 the frame keys are plain keys.
TEST_F(KeyboardHookTest, AWaitedKeyCompletesTheFirstCommandWaitingForIt) {
  auto wait = [](int32_t key) {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* c = CommandPool.NewCommand(TransmitList);
    c->commandCode = 10;
    c->awaitedKey = key;
    c->returnList = ProcessStepList;
    return c;
  };
  CommandRecord* onA = wait(kLetterA);
  CommandRecord* on87 = wait(87);
  CommandRecord* onA2 = wait(kLetterA);
  ASSERT_EQ(RemoveKeyboardHook(), 1);
  ASSERT_NE(InstallKeyWaitHook(), 0u);
  EXPECT_EQ(InstallHandwheelHook(), 0u) << "one hook at a time";

  EXPECT_FALSE(win32::DeliverKeyboardEvent(31, false)) << "nobody waits for it";
  EXPECT_TRUE(win32::DeliverKeyboardEvent(kLetterA, false));
  EXPECT_EQ(onA->owner, ProcessStepList);
  EXPECT_EQ(onA2->owner, TransmitList) << "only the first";
  EXPECT_TRUE(win32::DeliverKeyboardEvent(87, false)) << "87 starts no frame here";
  EXPECT_EQ(on87->owner, ProcessStepList);

  EXPECT_EQ(RemoveKeyboardHook(), 1);
  EXPECT_EQ(RemoveKeyboardHook(), 0);
  EXPECT_FALSE(win32::DeliverKeyboardEvent(kLetterA, false)) << "no hook, nothing swallowed";
  EXPECT_EQ(onA2->owner, TransmitList);

  // The handwheel hook answers a key wait in its idle state only.
  ASSERT_NE(InstallHandwheelHook(), 0u);
  EXPECT_EQ(Feed({99, kLetterA}), 2) << "inside a frame the letter fails it";
  EXPECT_EQ(onA2->owner, TransmitList);
  Feed({0, 0, 0, 0, 0});  // the failed frame's rest: its count, the failing letter not in it
  EXPECT_TRUE(win32::DeliverKeyboardEvent(kLetterA, true)) << "a release counts as well";
  EXPECT_EQ(onA2->owner, ProcessStepList);
}

}  // namespace
