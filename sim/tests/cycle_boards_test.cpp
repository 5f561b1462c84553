// The boards the cycle devices run on, driven as their driver code drives them: through the
// register calls, the port space and interrupt lines of platform/wdm.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/wdm/interrupt.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/port_space.h"
#include "platform/wdm/tests/fakes/manual_kernel.h"
#include "platform/win32/tests/eventually.h"
#include "sim/board_windows.h"
#include "sim/boards.h"
#include "sim/cif_card.h"
#include "sim/hardware_timer.h"
#include "sim/quenby_board.h"

namespace {

using sim::RegisterWrite;
using wdm::testing::ManualKernel;

// Plays the driver's side against simulated boards through registers, ports and interrupt lines,
// then compares what the driver saw with what each model recorded. Reg8, Reg16 and Reg32 turn a
// window's base and a byte offset into the volatile pointers the register calls take.
// BaseBoardRoutine, ReadKind2 and HostExchange repeat the access sequences of real device code, so
// the order of their reads and writes is part of what is tested. Tests with an interrupt routine
// attach a line to the board, connect the routine to the same line number, fire, and undo both
// before the locals go.
volatile uint8_t* Reg8(uint8_t* window, uint32_t offset) { return window + offset; }
// The offset is added to the byte pointer before the cast, so it counts bytes whatever the
// register's width: Reg16(w, 0x1022) is byte 0x1022, not element 0x1022.
volatile uint16_t* Reg16(uint8_t* window, uint32_t offset) {
  return reinterpret_cast<volatile uint16_t*>(window + offset);
}
volatile uint32_t* Reg32(uint8_t* window, uint32_t offset) {
  return reinterpret_cast<volatile uint32_t*>(window + offset);
}

// The base board's interrupt test and acknowledge, as the default device's routine makes them.
struct BaseBoardRoutine {
  // Must be set before the routine is connected, since Isr reads registers through it on the first
  // raise.
  uint8_t* window = nullptr;
  int ticks = 0;
  // Filled in by IoConnectInterrupt and handed back to IoDisconnectInterrupt.
  wdm::KInterrupt* interrupt = nullptr;
  static bool Isr(wdm::KInterrupt*, void* context) {
    auto* self = static_cast<BaseBoardRoutine*>(context);
    // Both bits must be set for the interrupt to be this board's: bit 7 at 0x700 and bit 0 at
    // 0x600. Otherwise the routine leaves the status register alone and returns false, so the
    // raise stays unclaimed.
    if ((wdm::READ_REGISTER_UCHAR(Reg8(self->window, 0x700)) & 0x80) == 0 ||
        (wdm::READ_REGISTER_UCHAR(Reg8(self->window, 0x600)) & 0x01) == 0) {
      return false;
    }
    const uint8_t status = wdm::READ_REGISTER_UCHAR(Reg8(self->window, 0x103A));
    // Writing back the value just read acknowledges exactly the bits that were seen: a status of 1
    // writes 1, and the board then clears bit 0.
    wdm::WRITE_REGISTER_UCHAR(Reg8(self->window, 0x103A), status);
    // The interrupt is claimed whatever the status holds, but it counts as a tick only when bit 0
    // was set.
    if (status & 1) ++self->ticks;
    return true;
  }
};

TEST(BaseBoard, LogsTheStartWritesInOrderAndAnAcknowledgeClearsTheTick) {
  ManualKernel k;
  sim::BaseBoard board;
  uint8_t* w = board.BoardWindow();
  // The start's programming of board 0x41.
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x100C), 0);
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x1020), 0);
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x100C), 0x10);
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x1020), 0x61);
  wdm::WRITE_REGISTER_USHORT(Reg16(w, 0x1022), 200);
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x500), 0x40);
  wdm::WRITE_REGISTER_ULONG(Reg32(board.BridgeWindow(), 0x68), 0x000D0900);
  wdm::WRITE_REGISTER_USHORT(Reg16(w, 0x1024), 0x53);
  (void)wdm::READ_REGISTER_USHORT(Reg16(w, 0x1024));
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x103C), 1);
  // Each entry is window, offset, width in bytes and value; the board window logs as 2 and the
  // bridge window as 0. The read of 0x1024 leaves no entry, so nine writes give nine entries.
  EXPECT_EQ(board.Writes(), (std::vector<RegisterWrite>{{2, 0x100C, 1, 0},
                                                        {2, 0x1020, 1, 0},
                                                        {2, 0x100C, 1, 0x10},
                                                        {2, 0x1020, 1, 0x61},
                                                        {2, 0x1022, 2, 200},
                                                        {2, 0x500, 1, 0x40},
                                                        {0, 0x68, 4, 0x000D0900},
                                                        {2, 0x1024, 2, 0x53},
                                                        {2, 0x103C, 1, 1}}));
  // Empties the log so that the comparison after the ticks sees the acknowledgements alone.
  board.ClearWrites();

  const wdm::InterruptLine line(5);
  board.Attach(&line);
  BaseBoardRoutine routine{w};
  ASSERT_EQ(wdm::IoConnectInterrupt(&routine.interrupt, BaseBoardRoutine::Isr, &routine, 5),
            wdm::STATUS_SUCCESS);
  EXPECT_TRUE(board.Tick());
  EXPECT_TRUE(board.Tick());
  EXPECT_EQ(routine.ticks, 2);
  EXPECT_EQ(board.Acknowledgements(), 2u);
  // Acknowledged: the board stops interrupting, so the line's next raise is not its own.
  EXPECT_EQ(board.Byte(0x103A) & 1, 0);
  EXPECT_EQ(board.Byte(0x700) & 0x80, 0);
  // This raises the line directly, without a tick from the board. Bit 7 at 0x700 is clear by now,
  // so Isr returns false at its first test and the tick count stays at 2.
  EXPECT_FALSE(wdm::RaiseInterrupt(5));
  EXPECT_FALSE(board.ForeignInterrupt());
  EXPECT_EQ(routine.ticks, 2);
  // One entry for each tick: Isr read status 1 and wrote it back.
  EXPECT_EQ(board.Writes(), (std::vector<RegisterWrite>{{2, 0x103A, 1, 1}, {2, 0x103A, 1, 1}}));
  wdm::IoDisconnectInterrupt(routine.interrupt);
  // The line is declared after the board and so is destroyed before it; the board has to let go of
  // it first.
  board.Detach();
}

