/*
 * Runs PLC programs through the executor and checks the memory image, the logic word and the
 * tables that the instructions change. Program text is written to a file, compiled and scanned
 * line by line through Load, Scan and Run; codes that need no program text are built by hand and
 * handed straight to the executor. PLC memory, slots, logic state, event signals and the current
 * clock are shared by the whole process, so the fixture clears what it uses before each test, and
 * tests that touch more put it back themselves. Within one test the image survives from program to
 * program, and several checks build on that. The last two tests drive the same state from two
 * threads, to show that the executor itself serialises instructions.
 */
#include "server/language/plc_executor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/event_signals.h"
#include "server/executive/plc_command_destroy.h"
#include "server/executive/real_time_items.h"
#include "server/language/plc_compiler.h"
#include "server/language/plc_memory.h"
#include "server/language/plc_slots.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using language_testing::LanguageTest;

// The result for a refused operand in these tests: a number or count outside its area, the wrong
// area for the instruction, a zero divisor, a negative root, an invalid date, or an interrupt slot
// that is already armed.
constexpr int16_t kBadOperand = -105;

// Owns the manual clock, the command that stands for the scan and the one loaded program. A test
// either goes through Load and Scan, or builds instructions and calls Execute; both act on the
// same command and the same global PLC state.
class PlcExecutorTest : public LanguageTest {
 protected:
  // ResetRunState only asks for the reset. The NOPN at the end uses it up, so that a logic word or
  // history a test sets afterwards is not wiped by that test's first instruction.
  PlcExecutorTest() {
    win32::SetCurrentClock(&clock);
    ClearPlcMemory();
    ClearPlcSlots();
    win32::ClearServerTimeOffset();
    ThePlcExecutor().ResetRunState();
    // The reset is done by the next instruction.
    PlcInstruction nothing = Instruction(PlcCode("NOPN"));
    (void)Execute(nothing);
  }
  // The context is freed under the executive lock, as in Load. The current clock goes back to null
  // because it points at a member of this fixture, which is about to be destroyed.
  ~PlcExecutorTest() override {
    if (context_ != nullptr) {
      win32::Guard executive(ExecutiveLock());
      FreeExecutionContext(context_);
    }
    win32::ClearServerTimeOffset();
    ClearPlcSlots();
    win32::SetCurrentClock(nullptr);
  }

  // Loads text (lines separated by '\n') as the task's program.
  void Load(const std::string& text) {
    // The program file gets CR LF line ends, and the extra pair added below terminates the last
    // line, so tests can leave off the final newline.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Held to the end of the function, so that freeing the old context and loading the new one
    // happen under one hold of the lock.
    win32::Guard executive(ExecutiveLock());
    if (context_ != nullptr) FreeExecutionContext(context_);
    // A new name each time: the store keeps a compiled program by its path.
    const std::string name = "TEST" + std::to_string(++loads_) + ".AWL";
    // The fixture owns the context; the command only borrows the pointer. The next Load or the
    // destructor frees it, so a test must not use instructions of an earlier program after loading
    // another.
    context_ = LoadPlcProgram(WritePlcProgram(name, crlf + "\r\n").c_str());
    ASSERT_NE(context_, nullptr) << text;
    command.programContext = context_;
  }
  // One scan as the scan thread runs it: the first non-zero result, else 0.
  int16_t Scan() {
    // Without a context there is nothing to scan. The answer is -1 because 0 would look like a
    // scan that ran without error.
    if (command.programContext == nullptr) return -1;
    int16_t result = 0;
    // Bounds the number of fetches, so that a program that jumps in a circle ends the test instead
    // of hanging it.
    for (int guard = 0; guard < 100000; ++guard) {
      PlcInstruction* instruction = FetchPlcInstruction(command.programContext, nullptr);
      command.plcInstruction = instruction;
      if (instruction == nullptr) {
        // Running off the end of the text inside a subroutine counts as its return: the scan goes
        // on after the CALL. Only at nesting level 0 does the end of the text end the scan.
        if (command.programContext->nestingLevel > 0) {
          ReturnFromPlcSubroutine(&command);
          continue;
        }
        break;
      }
      result = ExecutePlcInstruction(&command);
      // A return at level 0 leaves plcInstruction null, which ends the scan with result 0. An
      // error ends it at once, possibly inside a subroutine, which is why the nesting is unwound
      // below before the context is reset.
      if (result != 0 || command.plcInstruction == nullptr) break;
    }
    while (command.programContext->nestingLevel > 0) ReturnFromPlcSubroutine(&command);
    // Rewinds the program to its first line. The image, timers, counters and edge histories are
    // kept, so calling Scan again behaves as the next scan of a running PLC.
    ResetPlcContextForScan(command.programContext);
    // A program may end with levels still pushed, as after an LPS without its LPP; the next scan
    // has to start from depth 0 all the same.
    ThePlcExecutor().SetStackDepth(0);
    return result;
  }
  // Compiles the text anew and scans it once. Values left in PLC memory by an earlier Run stay
  // visible to this one; a test that needs several scans of one program calls Load once and then
  // Scan.
  int16_t Run(const std::string& text) {
    Load(text);
    return Scan();
  }
  static uint8_t& V(int n) { return PlcMemory().variable[n]; }
  // Puts the double word together with the lowest address as the least significant byte: bytes 04
  // 03 02 01 from n on give 0x01020304. It reads four bytes, so n + 3 must still lie in the
  // variable area, also when called through VW.
  static uint32_t VD(int n) {
    return static_cast<uint32_t>(V(n)) | static_cast<uint32_t>(V(n + 1)) << 8 |
           static_cast<uint32_t>(V(n + 2)) << 16 | static_cast<uint32_t>(V(n + 3)) << 24;
  }
  static uint32_t VW(int n) { return VD(n) & 0xFFFFu; }
  static uint32_t Logic() { return ThePlcLogicState().logic; }

  // A hand-made instruction (codes the instruction table does not name).
  static PlcInstruction Instruction(uint32_t code) {
    // Everything else starts at zero. In particular decoded.kind is 0, which sends the instruction
    // down the general operand path instead of the decoded one.
    PlcInstruction in{};
    in.code = code;
    in.familyCode = kPlcFamilyLm;
    return in;
  }
  // Goes straight to the executor without fetching from a program. The command keeps pointing at
  // the caller's instruction afterwards.
  int16_t Execute(PlcInstruction& in) {
    command.plcInstruction = &in;
    return ThePlcExecutor().ExecAwlInstruction(&command);
  }

  // Time moves only when a test says so, which lets the timer tests stop exactly one unit before a
  // preset.
  win32::ManualClock clock{1000};
  CommandRecord command{};

 private:
  // Null until the first successful Load, and owned by the fixture.
  ExecutionContext* context_ = nullptr;
  int loads_ = 0;
};

// ---- the logic word, loads and edges ----

// A routine on the cycle list runs its instructions between the scan's: each keeps its own
// logic word.
TEST_F(PlcExecutorTest, AnInterruptRoutineKeepsItsLogicWordWhileTheScanRunsBetweenItsInstructions) {
  ASSERT_NE(PlcCycleList, nullptr);
  // The program is only compiled here, not scanned: the test hands its three instructions to two
  // commands in an order of its own.
  Load("LD 1\nLD 0\nINCB VB1");
  std::vector<PlcInstruction*> lines;
  while (PlcInstruction* in = FetchPlcInstruction(command.programContext, nullptr)) {
    lines.push_back(in);
  }
  ASSERT_EQ(lines.size(), 3u);
  CommandRecord routine{};
  // Being on the cycle list marks this command as an interrupt routine. The scan's command has no
  // owner here.
  routine.owner = PlcCycleList;
  const auto run = [](CommandRecord& c, PlcInstruction* in) {
    c.plcInstruction = in;
    return ThePlcExecutor().ExecAwlInstruction(&c);
  };
  ASSERT_EQ(run(routine, lines[0]), 0);  // the routine: LD 1
  ASSERT_EQ(run(command, lines[1]), 0);  // the scan: LD 0
  ASSERT_EQ(run(routine, lines[2]), 0);  // the routine: INCB VB1, enabled by its own LD 1
  // With one shared logic word the scan's LD 0 would have disabled the INCB and VB1 would still be
  // 0.
  EXPECT_EQ(V(1), 1);
  EXPECT_EQ(Logic() & 1u, 0u) << "the scan's top is its own LD 0 again";
}

// The logic word is a stack of bits with its top in bit 0. With I0.0 = 1 and I0.1 = 0, LD gives 1,
// LPS copies the top to give binary 11, and the second LD replaces only bit 0, giving 10. From
// there OLD joins the two levels to 1, ALD joins them to 0, and LRD copies the second level over
// the top, giving 3.
TEST_F(PlcExecutorTest, ALoadReplacesTheTopWithoutPushingAndLpsOldCombinesTwoLoads) {
  struct Case {
    uint8_t i0, i1;
    const char* program;
    uint32_t logic;
  };
  const Case cases[] = {
      {1, 0, "LD I0.0\nLD I0.1", 0u},  // bit 1 stays 0: nothing was pushed
      {0, 1, "LD I0.0\nLD I0.1", 1u},
      {1, 0, "LD I0.0\nLPS\nLD I0.1\nOLD", 1u},
      {0, 1, "LD I0.0\nLPS\nLD I0.1\nOLD", 1u},
      {0, 0, "LD I0.0\nLPS\nLD I0.1\nOLD", 0u},
      {1, 1, "LD I0.0\nLPS\nLD I0.1\nALD", 1u},
      {1, 0, "LD I0.0\nLPS\nLD I0.1\nALD", 0u},
      {1, 0, "LD I0.0\nLPS\nLPP", 1u},
      {1, 0, "LD I0.0\nLPS\nLD I0.1\nLRD", 3u},
      {1, 0, "LDN I0.0", 0u},
      {1, 0, "LD I0.0\nAN I0.1", 1u},
      {1, 0, "LD I0.1\nON I0.1\nNOT", 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // The whole word is compared, not just its top, so levels pushed by the previous case must be
    // gone. The first instruction of the next Run carries out this reset.
    ThePlcExecutor().ResetRunState();
    // Digital inputs take one byte per point, not one bit: I0.0 is entry 0 and I0.1 is entry 1.
    PlcMemory().input[0] = c.i0;
    PlcMemory().input[1] = c.i1;
    ASSERT_EQ(Run(c.program), 0);
    EXPECT_EQ(Logic(), c.logic);
  }
}

TEST_F(PlcExecutorTest, ALoadOfAByteTakesTheWholeWordAndAnEdgeShowsInTheSecondScanOnly) {
  // A load of a byte operand is not reduced to true or false: VB0 = 5 makes the logic word 5.
  V(0) = 0x05;
  ASSERT_EQ(Run("LD VB0"), 0);
  EXPECT_EQ(Logic(), 5u);

  Load("NETWORK 1\nLD I0.0\nEU\n= Q0.0\nNETWORK 2\nLD I0.0\nED\n= Q0.1");
  // One program is loaded and scanned five times, because an edge is the difference from the scan
  // before. The input goes up in scan 1 and down in scan 3, so Q0.0 is on in scan 1 only and Q0.1
  // in scan 3 only.
  const uint8_t inputs[] = {0, 1, 1, 0, 0};
  const uint8_t rising[] = {0, 1, 0, 0, 0};
  const uint8_t falling[] = {0, 0, 0, 1, 0};
  for (int scan = 0; scan < 5; ++scan) {
    SCOPED_TRACE(scan);
    PlcMemory().input[0] = inputs[scan];
    ASSERT_EQ(Scan(), 0);
    EXPECT_EQ(PlcMemory().output[0], rising[scan]);
    EXPECT_EQ(PlcMemory().output[1], falling[scan]);
  }
}

TEST_F(PlcExecutorTest, NetworksStopAt2047AndSetOrResetPastTheAreaWritesNothing) {
  EXPECT_EQ(Run("NETWORK 2047"), 0);
  EXPECT_EQ(Run("NETWORK 2048"), kBadOperand);
  // The run is checked whole before anything is written.
  EXPECT_EQ(Run("LD 1\nS V2047.0, 16"), kBadOperand);
  EXPECT_EQ(V(2047), 0);
  // The largest run that fits: 16 bits from V2046.0 end at V2047.7, the last bit of the area.
  // Starting one byte later, as above, would need a byte 2048.
  EXPECT_EQ(Run("LD 1\nS V2046.0, 16"), 0);
  EXPECT_EQ(V(2046), 0xFF);
  EXPECT_EQ(V(2047), 0xFF);
  // Clears bits 4 to 7 of a byte that holds 0xFF, which leaves 0x0F and shows that the count
  // starts at the given bit.
  EXPECT_EQ(Run("LD 1\nR V2046.4, 4"), 0);
  EXPECT_EQ(V(2046), 0x0F);
  EXPECT_EQ(Run("LD 0\nS V0.0, 8"), 0) << "only when enabled";
  EXPECT_EQ(V(0), 0);
}

// ---- moves and arithmetic ----

TEST_F(PlcExecutorTest, MovesAndArithmeticWriteWhatTheirTableSays) {
  // Each program runs enabled, behind an LD 1. The check reads four bytes even after a byte or
  // word instruction, so a write that is too wide fails as well.
  struct Case {
    const char* program;
    int at;
    uint32_t value;  // VD at
  };
  // With two operands the first is applied to the destination: -I 3 on VW0 = 10 gives 10 - 3 = 7.
  // With three, the second is taken from the first: 3 - 10 = -7, or 0xFFF9. DIV puts the quotient
  // in the low word and the remainder in the high word, so 7 / 2 is 0x00010003 and 7 / -2 is
  // remainder 1 with quotient -3, or 0xFFFD. MUL takes 16#FFFF as 65535, not as -1.
  const Case cases[] = {
      {"MOVW 16#80FF, VW0\nSWAP VW0", 0, 0xFF80u},
      {"MOVW 16#1234, VW0\nSWAP VW0", 0, 0x3412u},
      {"MOVW 10, VW0\n-I 3, VW0", 0, 7u},
      {"-I 3, 10, VW0", 0, 0xFFF9u},  // -7
      {"DIV 7, 2, VD0", 0, 0x00010003u},
      {"DIV 7, -2, VD0", 0, 0x0001FFFDu},
      {"MUL 16#FFFF, 2, VD0", 0, 131070u},
      {"SQRT 4.0, VD0, VD4", 0, 0u},  // three operands: nothing
      {"SQRT 16.0, VD0", 0, std::bit_cast<uint32_t>(4.0f)},
      {"MOVD 16#7FFFFFFF, VD0\nINCD VD0", 0, 0x80000000u},
      {"MOVD 0, VD0\nDECD VD0", 0, 0xFFFFFFFFu},
      {"MOVW 16#FFFF, VW0\n+I 2, VW0", 0, 1u},  // 16 bits, wrapping
      {"MOVD 16#7FFFFFFF, VD0\n+D 1, VD0", 0, 0x80000000u},
      {"MOVD 5, VD0\n-D 7, VD0", 0, 0xFFFFFFFEu},  // IN2 - IN1
      {"ANDW 16#0F0F, 16#00FF, VW0", 0, 0x000Fu},
      {"ORB 16#F0, 16#0F, VB0", 0, 0xFFu},
      {"XORD 16#FF00FF00, 16#FFFFFFFF, VD0", 0, 0x00FF00FFu},
      {"INVB VB0", 0, 0xFFu},
      {"MOVR 1.5, VD0\n+R 2.0, VD0", 0, std::bit_cast<uint32_t>(3.5f)},
      {"MOVR 8.0, VD0\n/R 2.0, VD0", 0, std::bit_cast<uint32_t>(4.0f)},
      {"*R 1.5, 2.0, VD0", 0, std::bit_cast<uint32_t>(3.0f)},
      {"FILL 16#1234, VW0, 2", 2, 0x1234u},
      {"MOVD 16#01020304, VD0\nBMB VB0, VB8, 4", 8, 0x01020304u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Several rows count on a zero destination, INVB for one, and the previous row has left its
    // result there. Sixteen bytes cover every destination in the table; the highest is VB8 to
    // VB11.
    std::memset(PlcMemory().variable, 0, 16);
    ASSERT_EQ(Run(std::string("LD 1\n") + c.program), 0);
    EXPECT_EQ(VD(c.at), c.value);
  }
  // These three operands have no result, and the refusal comes back through the scan as its result
  // instead of as a floating-point or integer fault.
  EXPECT_EQ(Run("LD 1\nDIV 7, 0, VD0"), kBadOperand);
  EXPECT_EQ(Run("LD 1\n/R 0.0, VD0"), kBadOperand);
  EXPECT_EQ(Run("LD 1\nSQRT -1.0, VD0"), kBadOperand);
  // A count past the area fails whole; a block move stops at its first element outside.
  EXPECT_EQ(Run("LD 1\nFILL 16#1234, VW2040, 8"), kBadOperand);
  // Eight words from VW2040 would need bytes 2040 to 2055, but the area ends at 2047. The first
  // word is still zero, so nothing was written before the count was checked.
  EXPECT_EQ(VW(2040), 0u);
  // The largest possible count has to end in a refusal too, at the edge of the area.
  EXPECT_EQ(Run("LD 1\nBMW VW0, VW100, 16#FFFFFFFF"), kBadOperand);
  // Makes VW0 zero again, so that the check below can only pass if the disabled MOVW wrote
  // nothing.
  std::memset(PlcMemory().variable, 0, 16);
  EXPECT_EQ(Run("LD 0\nMOVW 5, VW0"), 0);
  EXPECT_EQ(VW(0), 0u) << "only when enabled";
}

TEST_F(PlcExecutorTest, TheClockIsReadAndWrittenWithoutTouchingTheHostClock) {
  clock.SetLocalTime({2026, 12, 14, 9, 30, 15, 250});
  ASSERT_EQ(Run("LD 1\nTODR VB0"), 0);
  // The order is year of the century, month, day, hour, minute, second, hundredths and weekday.
  // The 250 milliseconds set above become 25 hundredths.
  const uint8_t expected[8] = {26, 12, 14, 9, 30, 15, 25, 1};  // a Monday
  for (int i = 0; i < 8; ++i) EXPECT_EQ(V(i), expected[i]) << i;

  struct Case {
    uint8_t year, month, day, hour;
    int16_t result;
    int fullYear;
  };
  // The two-digit years split between 60 and 61: 60 means 2060, 61 means 1961. February 29 is
  // refused for 2026 and taken for 2024, a leap year; month 13 and hour 24 are refused.
  const Case cases[] = {
      {60, 1, 2, 3, 0, 2060},         {61, 1, 2, 3, 0, 1961},  {26, 13, 1, 0, kBadOperand, 0},
      {26, 2, 29, 0, kBadOperand, 0}, {24, 2, 29, 0, 0, 2024}, {26, 1, 1, 24, kBadOperand, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.year} << "-" << int{c.month} << "-" << int{c.day});
    // Removes the offset of the case before, so that a refused write is seen against the clock's
    // own year, 2026.
    win32::ClearServerTimeOffset();
    // The same byte order as TODR writes. The last two bytes stay 0, and a weekday of 0 is no
    // reason for a refusal.
    const uint8_t bytes[8] = {c.year, c.month, c.day, c.hour, 4, 5, 0, 0};
    std::memcpy(&V(16), bytes, 8);
    ASSERT_EQ(Run("LD 1\nTODW VB16"), c.result);
    const win32::ServerTime now = win32::ServerLocalTime();
    if (c.result == 0) {
      EXPECT_EQ(now.local.year, c.fullYear);
      EXPECT_EQ(now.local.day, c.day);
      EXPECT_EQ(now.local.hour, c.hour);
    } else {
      EXPECT_EQ(now.local.year, 2026) << "a refused write changes nothing";
    }
    EXPECT_EQ(win32::CurrentClock().Now().year, 2026) << "the host's clock stays";
  }
  win32::ClearServerTimeOffset();
  clock.SetLocalTime({1999, 12, 31, 0, 0, 0, 0});
  ASSERT_EQ(Run("LD 1\nTODR VB0"), 0);
  // Only the last two digits of the year are stored, so 1999 reads back as 99.
  EXPECT_EQ(V(0), 99);
}

// The load notes where a bit row's operand lies in the image; running the row there must do
// what the general operand path does with the same instruction.
TEST_F(PlcExecutorTest, BitRowsOnTheirImageCellDoWhatTheGeneralPathDoes) {
  const char* rows[] = {"LD", "LDN", "A", "AN", "O", "ON", "="};
  const char* operands[] = {"I1.3", "Q2.5", "M3.6", "V4.1", "SM5.2", "I0.0"};
  std::string program;
  for (const char* row : rows) {
    // Seven rows on six operands give 42 lines, each of which must compile to one instruction.
    for (const char* operand : operands) program += std::string(row) + " " + operand + "\n";
  }
  Load(program);
  std::vector<PlcInstruction*> compiled;
  while (PlcInstruction* in = FetchPlcInstruction(command.programContext, nullptr)) {
    compiled.push_back(in);
  }
  ASSERT_EQ(compiled.size(), std::size(rows) * std::size(operands));
  for (const PlcInstruction* in : compiled) {
    // A coil on an input also updates its point: that one keeps the general write.
    const bool inputCoil = in->sourceLine[0] == '=' && in->sourceLine[2] == 'I';
    EXPECT_EQ(in->decoded.kind == 0, inputCoil) << in->sourceLine;
  }
  // Without this the first Execute in the loop would carry out the pending reset and wipe the
  // logic word set just before it.
  PlcInstruction nothing = Instruction(PlcCode("NOPN"));
  (void)Execute(nothing);  // the load's reset of the run state
  PlcMemoryImage& m = PlcMemory();
  for (PlcInstruction* in : compiled) {
    PlcInstruction general = *in;
    general.decoded = PlcDecodedLine{};  // as a hand-made instruction: the general operand path
    // The four values cover both states of the top and of the level below it, so a row that
    // disturbs the lower level is caught too.
    for (const uint32_t logic : {0x0u, 0x1u, 0x2u, 0x3u}) {
      for (const uint8_t cell : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x5A}}) {
        SCOPED_TRACE(testing::Message()
                     << in->sourceLine << " logic " << logic << " cell " << int{cell});
        // Both calls start from an identical image, logic word and history and return everything
        // the row could have changed. Digital points have one entry each, 8 * byte + bit, hence 11
        // for I1.3 and 21 for Q2.5; M, V and SM cells hold eight bits to a byte.
        auto run = [&](PlcInstruction& instruction) {
          ClearPlcMemory();
          m.input[11] = cell & 1u;   // I1.3: entry 11
          m.output[21] = cell & 1u;  // Q2.5: entry 21
          m.marker[3] = cell;
          m.variable[4] = cell;
          m.special[5] = cell;
          ThePlcLogicState().logic = logic;
          // No NETWORK row runs here, so only the history of network 0 is set and compared.
          ThePlcLogicState().history[0] = 0;
          EXPECT_EQ(Execute(instruction), 0);
          return std::make_tuple(ThePlcLogicState().logic, ThePlcLogicState().history[0],
                                 m.input[11], m.output[21], m.outputChanged[21], m.marker[3],
                                 m.variable[4], m.special[5], m.input[0]);
        };
        const auto direct = run(*in);
        EXPECT_EQ(direct, run(general));
      }
    }
  }
}