TEST(WindowBoards, BoardsPublishTheirWindowAtRegisterTwoAndLogWrites) {
  for (uint16_t number : {0x42, 0x43, 0x48}) {
    sim::WindowBoard board(number);
    const std::vector<uint8_t> config = board.ConfigSpace();
    // PCI configuration space keeps the device ID at bytes 2 and 3, low byte first: 0x42 is stored
    // as 0x42, 0x00.
    EXPECT_EQ(config[2] | (config[3] << 8), number);
    const auto windows = board.MemoryWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].bar, 2);
    wdm::WRITE_REGISTER_UCHAR(Reg8(windows[0].bytes, 0x500), 0);  // silenced
    EXPECT_EQ(board.Writes(), (std::vector<RegisterWrite>{{2, 0x500, 1, 0}}));
  }
  sim::AnalogBoard board76;
  uint8_t* w = board76.Window().Bytes();
  wdm::WRITE_REGISTER_ULONG(Reg32(w, 4), 0xC0FF0300);
  wdm::WRITE_REGISTER_ULONG(Reg32(w, 16), 1);
  // Word takes an index of 32-bit words, not a byte offset: byte 4 is word 1 and byte 16 is word
  // 4.
  EXPECT_EQ(board76.Word(1), 0xC0FF0300u);
  EXPECT_EQ(board76.Word(4), 1u);
  EXPECT_EQ(board76.ConfigSpace()[2], 0x76);
}

// The kind-2 analog read: clear the control byte, poll bit 0 within a bound, take word >> 4.
struct AnalogRead {
  // Stays false when the bound runs out; value is then still 0 and means nothing.
  bool ready = false;
  uint16_t value = 0;
  // Includes the poll that found the bit set, so a conversion ready at its first poll gives 1.
  uint32_t polls = 0;
};
AnalogRead ReadKind2(uint8_t* image, int channel, uint32_t bound) {
  // The channels' register blocks lie 32 bytes apart. Channel 2 uses the second block, and any
  // other number falls to the first.
  const uint32_t block = channel == 2 ? 32 : 0;
  // Clearing the control byte starts the conversion, so it must come before the first poll.
  wdm::WRITE_REGISTER_UCHAR(Reg8(image, block + 10), 0);
  AnalogRead read;
  while (read.polls < bound) {
    ++read.polls;
    if (wdm::READ_REGISTER_UCHAR(Reg8(image, block + 10)) & 1) {
      read.ready = true;
      // The sample sits in the upper 12 bits of the word: 0xABC0 >> 4 gives 0x0ABC.
      read.value = static_cast<uint16_t>(wdm::READ_REGISTER_USHORT(Reg16(image, block + 12)) >> 4);
      break;
    }
  }
  return read;
}