// A scan's runs execute the decoded lines from the line table alone: two scans of a program of
// every decoded row, on constants and on the widths of V, M and SM (some against the code's
// type), with lines of the general dispatch between them, must leave the image, the logic word
// and every network's history as the general dispatch leaves them one instruction at a time;
// in runs of the longest limit and of 3, which end inside the decoded stretches, and with the
// program's position where the last instruction left it.
TEST_F(PlcExecutorTest, AScanInRunsFromTheLineTableDoesWhatTheGeneralDispatchDoes) {
  // Network 5 appears twice, so its second part works on a history that the first part has already
  // written in the same scan. Network 2047 is the highest number accepted.
  const std::string program =
      "NETWORK 0\nLD I0.1\nA M0.3\nON V1.2\n= Q0.4\nLDN Q0.4\nAN SM2.1\nO I1.0\nNOT\n= V3.5\n"
      "LPS\nLD M4.4\nOLD\nLRD\nALD\nLPP\n= M5.0\nEU\n= Q0.5\nED\n= Q0.6\n"
      "NETWORK 5\nLD V6.6\nLDW= VW8, VW10\nOLD\nEU\n= Q1.0\n"
      "LDB>= VB12, 7\nAB<= MB3, SMB4\nOB= VB13, -3\nLDD<= VD14, VD18\nAD>= 100000, VD22\n"
      "OD= VD26, SMD8\nLDR>= VD30, 1.5\nAR<= VD34, VD38\nOR= VD42, 2.5\nLDW>= VB46, VW47\n"
      "AW<= MW6, 300\nOW= VW50, VW50\n= Q1.1\n"
      "LDW= T1, 0\nLD T2\nS V200.0, 3\nR M20.1, 2\n= I3.0\n"  // the general dispatch
      "NETWORK 2047\nLD I0.2\nO I0.3\n+I VW60, VW62\n-I VW64, VW66\n-I VW68, VW70, VW72\n"
      "+D VD74, VD78\n-D VD82, VD86\n-D VD90, 70000, VD94\n+I VB98, VD100\n"
      "ANDB MB8, MB9\nANDW 255, VW104\nANDD VD106, VD110, VD114\nORB VB118, VB119\n"
      "ORW VW120, MW12, VW122\nORD SMD12, VD124\nXORB 85, VB128\nXORW VW130, VW132\n"
      "XORD VD134, VD138\nMOVB 200, VB142\nMOVW VW144, MW14\nMOVD SMD16, VD146\n"
      "MOVW VD150, VB154\nINCB VB156\nINCW VW158\nINCD VD160\nDECB VB164\nDECW VW166\n"
      "DECD VD168\nINVB VB172\nINVW VW174\nINVD VD176\nSWAP VW180\n"
      "NETWORK 5\nLD I0.6\nEU\n= Q1.2\nLDN V1.2\n+I 1, VW182\nINCW VW184\n";
  Load(program);
  ExecutionContext* context = command.programContext;
  const int32_t count = context->program->instructionCount;
  std::vector<PlcInstruction*> lines;
  while (PlcInstruction* in = FetchPlcInstruction(context, nullptr)) lines.push_back(in);
  ASSERT_EQ(static_cast<int32_t>(lines.size()), count);
  // Collecting the lines has just run past the end, so this is where the program stands after a
  // complete pass. The runs must leave it in the same place.
  const int32_t lastLine = context->program->currentSourceLine;
  // The fetches above moved the position to the end, and the program has to be back at its first
  // line before it is run.
  ResetPlcContextForScan(context);
  int decoded = 0;
  for (const PlcInstruction* in : lines) decoded += in->decoded.kind != 0 ? 1 : 0;
  // Guards the comparison itself: if most lines fell back to the general dispatch, both sides
  // would take the same path and agree without proving anything.
  EXPECT_GE(decoded, count - 8) << "all but the general lines are decoded";

  PlcMemoryImage& m = PlcMemory();
  // Depends only on the pattern number, so the general pass and each run limit start from the same
  // image. Digital entries get 0 or 1; the byte areas get mixed values, so that compares and
  // arithmetic see different signs and carries.
  auto fill = [&](int pattern) {
    ClearPlcMemory();
    for (int n = 0; n < 64; ++n) {
      m.input[n] = static_cast<uint8_t>((n * (pattern + 3)) >> 1 & 1u);
      m.output[n] = static_cast<uint8_t>((n + pattern) >> 2 & 1u);
    }
    for (int n = 0; n < kPlcVariableBytes; ++n) {
      m.variable[n] = static_cast<uint8_t>(n * (7 + 6 * pattern) + pattern);
    }
    for (int n = 0; n < kPlcMarkerBytes; ++n) m.marker[n] = static_cast<uint8_t>(n * 13 ^ pattern);
    for (int n = 0; n < kPlcSpecialBytes; ++n)
      m.special[n] = static_cast<uint8_t>(n * 29 + pattern);
    // Generated values would rarely be equal, so one pattern forces it: VW8 matches VW10 for LDW=,
    // and 0xFD in VB13 is -3 as a signed byte, which is what OB= compares it with.
    if (pattern == 1) {  // the equal pairs
      m.variable[8] = m.variable[10];
      m.variable[9] = m.variable[11];
      m.variable[13] = 0xFD;
    }
  };
  using Outcome = std::tuple<std::vector<uint8_t>, uint32_t, uint32_t, std::vector<uint32_t>>;
  // Copies out everything the program can write, including the outputs' change marks, so that both
  // ways of running it can be compared as plain values.
  auto outcome = [&] {
    std::vector<uint8_t> image;
    for (const auto* area : {m.input, m.output, m.outputChanged}) {
      image.insert(image.end(), area, area + kPlcDigitalEntries);
    }
    image.insert(image.end(), m.variable, m.variable + kPlcVariableBytes);
    image.insert(image.end(), m.marker, m.marker + kPlcMarkerBytes);
    image.insert(image.end(), m.special, m.special + kPlcSpecialBytes);
    const PlcLogicState& s = ThePlcLogicState();
    return Outcome{image, s.logic, s.network,
                   std::vector<uint32_t>(s.history, s.history + kPlcNetworks)};
  };
  // One instruction at a time, each a copy without its decoded form.
  auto general = [&] {
    for (const PlcInstruction* line : lines) {
      PlcInstruction in = *line;
      in.decoded = PlcDecodedLine{};
      // Execute hands the line directly to the LM executor, so lines of any other family are
      // passed over here.
      if (in.familyCode == kPlcFamilyLm) EXPECT_EQ(Execute(in), 0) << in.sourceLine;
    }
  };
  // Each turn fetches one line, and ExecutePlcRun executes it and then goes on through the table
  // by itself. Its fetched count holds only the further lines it took, at most the limit, so the
  // two counts add up to the lines of one scan.
  auto inRuns = [&](int32_t limit) {
    ResetPlcContextForScan(context);
    int32_t fetches = 0;
    while (PlcInstruction* in = FetchPlcInstruction(context, nullptr)) {
      ++fetches;
      command.plcInstruction = in;
      const PlcRunOutcome run = ExecutePlcRun(&command, limit);
      fetches += run.fetched;
      ASSERT_EQ(run.result, 0) << PlcInstructionText(command.plcInstruction);
      EXPECT_LE(run.fetched, limit);
      // The run has already made the fetch past the end. Fetching again here would disturb the
      // position that is checked below.
      if (run.ranOff) break;
    }
    EXPECT_EQ(fetches, count + 1) << "each line fetched once, and the fetch past the end";
    EXPECT_EQ(context->program->currentSourceLine, lastLine);
    EXPECT_EQ(context->lastFetchedLine, lastLine);
  };
  for (int pattern = 0; pattern < 3; ++pattern) {
    SCOPED_TRACE(testing::Message() << "pattern " << pattern);
    fill(pattern);
    ThePlcLogicState() = PlcLogicState{};
    // Two scans, because EU and ED in the second one depend on the histories the first one left.
    general();
    general();
    const Outcome expected = outcome();
    // A limit of 3 cuts the program inside its decoded stretches, so the state handed from one run
    // to the next is tested as well as the state within a run.
    for (const int32_t limit : {kPlcRunLimit, 3}) {
      SCOPED_TRACE(testing::Message() << "limit " << limit);
      fill(pattern);
      ThePlcLogicState() = PlcLogicState{};
      inRuns(limit);
      inRuns(limit);
      const Outcome got = outcome();
      // Compared as a plain condition, so a failure prints the short message and not thousands of
      // bytes.
      EXPECT_TRUE(std::get<0>(got) == std::get<0>(expected)) << "the image";
      EXPECT_EQ(std::get<1>(got), std::get<1>(expected)) << "the logic word";
      EXPECT_EQ(std::get<2>(got), std::get<2>(expected)) << "the network";
      EXPECT_TRUE(std::get<3>(got) == std::get<3>(expected)) << "the histories";
    }
  }
}

// ---- codes without a compiler spelling ----

TEST_F(PlcExecutorTest, TheNoEffectCodesKeepTheLogicWordAndUnknownCodesGiveMinus9999) {
  const char* codes[] = {"ATHN", "ATTN", "BCDI", "DECO", "DTRN", "ENCO", "FIFO", "FNDD", "FNDM",
                         "FNDS", "FNDU", "FORN", "HDEF", "HSCN", "HTAN", "IBCD", "LIFO", "LSCR",
                         "NETR", "NEXT", "NOPN", "PIDN", "PLSN", "RCVN", "RLBN", "RLDN", "RLWN",
                         "RRBN", "RRDN", "RRWN", "SCRE", "SCRT", "SEGN", "SHRB", "SLBN", "SLDN",
                         "SRBN", "SRDN", "SRWN", "STOP", "TRUN", "WDRN", "XMTN"};
  ASSERT_EQ(std::size(codes), 43u);
  // A mixed bit pattern: a push, a pop or a changed top would alter it.
  ThePlcLogicState().logic = 0xA5A5A5A5u;
  for (const char* code : codes) {
    SCOPED_TRACE(code);
    // Gives PlcCode a five-byte array with a closing zero, the same shape as a literal such as
    // "NOPN".
    char letters[5] = {};
    std::memcpy(letters, code, 4);
    PlcInstruction in = Instruction(PlcCode(letters));
    EXPECT_EQ(Execute(in), 0);
    EXPECT_EQ(Logic(), 0xA5A5A5A5u);
  }
  // An unknown code is an error of its own, -9999, but it still leaves the logic word alone.
  PlcInstruction unknown = Instruction(PlcCode("QQQQ"));
  EXPECT_EQ(Execute(unknown), -9999);
  EXPECT_EQ(Logic(), 0xA5A5A5A5u);
}