TEST(AnalogBoard, AConversionIsReadyAtItsPollOrNever) {
  struct Case {
    uint32_t readyAt;
    int channel;
    bool ready;
    uint32_t polls;
  };
  // The bound is 100 polls. A board ready at poll 40 ends the loop there, while one ready at poll
  // 101 looks to the host just like one that is never ready: 100 polls and no value.
  for (const Case& c :
       {Case{1, 1, true, 1}, Case{5, 2, true, 5}, Case{40, 1, true, 40},
        Case{sim::AnalogBoard::kNeverReady, 1, false, 100}, Case{101, 2, false, 100}}) {
    sim::AnalogBoard board(c.readyAt);
    board.SetSample(c.channel, 0x0ABC);
    const AnalogRead read = ReadKind2(board.Window().Bytes(), c.channel, 100);
    EXPECT_EQ(read.ready, c.ready) << c.readyAt;
    EXPECT_EQ(read.polls, c.polls) << c.readyAt;
    EXPECT_EQ(board.Polls(c.channel), c.polls) << c.readyAt;
    // Polling starts nothing: there is one conversion for one cleared control byte, even when the
    // polls ran out.
    EXPECT_EQ(board.Conversions(c.channel), 1u);
    if (c.ready) {
      EXPECT_EQ(read.value, 0x0ABC);
    }
  }

  // A second conversion starts again from the first poll; outputs are kept per channel.
  sim::AnalogBoard board(3);
  board.SetSample(1, 100);
  EXPECT_EQ(ReadKind2(board.Window().Bytes(), 1, 10).polls, 3u);
  board.SetSample(1, 200);
  const AnalogRead again = ReadKind2(board.Window().Bytes(), 1, 10);
  EXPECT_EQ(again.polls, 3u);
  EXPECT_EQ(again.value, 200);
  // Each output is at byte 8 of its channel's block, so channel 2's is at 32 + 8 = 40. The
  // register holds 16 bits, and -5 goes in as 0xFFFB and comes back signed.
  wdm::WRITE_REGISTER_USHORT(Reg16(board.Window().Bytes(), 8), static_cast<uint16_t>(-5));
  wdm::WRITE_REGISTER_USHORT(Reg16(board.Window().Bytes(), 40), 1234);
  EXPECT_EQ(board.Output(1), -5);
  EXPECT_EQ(board.Output(2), 1234);
}

// One field-bus exchange as the cycle devices make it; false when the card was skipped.
bool HostExchange(sim::CifCard& card, const std::vector<uint8_t>& outputs,
                  std::vector<uint8_t>* inputs) {
  uint8_t* m = card.Memory().Bytes();
  const uint8_t cardFlags = wdm::READ_REGISTER_UCHAR(Reg8(m, sim::CifCard::kCardFlags));
  const uint8_t hostFlags = wdm::READ_REGISTER_UCHAR(Reg8(m, sim::CifCard::kHostFlags));
  // Bit 2 tells whose turn it is: unequal in the two flag bytes, the areas are the host's; equal,
  // they are the card's. With card flags 0x84 and host flags 0x00 the XOR leaves bit 2 set and the
  // exchange goes on.
  if ((cardFlags & 0x80) == 0 || ((cardFlags ^ hostFlags) & 0x04) == 0) return false;
  std::copy(outputs.begin(), outputs.end(), m + sim::CifCard::kOutputArea);
  // The caller's vector size decides how many bytes are read, so it must be sized beforehand; an
  // empty one reads nothing.
  inputs->assign(m + sim::CifCard::kInputArea, m + sim::CifCard::kInputArea + inputs->size());
  // Flipping bit 2 makes the two flags equal and hands the areas to the card. It has to come last:
  // the card may take the outputs and replace the inputs as soon as it sees the flip.
  wdm::WRITE_REGISTER_UCHAR(Reg8(m, sim::CifCard::kHostFlags),
                            static_cast<uint8_t>(hostFlags ^ 0x04));
  return true;
}