// The same 43 as a programmer spells them, with their usual operands: each line is an
// instruction of its own (the table names it), the program loads and its scan runs past them
// to its last line.
TEST_F(PlcExecutorTest, TheNoEffectInstructionsLoadFromTheTableAndRun) {
  const char* lines[] = {"ATH VB10, VB20, 3",
                         "ATT VW100, VW200",
                         "BCDI AC0",
                         "DECO AC0, VW10",
                         "DTR VD0, VD4",
                         "ENCO AC0, VB10",
                         "FIFO VW200, VW10",
                         "FND= VW200, VW10, AC0",
                         "FND<> VW200, VW10, AC0",
                         "FND< VW200, VW10, AC0",
                         "FND> VW200, VW10, AC0",
                         "FOR VW10, 1, 10",
                         "NEXT",
                         "HDEF 0, 4",
                         "HSC 0",
                         "HTA VB10, VB20, 3",
                         "IBCD VW10",
                         "LIFO VW200, VW10",
                         "LSCR S0.1",
                         "SCRT S0.2",
                         "SCRE",
                         "NETR VB100, 0",
                         "NOP 5",
                         "PID VB100, 0",
                         "PLS 0",
                         "RCV VB100, 0",
                         "RLB VB10, 1",
                         "RLD VD10, 1",
                         "RLW VW10, 1",
                         "RRB VB10, 1",
                         "RRD VD10, 1",
                         "RRW VW10, 1",
                         "SEG VB10, QB0",
                         "SHRB I0.5, V100.0, 4",
                         "SLB VB10, 1",
                         "SLD VD10, 1",
                         "SRB VB10, 1",
                         "SRD VD10, 1",
                         "SRW VW10, 1",
                         "STOP",
                         "TRUNC VD0, VD4",
                         "WDR",
                         "XMT VB100, 0"};
  ASSERT_EQ(std::size(lines), 43u);
  // The LD 1 enables the lines below, so they have their chance to act. The INCB at the end is the
  // proof that the scan got past all of them.
  std::string program = "LD 1\n";
  for (const char* line : lines) program += std::string(line) + "\n";
  program += "INCB VB0";
  Load(program);
  ASSERT_NE(command.programContext, nullptr) << "the program did not load";
  const CompiledProgram& compiled = *command.programContext->program;
  // One LD, the 43 lines and the closing INCB. Table entry 0 is the LD, which is why entry i below
  // belongs to lines[i - 1].
  ASSERT_EQ(compiled.lineCount, 45);
  const auto* table = static_cast<const PlcLineEntry*>(compiled.lineTable);
  for (int i = 1; i <= 43; ++i) {
    SCOPED_TRACE(lines[i - 1]);
    EXPECT_EQ(table[i].instruction->familyCode, kPlcFamilyLm) << "a continuation line";
  }
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(V(0), 1) << "the scan stopped short of its last line";
  // VB10 and QB0 are operands of several of these lines; both must still be zero although the
  // lines were enabled.
  EXPECT_EQ(V(10), 0);
  EXPECT_EQ(PlcMemory().output[0], 0);
}

// All 64 timers and counters run: the last ones load and step as the first do.
TEST_F(PlcExecutorTest, TheLastTimerAndCounterLoadAndRun) {
  // The first scan only starts the timer, at clock 1000. After the advance 150 have passed against
  // a preset of 100, so the second scan finds T63 done and turns Q0.0 on.
  EXPECT_EQ(Run("LD 1\nTON T63, 100\nCTU C63, 5\nLD T63\n= Q0.0"), 0);
  clock.Advance(150);
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(PlcMemory().output[0] & 1, 1) << "T63 reached its preset";
}

TEST_F(PlcExecutorTest, EachCompareTellsEqualAtLeastAndAtMostApart) {
  // The load codes have the type in their third letter and the relation in the fourth; the A and O
  // codes have them one place earlier, with a filler N at the end. The parsing below follows that.
  const char* codes[] = {"LDBU", "LDBP", "LDBM", "LDWU", "LDWN", "LDWM", "LDDU", "LDDP", "LDDM",
                         "LDRU", "LDRP", "LDRM", "ABUN", "ABPU", "ABMU", "AWUN", "AWPU", "AWMU",
                         "ADUN", "ADPU", "ADMU", "ARUN", "ARPU", "ARMU", "OBUN", "OBPU", "OBMU",
                         "OWUN", "OWPU", "OWMU", "ODUN", "ODPU", "ODMU", "ORUN", "ORPU", "ORMU"};
  // Pairs: a < b, a = b, a > b; the integers also across the sign of their width.
  struct Pair {
    int32_t a, b;
    int order;  // -1, 0, 1
  };
  // The last pair tells signed from unsigned: cut to a byte, -1 is 0xFF, which is less than 1 only
  // if the executor extends the sign of its width.
  const Pair pairs[] = {{3, 5, -1}, {5, 5, 0}, {5, 3, 1}, {-1, 1, -1}};
  for (const char* code : codes) {
    char letters[5] = {};
    std::memcpy(letters, code, 4);
    const char join = code[0] == 'L' ? 'L' : code[0];
    const char type = code[0] == 'L' ? code[2] : code[1];
    const char relation = code[0] == 'L' ? code[3] : code[2];
    for (const Pair& p : pairs) {
      SCOPED_TRACE(testing::Message() << code << " " << p.a << "," << p.b);
      PlcInstruction in = Instruction(PlcCode(letters));
      in.operandCount = 2;
      // Operands are cut to the width of the code, as they would be in memory, so the executor has
      // to restore the sign itself. The real values are filled in for each code as well, and the
      // code's type decides which of the two counts.
      const int32_t narrow[2] = {type == 'B'   ? (p.a & 0xFF)
                                 : type == 'W' ? (p.a & 0xFFFF)
                                               : p.a,
                                 type == 'B'   ? (p.b & 0xFF)
                                 : type == 'W' ? (p.b & 0xFFFF)
                                               : p.b};
      for (int k = 0; k < 2; ++k) {
        in.value[k] = narrow[k];
        in.real[k] = static_cast<float>(k == 0 ? p.a : p.b);
      }
      const bool holds = relation == 'U'   ? p.order == 0
                         : relation == 'M' ? p.order <= 0
                                           : p.order >= 0;  // P, and N of LDWN
      // The top before: 1 for AND (so the result shows), 0 for OR and the loads.
      ThePlcLogicState().logic = join == 'A' ? 0x3u : 0x2u;
      EXPECT_EQ(Execute(in), 0);
      EXPECT_EQ(Logic() & 1u, holds ? 1u : 0u);
      EXPECT_EQ(Logic() & 2u, 2u) << "the levels below stay";
    }
  }
}

// ---- timers and counters ----

TEST_F(PlcExecutorTest, TimerAndCounterInstructionsCheckTheirAreaAndNumber) {
  EXPECT_EQ(Run("LD 1\nTON C1, 100"), kBadOperand);
  EXPECT_EQ(Run("LD 1\nCTU T1, 100"), kBadOperand);
  PlcInstruction timer = Instruction(PlcCode("TONN"));
  timer.operandCount = 2;
  timer.area[0] = static_cast<int16_t>(PlcOperandArea::Timer);
  // The table holds 64 timers, so 64 is the first number outside it and 63, tried next, the last
  // one inside.
  timer.value[0] = 64;
  timer.value[1] = 100;
  EXPECT_EQ(Execute(timer), kBadOperand) << "never past the table";
  timer.value[0] = 63;
  EXPECT_EQ(Execute(timer), 0);
  // The scan's own timer: T1's bit reads its output.
  Load("LD I0.0\nTON T1, 200\nLD T1\n= Q0.1");
  PlcMemory().input[0] = 1;
  ASSERT_EQ(Scan(), 0);
  // One short of the preset of 200: T1 must still read 0 here, and 1 after the single further step
  // below.
  clock.Advance(199);
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(PlcMemory().output[1], 0);
  clock.Advance(1);
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(PlcMemory().output[1], 1);
  // A counter counting the rising edges of bit 1 (LD I0.0 below the top, reset on top).
  Load("LD I0.0\nLPS\nLD I0.1\nCTU C2, 2\nLD C2\n= Q0.2");
  // The first scan's 1 already counts as a rising edge, the 0 re-arms the counter and the second 1
  // makes two, which is the preset. I0.1 stays 0 to keep the reset off.
  for (uint8_t edge : {1, 0, 1}) {
    PlcMemory().input[0] = edge;
    PlcMemory().input[1] = 0;
    ASSERT_EQ(Scan(), 0);
  }
  EXPECT_EQ(PlcMemory().counterValue[2], 2);
  EXPECT_EQ(PlcMemory().output[2], 1);
}

// ---- program control ----

TEST_F(PlcExecutorTest, JumpsCallsAndReturnsSteerTheScan) {
  // A missing label matters only when the jump is enabled.
  EXPECT_EQ(Run("LD 0\nJMP 9"), 0);
  EXPECT_EQ(Run("LD 1\nJMP 9"), -101);
  // The jump leaves out the coil on Q0.0 and goes on at the label, so only Q0.1 is set.
  EXPECT_EQ(Run("LD 1\nJMP 1\n= Q0.0\nLBL 1\n= Q0.1"), 0);
  EXPECT_EQ(PlcMemory().output[0], 0);
  EXPECT_EQ(PlcMemory().output[1], 1);

  // A missing subroutine: -107, the task's context as it was.
  Load("LD 1\nCALL 7\nMEND");
  ExecutionContext* main = command.programContext;
  EXPECT_EQ(Scan(), -107);
  EXPECT_EQ(command.programContext, main);

  // RETN deeper returns after the CALL; at level 0 it ends the scan.
  Load("LD 1\nCALL 0\n= Q0.3\nRET\n= Q0.4\nSBR 0\n= Q0.5\nRET\n= Q0.6");
  // The order is CALL, Q0.5 in the subroutine, its RET, Q0.3 after the CALL, then the RET at level
  // 0, which ends the scan before Q0.4. Outputs are not cleared between the programs of this test,
  // so this one uses coils the others leave alone.
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(PlcMemory().output[5], 1);
  EXPECT_EQ(PlcMemory().output[3], 1);
  EXPECT_EQ(PlcMemory().output[4], 0) << "the scan ended at the top-level return";
  EXPECT_EQ(PlcMemory().output[6], 0);
}

TEST_F(PlcExecutorTest, ASubroutineRecordedByItsStatementAndOneFoundByTheScanStartAlike) {
  Load("LD 0\nSBR 1\nMEND");
  ExecutionContext* context = command.programContext;
  // Run the first two lines: the SBR statement records itself.
  for (int i = 0; i < 2; ++i) {
    // Stepped by hand, because Scan would reset the context at its end and the label recorded by
    // the SBR statement could not be looked at.
    command.plcInstruction = FetchPlcInstruction(context, nullptr);
    ASSERT_EQ(ExecutePlcInstruction(&command), 0);
  }
  const LabelCacheNode* recorded = FindPlcSubroutine(context, "SBR_1");
  ASSERT_NE(recorded, nullptr);
  // Copied out before the reset below, which makes the second lookup search the program text
  // instead of finding the recorded entry.
  const int32_t byStatement = recorded->index;
  ResetPlcContextForScan(context);
  const LabelCacheNode* scanned = FindPlcSubroutine(context, "SBR_1");
  ASSERT_NE(scanned, nullptr);
  EXPECT_EQ(scanned->index, byStatement);
  EXPECT_EQ(byStatement, 2);
  ResetPlcContextForScan(context);
}