TEST(CifCard, TheHandshakeHandsTheAreasBackAndForth) {
  sim::CifCard card;
  const std::vector<uint8_t> config = card.ConfigSpace();
  // PCI configuration space has the subsystem vendor ID at 0x2C and the subsystem ID at 0x2E, here
  // 0x10B5 and 0x1080.
  EXPECT_EQ(config[0x2C] | (config[0x2D] << 8) | (config[0x2E] << 16) | (config[0x2F] << 24),
            0x108010B5);
  card.SetInputs({1, 2, 3});
  std::vector<uint8_t> inputs(3);
  // The card answered at start, so the host's first exchange goes through; the card takes
  // the outputs and answers with its inputs at once.
  ASSERT_TRUE(HostExchange(card, {9, 8, 7}, &inputs));
  EXPECT_EQ(card.Exchanges(), 1u);
  const std::vector<uint8_t> taken = card.TakenOutputs();
  ASSERT_EQ(taken.size(), sim::CifCard::kAreaBytes);
  EXPECT_EQ(std::vector<uint8_t>(taken.begin(), taken.begin() + 3),
            (std::vector<uint8_t>{9, 8, 7}));
  ASSERT_TRUE(HostExchange(card, {6}, &inputs));
  // Checked at the second exchange because HostExchange copies the input area before its flip, and
  // so gets what the card put there in its previous answer.
  EXPECT_EQ(inputs, (std::vector<uint8_t>{1, 2, 3}));

  // A card that has not answered: bit 2 equal to the host's, the host skips.
  card.SetAnswering(false);
  // This one still goes through, since the card had answered the exchange before it. It is the
  // flip made here that stays unanswered.
  ASSERT_TRUE(HostExchange(card, {5}, &inputs));
  EXPECT_EQ(card.CardFlags() & 0x04, card.HostFlags() & 0x04);
  EXPECT_FALSE(HostExchange(card, {4}, &inputs));
  // The card counts an exchange when it takes the outputs, answered or not; the skipped attempt
  // adds nothing.
  EXPECT_EQ(card.Exchanges(), 3u);
  card.Answer();
  EXPECT_TRUE(HostExchange(card, {4}, &inputs));

  // A card that does not run: skipped, and it takes nothing.
  card.SetAnswering(true);
  card.SetRunning(false);
  EXPECT_FALSE(HostExchange(card, {3}, &inputs));
  card.Service();
  // The fourth is the one made after Answer. Neither the skipped attempt nor Service adds to it
  // while the card is stopped.
  EXPECT_EQ(card.Exchanges(), 4u);
}

struct CountingIsr {
  // Atomic because the timer's own thread raises the interrupt while the test thread reads the
  // count.
  std::atomic<int> calls{0};
  static bool Isr(wdm::KInterrupt*, void* context) {
    static_cast<CountingIsr*>(context)->calls.fetch_add(1);
    return true;
  }
};

TEST(HardwareTimer, OneWindowOneLineFiredByTheTestOrBySimThread) {
  ManualKernel k;
  sim::HardwareTimer timer;
  EXPECT_TRUE(timer.HasInterrupt());
  EXPECT_EQ(timer.MemoryWindows().size(), 1u);
  EXPECT_TRUE(timer.ConfigSpace().empty());  // root-enumerated
  EXPECT_FALSE(timer.Fire());                // not wired yet
  const wdm::InterruptLine line(11);
  timer.Attach(&line);
  CountingIsr isr;
  wdm::KInterrupt* interrupt = nullptr;
  ASSERT_EQ(wdm::IoConnectInterrupt(&interrupt, CountingIsr::Isr, &isr, 11), wdm::STATUS_SUCCESS);
  EXPECT_TRUE(timer.Fire());
  EXPECT_EQ(isr.calls, 1);

  EXPECT_FALSE(timer.StartPeriodic(0));
  ASSERT_TRUE(timer.StartPeriodic(1'000'000));
  EXPECT_FALSE(timer.StartPeriodic(1'000'000));  // runs already
  // The one manual call is included, so this waits for at least five from the thread.
  EXPECT_TRUE(win32::testing::Eventually([&] { return isr.calls >= 6; }));
  timer.Detach();  // stops the thread before the line goes
  // Read after Detach: with the thread stopped, the three counts can no longer move apart between
  // the comparisons.
  const uint64_t fired = timer.Fired();
  EXPECT_EQ(timer.Claimed(), fired - 1);  // all but the one before the wiring
  EXPECT_EQ(static_cast<uint64_t>(isr.calls.load()), fired - 1);
  wdm::IoDisconnectInterrupt(interrupt);
}