TEST_F(PlcExecutorTest, TaskEventsAndTextSlots) {
  // EVSN 129 sets nothing but completes a waiter whose events are already set.
  CommandRecord* waiter = nullptr;
  {
    win32::Guard executive(ExecutiveLock());
    EventSignals() = {};
    // Event n is bit (n - 1) % 32 of word (n - 1) / 32: event 5 is bit 4 of word 0, and event 128,
    // used below, is bit 31 of word 3.
    EventSignals()[0] = 1u << 4;  // event 5
    // A task parked on the wait list for event 5. Its return list says where it goes once its
    // events are there.
    waiter = CommandPool.NewCommand(EventWaitList);
    waiter->ownerKind = kOwnerGpTask;
    waiter->returnList = ProcessStepList;
    waiter->eventWaitWords[0] = 1u << 4;
  }
  V(0) = 129;  // past the compiler's range: through a word
  ASSERT_EQ(Run("LD 1\nEVSN VW0"), 0);
  {
    win32::Guard executive(ExecutiveLock());
    EXPECT_EQ(waiter->owner, ProcessStepList);
    EXPECT_EQ(EventSignals()[0], 0u) << "the waiter consumed event 5";
    EXPECT_EQ(EventSignals()[3], 0u);
    // The waiter has changed lists, so it is recycled from the list it is on now, not from the one
    // it was created on.
    RecycleCommand(CommandPool, waiter->owner, waiter);
  }
  ASSERT_EQ(Run("LD 1\nEVSN 128\nEVSN 1"), 0);
  EXPECT_EQ(EventSignals()[3], 0x80000000u);
  ASSERT_EQ(Run("LD 1\nEVCN 128"), 0);
  EXPECT_EQ(EventSignals()[3], 0u);
  EXPECT_EQ(EventSignals()[0], 1u);
  // The signals outlive the fixture, so they are cleared for the tests that follow.
  EventSignals() = {};

  char text[kPlcTextLength];
  // Without a slot number the text goes to slot 0, and a value is appended after a space.
  ASSERT_EQ(Run("LD 1\nDISN \"T\", 25"), 0);
  CopyPlcTextSlot(0, text);
  EXPECT_STREQ(text, "T 25");
  // VW0 still holds the 129 stored for the event check above.
  ASSERT_EQ(Run("LD 1\nDISN 3, \"Pieces\", VW0"), 0);
  CopyPlcTextSlot(3, text);
  EXPECT_STREQ(text, "Pieces 129");
  ASSERT_EQ(Run("LD 1\nDISN 40, \"Gone\""), 0) << "another slot is ignored";

  // Switched on first, so that the 0 after DISI is a change and not the starting state.
  SetPlcInterruptsEnabled(1);
  ASSERT_EQ(Run("LD 1\nDISI"), 0);
  EXPECT_EQ(PlcInterruptsEnabled(), 0);
  ASSERT_EQ(Run("LD 1\nENI"), 0);
  EXPECT_EQ(PlcInterruptsEnabled(), 1);
}

TEST_F(PlcExecutorTest, AnAttachedRoutineRunsOnATriggerChangeAndItsSlotFollowsItsCommand) {
  EXPECT_EQ(Run("LD 1\nATCH 16, 0\nMEND\nINT 16\nRETI"), -107) << "routines 0-15";
  EXPECT_EQ(Run("LD 1\nATCH 2, 0\nMEND\nINT 1\nRETI"), -107) << "no such routine";
  // A refused attach must not leave behind a command that no slot refers to.
  EXPECT_EQ(CommandPool.ListGetAt(PlcInterruptTaskList, 1), nullptr) << "nothing installed";
  // Operand 2 is the trigger and, read now (0), the edge kind: any change.
  ASSERT_EQ(Run("LD 1\nATCH 4, 3, VB0\nMEND\nINT 4\nLD 1\n= Q0.7\nRETI"), 0);
  CommandRecord* routine = CommandPool.ListGetAt(PlcInterruptTaskList, 1);
  ASSERT_NE(routine, nullptr);
  EXPECT_GE(routine->handle, 2500);
  EXPECT_LE(routine->handle, 3499);
  EXPECT_EQ(PlcInterruptSlotAt(3).armed, 1);
  EXPECT_EQ(Run("LD 1\nATCH 4, 3, VB0\nMEND\nINT 4\nRETI"), kBadOperand) << "slot 3 is armed";
  // The second ATCH names a valid routine, so it fails only at the armed slot; the list must still
  // hold just the first routine.
  EXPECT_EQ(CommandPool.ListGetAt(PlcInterruptTaskList, 2), nullptr) << "its command destroyed";

  V(0) = 1;
  // Evaluating a slot returns the next armed one, or null at the end. The trigger has gone from 0
  // to 1, so slot 3 fires: its command moves to the cycle list and the slot is busy until the
  // routine ends.
  for (PlcInterruptSlot* s = FirstArmedPlcInterrupt(); s != nullptr;) s = EvaluatePlcInterrupt(s);
  ASSERT_EQ(routine->owner, PlcCycleList);
  EXPECT_EQ(PlcInterruptSlotAt(3).busy, 1);
  // The cycle thread's part: the routine to its return at level 0.
  for (int i = 0; i < 10 && routine->programContext != nullptr; ++i) {
    routine->plcInstruction = FetchPlcInstruction(routine->programContext, nullptr);
    ASSERT_NE(routine->plcInstruction, nullptr);
    ASSERT_EQ(ExecutePlcInstruction(routine), 0);
    if (routine->plcInstruction == nullptr) break;
  }
  EXPECT_EQ(PlcMemory().output[7], 1);
  // Only this clears the busy mark; reaching the return at level 0 does not do it.
  EndPlcInterruptRoutine(routine);
  EXPECT_EQ(PlcInterruptSlotAt(3).busy, 0);
  ASSERT_EQ(Run("LD 1\nDTCH 3"), 0);
  EXPECT_EQ(PlcInterruptSlotAt(3).armed, 0);
  // DTCH disarms the slot but leaves the routine's command in place, so the test destroys it.
  DestroyPlcCommand(routine);
}

TEST_F(PlcExecutorTest, TasksStartOnceAndAreKilledByProgram) {
  Paths().PathPartProgramGP = "C:\\GP\\";
  WriteProgram("RUN.PP", "-NEX\r\n");
  ASSERT_EQ(Run("LD 1\nTSKN \"RUN\", 7"), 0);
  CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, 1);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->ownerKind, kOwnerGpTask);
  EXPECT_GE(task->handle, 6000);
  ASSERT_NE(task->programContext, nullptr);
  // The value after the program name reaches the started task as its first local, converted to a
  // double.
  EXPECT_EQ(task->programContext->locals[0], 7.0);
  // Starting a program that is already running is not an error: the scan goes on and no second
  // task appears. A program that cannot be found gives -106 instead.
  ASSERT_EQ(Run("LD 1\nTSKN \"RUN\""), 0);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 2), nullptr)
      << "a running program starts nothing";
  EXPECT_EQ(Run("LD 1\nTSKN \"NONE\""), -106);
  ASSERT_EQ(Run("LD 1\nTKMN \"RUN\""), 0);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 1), nullptr) << "killed";
}

// The start hook is a plain function without a context argument, so these globals carry its
// arguments out and the wanted answer in. Each test sets the answer before it scans.
std::string g_cncPath;
double g_cncFirst = 0.0;
int16_t g_cncAnswer = 0;
// Stands in for the head that is asked to start a program. The answer 0 means the start was taken;
// the tests use 1 for a refusal.
int16_t RecordCncStart(const char* path, const char*, const double (&parameters)[3]) {
  g_cncPath = path;
  g_cncFirst = parameters[0];
  return g_cncAnswer;
}

TEST_F(PlcExecutorTest, ACncProgramStartIsAskedOfItsHeadAndARefusalIsLoggedWithItsPath) {
  Paths().PathPartProgramCNC = "C:\\CNC\\";
  SetPlcCncProgramStart(RecordCncStart);
  g_cncAnswer = 0;
  ASSERT_EQ(Run("LD 1\nTCNC \"part\", 12"), 0);
  // The name is put behind the CNC path and turned to upper case: part becomes PART.
  EXPECT_EQ(g_cncPath, "C:\\CNC\\PART");
  EXPECT_EQ(g_cncFirst, 12.0);
  g_cncAnswer = 1;
  EXPECT_EQ(Run("LD 1\nTCNC \"OTHER\""), 0) << "the scan goes on";
  EXPECT_NE(Log().find("C:\\CNC\\OTHER"), std::string::npos) << Log();
  // The hook is global, so it is removed before other tests run.
  SetPlcCncProgramStart(nullptr);
}