TEST(TimerPciCard, CountersAndPortsReadThroughThePortSpaceAsTheTimerDevicesReadThem) {
  ManualKernel k;
  sim::PortBoardCard card(true);
  EXPECT_EQ(card.PortBar(), 3);
  wdm::PortRange range;
  range.base = 0x300;
  range.count = card.PortCount();
  // The handlers hold the card by reference, so the range must be released before the card goes
  // out of scope.
  range.read8 = [&card](uint32_t offset) { return card.ReadPort8(offset); };
  range.write8 = [&card](uint32_t offset, uint8_t value) { card.WritePort8(offset, value); };
  ASSERT_TRUE(wdm::ClaimPortRange(range));
  // In an 8254 control word bits 7-6 pick the counter, bits 5-4 set to 3 mean low byte then high,
  // and bits 3-1 are the mode. 0x78 is thus counter 1, low then high, mode 4; the other two set up
  // counters 0 and 2 alike.
  for (uint8_t command : {0x38, 0x78, 0xB8}) wdm::WRITE_PORT_UCHAR(0x30B, command);
  wdm::WRITE_PORT_UCHAR(0x303, 0x92);  // first 8255: A and B inputs
  card.Board().SetInputPins(1, 0x5A);
  auto raw = [](int n) {  // low then high, complemented: the counters count down
    // Two separate statements fix the order of the reads. Both bytes must be read each time, or
    // the next call would begin with a high byte.
    const uint8_t low = wdm::READ_PORT_UCHAR(0x308 + n);
    const uint8_t high = wdm::READ_PORT_UCHAR(0x308 + n);
    return static_cast<uint16_t>(~(high * 256 + low));
  };
  EXPECT_EQ(raw(0), 65535);  // count 0
  card.Board().Pulse(0, 4);
  EXPECT_EQ(raw(0), 3);  // 65535 -> 3: four pulses
  card.Board().Pulse(2, 1000);
  // From 0 the counter wraps to 65536 - 1000 = 64536, whose 16-bit complement is 999, one less
  // than the pulses.
  EXPECT_EQ(raw(2), 999);
  EXPECT_EQ(card.Board().CounterMode(1), 4);
  EXPECT_EQ(wdm::READ_PORT_UCHAR(0x301), 0x5A);
  EXPECT_TRUE(wdm::ReleasePortRange(0x300));
}

TEST(BoardModels, TheDeviceListNamesEveryCycleBoard) {
  wdm::BoardModels models;
  sim::RegisterBoardModels(models);
  auto make = [&](const char* model, std::map<std::string, uint64_t> values = {}) {
    wdm::BoardSettings settings;
    settings.model = model;
    settings.values = std::move(values);
    const wdm::BoardFactory* factory = models.Find(model);
    // An unknown model gives a null board rather than a crash, which the ASSERT_NE checks below
    // would report.
    return factory ? (*factory)(settings) : nullptr;
  };
  auto window = make("BoardWindow", {{"board", 0x45}});
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->ConfigSpace()[2], 0x45);
  auto never = make("AnalogBoard", {{"ready", 0}});
  ASSERT_NE(never, nullptr);
  // The setting 0 makes a board that does not become ready, so all 50 polls are used up.
  EXPECT_FALSE(ReadKind2(never->MemoryWindows()[0].bytes, 1, 50).ready);
  ASSERT_NE(make("CifCard"), nullptr);
  auto timer = make("HardwareTimer", {{"period_us", 1000}});
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->HasInterrupt());

  // A period the timer cannot run is told to the host, which reports it with its line; a
  // timer without one is fired by its test.
  for (const uint64_t us : {uint64_t{0}, uint64_t{2'000'000}}) {
    // The factory is called directly here: problems are noted in the settings object, and the one
    // inside make is gone when make returns.
    wdm::BoardSettings settings;
    settings.values = {{"period_us", us}};
    // A period that is refused still yields a board; the refusal shows in Problems alone.
    ASSERT_NE((*models.Find("HardwareTimer"))(settings), nullptr);
    ASSERT_EQ(settings.Problems().size(), 1u) << us;
    // rfind with position 0 can match only at the start, so this is a prefix test, for example for
    // "period_us=0 is not".
    EXPECT_EQ(settings.Problems()[0].rfind("period_us=" + std::to_string(us) + " is not", 0), 0u);
  }
  wdm::BoardSettings manual;
  ASSERT_NE((*models.Find("HardwareTimer"))(manual), nullptr);
  EXPECT_TRUE(manual.Problems().empty());
}

}  // namespace