// A program asking for its start on every scan while the head is busy: one line in the log
// until a start is taken, then one again for the next refusal.
TEST_F(PlcExecutorTest, ARefusedCncStartIsLoggedOnceUntilAStartIsTaken) {
  Paths().PathPartProgramCNC = "C:\\CNC\\";
  SetPlcCncProgramStart(RecordCncStart);
  // Counts how often the path occurs in the log, which is once for each refusal logged.
  const auto lines = [&] {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find("C:\\CNC\\BUSY"); at != std::string::npos;
         at = log.find("C:\\CNC\\BUSY", at + 1)) {
      ++count;
    }
    return count;
  };
  // Loaded once and scanned repeatedly, as a PLC would do it, so that the refusals come from the
  // same instruction.
  Load("LD 1\nTCNC \"BUSY\"");
  g_cncAnswer = 1;
  for (int scan = 0; scan < 5; ++scan) ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(lines(), 1u) << Log();
  // A single start that is taken ends the silence. The three refusals after it add one line, which
  // makes two in all.
  g_cncAnswer = 0;
  ASSERT_EQ(Scan(), 0);
  g_cncAnswer = 1;
  for (int scan = 0; scan < 3; ++scan) ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(lines(), 2u) << Log();
  SetPlcCncProgramStart(nullptr);
}

TEST_F(PlcExecutorTest, AWatchedItemTakesTheOperandAndItsName) {
  ASSERT_EQ(Run("LD 1\nDRTN 2, VW10"), 0);
  {
    win32::Guard display(RealTimeDisplayLock());
    // Items are numbered from 1 in the program and from 0 in the table, so item 2 is entry 1.
    const RealTimePlcItem& item = RealTimePlcItems[1];
    EXPECT_EQ(item.kind, static_cast<int16_t>(PlcOperandArea::Variable));
    EXPECT_EQ(item.number, 10);
    EXPECT_STREQ(item.name, "VW10");
    EXPECT_STREQ(item.label, "VW10=");
    EXPECT_EQ(item.changed, 1);
  }
  // An item number outside the range is passed over without an error, and the scan goes on.
  EXPECT_EQ(Run("LD 1\nDRTN 7, VW12"), 0) << "items 1-6 only";
  ResetRealTimeDisplays();
}

// Both PLC threads increment one double word at once: the state lock keeps the count exact and the
// rank checker silent (each thread holds its own PLC lock around the instruction, as the
// threads do).
TEST_F(PlcExecutorTest, TwoThreadsRunInstructionsOnTheSharedStateWithoutLosingACount) {
  constexpr int kRounds = 10000;
  // The two threads hold different locks, so these do not keep them apart; only the executor's own
  // lock protects the double word. The locks have real ranks, so the rank checker sees the same
  // nesting as with the PLC's threads.
  win32::CriticalSection signalLock("PlcSignalLock", win32::LockRank::PlcSignal);
  win32::CriticalSection cycleLock("PlcCycleLock", win32::LockRank::PlcCycle);
  // Returns a load of the constant 1 and an INCD on the double word at the given byte. Each worker
  // makes its own pair, so the threads share only the executor's state.
  auto increments = [](int byte) {
    PlcInstruction load = Instruction(PlcCode("LDXN"));
    load.operandCount = 1;
    load.value[0] = 1;  // a constant: the whole word, top 1
    PlcInstruction inc = Instruction(PlcCode("INCD"));
    inc.operandCount = 1;
    inc.area[0] = static_cast<int16_t>(PlcOperandArea::Variable);
    inc.width[0] = kPlcWidthDouble;
    inc.value[0] = byte;
    return std::pair{load, inc};
  };
  auto worker = [&](win32::CriticalSection& own, int byte) {
    auto [load, inc] = increments(byte);
    // Neither command has an owner, so both threads work on the scan's logic word. That does no
    // harm to the count, because each thread only ever loads 1 and the top stays true whichever LD
    // came last.
    CommandRecord task{};
    for (int i = 0; i < kRounds; ++i) {
      win32::Guard guard(own);
      task.plcInstruction = &load;
      EXPECT_EQ(ThePlcExecutor().ExecAwlInstruction(&task), 0);
      task.plcInstruction = &inc;
      EXPECT_EQ(ThePlcExecutor().ExecAwlInstruction(&task), 0);
    }
  };
  // The locks are passed by reference because std::thread copies its arguments, and both threads
  // must count in the same double word, at byte 0.
  std::thread scan(worker, std::ref(signalLock), 0);
  std::thread routine(worker, std::ref(cycleLock), 0);
  scan.join();
  routine.join();
  EXPECT_EQ(VD(0), static_cast<uint32_t>(2 * kRounds)) << "no increment lost";
}

// The scan's runs (many instructions under one hold) and an interrupt routine's single
// instructions, each thread inside its own PLC lock: the count of the double word both
// increment stays exact, the routine keeps its own logic word and the rank checker is silent.
TEST_F(PlcExecutorTest, ScanRunsAndARoutinesInstructionsShareTheStateWithoutLosingACount) {
  ASSERT_NE(PlcCycleList, nullptr);
  constexpr int kRounds = 10000;
  constexpr int kPairs = 50;  // LD 1, INCD VD0 in each scan
  std::string program;
  for (int i = 0; i < kPairs; ++i) program += "LD 1\nINCD VD0\n";
  Load(program);
  win32::CriticalSection signalLock("PlcSignalLock", win32::LockRank::PlcSignal);
  win32::CriticalSection cycleLock("PlcCycleLock", win32::LockRank::PlcCycle);
  // Only the scan thread writes this, and the test reads it after the join, so it needs no lock.
  int runs = 0;
  std::thread scan([&] {
    ExecutionContext* context = command.programContext;
    for (int round = 0; round < kRounds; ++round) {
      win32::Guard guard(signalLock);
      // Each round is a full scan from the first line, held under the scan's lock from beginning
      // to end.
      ResetPlcContextForScan(context);
      while (PlcInstruction* in = FetchPlcInstruction(context, nullptr)) {
        command.plcInstruction = in;
        const PlcRunOutcome run = ExecutePlcRun(&command, kPlcRunLimit);
        ++runs;
        ASSERT_EQ(run.result, 0);
        if (run.ranOff) break;
      }
    }
  });
  std::thread routine([&] {
    PlcInstruction load = Instruction(PlcCode("LDXN"));
    load.operandCount = 1;
    load.value[0] = 1;
    PlcInstruction inc = Instruction(PlcCode("INCD"));
    inc.operandCount = 1;
    inc.area[0] = static_cast<int16_t>(PlcOperandArea::Variable);
    inc.width[0] = kPlcWidthDouble;
    CommandRecord task{};
    task.owner = PlcCycleList;
    // One instruction a pass, as the cycle thread runs a routine: the scan may run between
    // them, and the routine's own top enables its INCD.
    for (int i = 0; i < kRounds; ++i) {
      // The lock is taken for each instruction and let go between the LD and the INCD, which opens
      // the gap where a scan's run can come in.
      for (PlcInstruction* in : {&load, &inc}) {
        win32::Guard guard(cycleLock);
        task.plcInstruction = in;
        EXPECT_EQ(ThePlcExecutor().ExecAwlInstruction(&task), 0);
      }
    }
  });
  scan.join();
  routine.join();
  // Each round adds 50 from the scan and 1 from the routine: 10000 * 51 = 510000.
  EXPECT_EQ(VD(0), static_cast<uint32_t>(kRounds * (kPairs + 1))) << "no increment lost";
  EXPECT_GE(runs, kRounds) << "each scan took at least one run";
}

}  // namespace