namespace {

TEST(CifCard, TakesResetsAnswersTheHostStateAndTheWatchdog) {
  sim::CifCard card(false);  // ready, not running
  uint8_t* m = card.Memory().Bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + sim::CifCard::kSignature), 3), "CIF");
  wdm::WRITE_REGISTER_UCHAR(Reg8(m, sim::CifCard::kHostFlags), 0x80);  // a reset request
  // The card takes the reset within the write itself and clears the host's flags, so no separate
  // service call is needed.
  EXPECT_EQ(card.HostFlags(), 0);
  EXPECT_EQ(card.CardFlags() & 0xC0, 0x80);  // back ready, still not running
  EXPECT_EQ(card.ResetsTaken(), 1u);
  wdm::WRITE_REGISTER_UCHAR(Reg8(m, sim::CifCard::kHostFlags), sim::CifCard::kHostState);
  EXPECT_EQ(card.CardFlags() & sim::CifCard::kHostState, 0);  // host not ready: no answer
  wdm::WRITE_REGISTER_UCHAR(Reg8(m, sim::CifCard::kHostFlags), 0);
  // The card shows the state bit inverted: set by the host it reads clear on the card, and cleared
  // by the host it reads set.
  EXPECT_NE(card.CardFlags() & sim::CifCard::kHostState, 0);
  wdm::WRITE_REGISTER_UCHAR(Reg8(m, sim::CifCard::kWatchdog), 0);
  EXPECT_EQ(card.Memory().Byte(sim::CifCard::kWatchdog), 1);
  card.SetCommandRegister(0);
  // Byte 4 of PCI configuration space is the low byte of the command register.
  EXPECT_EQ(card.ConfigSpace()[4], 0);
}

TEST(QuenbyBoard, LatchesItsInterruptUntilTheBridgeClearsItAndCountsPeriodWrites) {
  sim::QuenbyBoard board;
  uint8_t* bridge = board.Bridge().Bytes();
  EXPECT_FALSE(board.Interrupt());  // not wired: nobody claims it, but it latched
  EXPECT_TRUE(board.Latched());
  // Bit 2 of this register shows the latch, and it stays readable with no line attached.
  EXPECT_NE(wdm::READ_REGISTER_USHORT(Reg16(bridge, sim::QuenbyBoard::kIntCsr)) & 0x0004, 0);
  wdm::WRITE_REGISTER_USHORT(Reg16(bridge, sim::QuenbyBoard::kIntCsr), 0x0043);
  EXPECT_TRUE(board.Latched());  // enabling does not clear
  // 0x0443 is 0x0043 with bit 10 added, and that bit is what clears the latch.
  wdm::WRITE_REGISTER_USHORT(Reg16(bridge, sim::QuenbyBoard::kIntCsr), 0x0443);
  EXPECT_FALSE(board.Latched());
  EXPECT_EQ(wdm::READ_REGISTER_USHORT(Reg16(bridge, sim::QuenbyBoard::kIntCsr)) & 0x0004, 0);
  EXPECT_EQ(board.IntCsrWrites(0x0443), 1u);

  const uint32_t b = sim::QuenbyBoard::kWindowAPorts;  // window B follows window A
  for (int n = 0; n < 3; ++n) {
    board.WritePort8(b + sim::QuenbyBoard::kPeriod, 0xE8);  // 1000, low byte first
    board.WritePort8(b + sim::QuenbyBoard::kPeriod + 1, 0x03);
  }
  // Six byte writes count as three periods, one for each low and high pair; 0x03E8 is 1000.
  EXPECT_EQ(board.PeriodWrites(), 3u);
  EXPECT_EQ(board.Period(), 1000);
  // The read itself is the acknowledgement, so its value is dropped.
  board.ReadPort8(b + sim::QuenbyBoard::kInterruptRegister);
  EXPECT_EQ(board.Acknowledges(), 1u);
  const auto windows = board.PortWindows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].bar, 1);
  EXPECT_EQ(windows[1].bar, 3);
  EXPECT_EQ(sim::QuenbyBoard(true, false).PortWindows().size(), 1u);
}

}  // namespace
