// The lathe profile cycle read by the lathe reader from program text: G64 names its profile,
// the blocks up to G80 are the stock, G80 computes the passes; and every fault of a cycle ends
// the run with its message and nothing of the cycle left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/program_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/channel_settings.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/head_program_start.h"
#include "server/iso/heads/head_state.h"
#include "server/iso/lathe/lathe_block_preparation.h"
#include "server/iso/lathe/lathe_block_reader.h"
#include "server/iso/lathe/lathe_profile_cycle.h"
#include "server/iso/lathe/lathe_profile_prepare.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

namespace server_testing {
namespace {

// Indices into the arrays ordered by machine axis, such as end, start and target. Centres, stock
// points and the prepared start and end are in plane order instead, Z first and X second, so an
// arc centre reads centre[0] for Z.
constexpr int kZ = 2;
constexpr int kX = 0;

using Texts = std::vector<std::string>;
// Searched for in the log as a substring, so it has to match the logged message letter for letter.
constexpr const char* kParseError = "Errore nell'interpretazione dell'istruzione ISO";

// The last line gets its line break too, so the program does not end in an open line.
std::string Lines(const Texts& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text.append(line);
    text.append("\r\n");
  }
  return text;
}

// Two straight elements and an arc after M30, three stock points, P2.
Texts Rough(const std::string& g64 = "N20 G64 N200 N100 P2", const Texts& stock = {},
            const Texts& profile = {}) {
  // The order of the text matters: approach, G64, stock, G80 and M30, then the profile. The
  // approach sets the position from which the first rapid starts, X60 being 30 in radius.
  Texts t = {"N10 G0 X60 Z5", g64};
  // An empty list selects the default bar, so a caller cannot ask for a cycle without stock this
  // way; the profile parameter works alike.
  const Texts bar = stock.empty() ? Texts{"N30 X50 Z-50", "N40 X50 Z2", "N50 X0 Z2"} : stock;
  t.insert(t.end(), bar.begin(), bar.end());
  t.insert(t.end(), {"N60 G80", "N70 M30"});
  const Texts shape = profile.empty() ? Texts{"N100 G0 X0 Z0", "N110 G1 X20", "N120 Z-20",
                                              "N130 G3 X40 Z-30 I20 K-30", "N200 G1 Z-50"}
                                      : profile;
  // Standing behind M30, the profile is not reached by reading on from block to block, but through
  // the labels that G64 names.
  t.insert(t.end(), shape.begin(), shape.end());
  return t;
}

// Holds one command on one lathe channel, with a program file in a temporary folder. A test loads
// a program, runs it and looks at the head's cycle buffer. A test that loads again must first free
// the cycle, the ring and the context.
class LatheProfileReadTest : public IsoParserFixture {
 protected:
  LatheProfileReadTest() {
    Area().InterpreterMode = 2;
    SetModalDefaultsTornio(kHead);
    ResetPreparationTornio(kHead);
    GlobalVariables[kLatheFactorGlobal] = 1.0;
    SetExecutiveServices(&services_);
    // Kept because a test changes the ring capacity in these shared settings; the destructor puts
    // them back.
    saved_ = LatheChannelSettings();
    env_.Locked([&] {
      channel_ = AllocIsoChannelRecord();
      channel_->headNumber = kHead;
      command_ = CommandPool.NewCommand(LatheChannelList);
      command_->ownerKind = kOwnerLatheHead;
      command_->latheChannel = channel_;
    });
    *LatheLookAhead(kHead) = {};
    *LatheReader(kHead) = {};
  }
  // Undoes the constructor. The cycle goes first, while the head's records still stand, and the
  // command lets go of the channel before it is recycled, since the channel is released separately
  // afterwards.
  ~LatheProfileReadTest() override {
    env_.Locked([&] {
      FreeProfileCycleTornio(kHead);
      command_->latheChannel = nullptr;
      RecycleCommand(CommandPool, command_->owner, command_);
      // The ring is handed to the channel record instead of being freed here. A test that has
      // freed its ring must therefore have set ring_ to null, or the channel would get a dangling
      // pointer.
      channel_->lathePreparedRing = ring_;
      ReleaseIsoChannelRecord(channel_);
    });
    LatheChannelSettings() = saved_;
    *LatheReader(kHead) = {};
    SetExecutiveServices(nullptr);
  }

  // Overwrites the context and the ring without freeing what they held, so a second call needs a
  // cleanup before it.
  void Load(const Texts& lines) {
    // The folder's c directory stands for drive C, so this is the file opened below as
    // C:\TORNIO\ROUGH.PRG.
    folder_.Write("c/TORNIO/ROUGH.PRG", Lines(lines));
    env_.Locked([&] {
      command_->programContext = OpenIsoProgramTornio(-1, "C:\\TORNIO\\ROUGH.PRG", "ROUGH.PRG", 0);
      ring_ = NewLathePreparedBlockRing();
    });
    // A fatal assertion in a helper leaves the helper, not the test that called it.
    ASSERT_NE(command_->programContext, nullptr);
  }
  // The texts delivered up to M30 or the end of the run.
  Texts Run() {
    Texts texts;
    // The cap makes a reader that never comes to an end fail the test instead of hanging it.
    for (int i = 0; i < 100; ++i) {
      int16_t r = 0;
      env_.Locked([&] { r = ReadNextBlockTornio(command_, block_, ring_); });
      // Any result but 1 ends the loop, whether the program is over or a fault stopped it; callers
      // tell the two apart by the last text and the log.
      if (r != 1) break;
      texts.push_back(block_.text);
      // Checked after the text is stored, so the M30 block is among the delivered texts.
      if (block_.words.mB1Flag != 0 && block_.words.mB1 == 30) break;
    }
    return texts;
  }
  // Asks for the head's buffer afresh at each call, because the reader may free it during a run;
  // null means that no cycle is held.
  ProfileCycleBuffer* Buf() { return ProfileBufferOf(kHead); }

  IsoBlockTornio block_{};
  LathePreparedBlockRing* ring_ = nullptr;
  win32::testing::TempFolder folder_;
  // Built from folder_, so it must be declared after it.
  win32::testing::ScopedRegistry registry_{folder_};
  // Registered by address in the constructor; the destructor's body clears that pointer before
  // this member is destroyed.
  IsoExecutiveServices services_;
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord* command_ = nullptr;
  ChannelSettings saved_{};
};

TEST_F(LatheProfileReadTest, G64ReadsItsProfileTheStockFollowsAndG80ComputesThePasses) {
  // The default G64 names the end label first, N200 before N100, yet the elements below come in
  // the order of the text, from N100 on.
  Load(Rough());
  const Texts delivered = Run();
  EXPECT_EQ(delivered, (Texts{"N10 G0 X60 Z5", "N20 G64 N200 N100 P2", "N60 G80", "N70 M30"}))
      << "the stock blocks are not run, the reading went on after G64";
  ProfileCycleBuffer* b = Buf();
  ASSERT_NE(b, nullptr);
  // State 3 is what stands once G80 has computed the passes; after a refused cycle it is 0.
  EXPECT_EQ(Area().profileCycleState, 3);
  EXPECT_EQ(b->mode, 0);
  ASSERT_EQ(b->profileCount, 5) << "N100 to N200, the end block included";
  EXPECT_EQ(b->profile[0].kind, 0);
  EXPECT_DOUBLE_EQ(b->profile[1].end[kX], 10.0) << "X20 reads 10";
  EXPECT_EQ(b->profile[3].kind, 3);
  EXPECT_DOUBLE_EQ(b->profile[3].centre[0], -30.0);
  EXPECT_DOUBLE_EQ(b->profile[3].centre[1], 10.0);
  EXPECT_DOUBLE_EQ(b->profile[4].end[kZ], -50.0);
  EXPECT_DOUBLE_EQ(b->profile[4].end[kX], 20.0);
  ASSERT_EQ(b->stockCount, 3);
  EXPECT_DOUBLE_EQ(b->stock[0].p, -50.0);
  EXPECT_DOUBLE_EQ(b->stock[0].q, 25.0) << "X50 reads 25";
  // Fatal, because the checks below index the generated list, up to its last element.
  ASSERT_GT(b->generatedCount, 3);
  EXPECT_EQ(b->generated[0].kind, 0);
  EXPECT_DOUBLE_EQ(b->generated[0].start[kZ], 5.0) << "from where the head stood at G64";
  EXPECT_DOUBLE_EQ(b->generated[0].start[kX], 30.0);
  // Z2 and X25 are the second stock point, N40 X50 Z2.
  EXPECT_DOUBLE_EQ(b->generated[0].end[kZ], 2.0);
  EXPECT_DOUBLE_EQ(b->generated[0].end[kX], 25.0);
  EXPECT_EQ(b->ring, nullptr) << "the profile ring lives only while the profile is read";
  const MotionElement& last = b->generated[b->generatedCount - 1];
  EXPECT_DOUBLE_EQ(Area().newestPreparedPosition[kZ], last.end[kZ])
      << "the blocks after G80 start where the passes end";
  EXPECT_DOUBLE_EQ(Area().newestPreparedPosition[kX], last.end[kX]);
}

TEST_F(LatheProfileReadTest, ProfileBlocksReadTheirWordsAgainstTheSnapshot) {
  struct Row {
    const char* name;
    Texts profile;
    int16_t count;
    double lastZ, lastX;
  };
  // The counts include the lead-in N100. In the first row X20 gives 10 and G91 X4 adds a full 4,
  // hence 14. In the second, Z-10 and Z-30 lie on one line at X20, so six blocks leave five
  // elements.
  const Row rows[] = {
      {"an incremental X adds to the snapshot's value, not halved",
       {"N100 G0 X0 Z0", "N110 G1 X20", "N120 Z-30", "N130 G91 X4", "N200 G90 Z-50"},
       5,
       -50.0,
       14.0},
      {"of two collinear blocks the first is dropped",
       {"N100 G0 X0 Z0", "N110 G1 X20", "N120 Z-10", "N130 Z-30", "N140 X40", "N200 Z-50"},
       5,
       -50.0,
       20.0},
      {"G50 and G51 inside the profile change nothing",
       {"N100 G0 X0 Z0", "N110 G1 X20", "N115 G51", "N120 Z-30", "N130 X40", "N135 G50",
        "N200 Z-50"},
       7,  // the G50 and G51 blocks are elements without length (kind 99)
       -50.0,
       20.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Load(Rough("N20 G64 N100 N200 P2", {}, r.profile));
    (void)Run();
    // Fatal, since the checks below dereference the buffer; the log is printed to show why the
    // cycle is missing.
    ASSERT_NE(Buf(), nullptr) << env_.Log();
    EXPECT_EQ(Buf()->profileCount, r.count);
    const MotionElement& last = Buf()->profile[Buf()->profileCount - 1];
    EXPECT_DOUBLE_EQ(last.end[kZ], r.lastZ);
    EXPECT_DOUBLE_EQ(last.end[kX], r.lastX);
    // The next row's load would overwrite these pointers, so the row frees what it opened.
    env_.Locked([&] {
      FreeProfileCycleTornio(kHead);
      FreePreparedBlockRing(ring_);
      FreeIsoContextTornio(command_->programContext);
    });
    ring_ = nullptr;
    command_->programContext = nullptr;
    // Modes and positions left by this row, such as its last target, must not reach the next one.
    SetModalDefaultsTornio(kHead);
    ResetPreparationTornio(kHead);
  }
}

TEST_F(LatheProfileReadTest, ABadCycleEndsTheRunWithItsMessageAndLeavesNothing) {
  Texts longStock, longProfile = {"N100 G0 X0 Z0"};
  // Z0 to Z-32 makes 33 points, one more than the stock takes.
  for (int i = 0; i < 33; ++i) longStock.push_back("X50 Z" + std::to_string(-i));
  // X alternates between 20 and 22 so that no two neighbouring blocks are collinear; otherwise the
  // reader would drop some and the count would stay under the limit. With N100 and N200 there are
  // 52 elements.
  for (int i = 1; i <= 50; ++i) {
    longProfile.push_back("N" + std::to_string(100 + i) + " G1 X" +
                          std::to_string(i % 2 ? 20 : 22) + " Z" + std::to_string(-i));
  }
  longProfile.push_back("N200 G1 Z-60");
  // One broken program with the message it must log. The detail is a further text to be found in
  // the log, here the faulty block, and a ringCapacity of 0 stands for the usual 128.
  struct Row {
    const char* name;
    Texts program;
    const char* message;
    const char* detail = "";
    int ringCapacity = 0;
  };
  // Each row breaks one thing. The ring of 3 is too short for the five profile blocks. P0.01 over
  // a bar of radius 25 asks for up to 2500 levels, which overruns the 2000 elements even at one
  // element a level.
  const Row rows[] = {
      {"a depth of 0 on G64", Rough("N20 G64 N100 N200 P0"), kParseError,
       "Codice: N20 G64 N100 N200 P0"},
      {"P0 on a stock block", Rough("N20 G64 N100 N200 P2", {"X50 Z-50", "X50 Z2 P0", "X0 Z2"}),
       kParseError, "Codice: X50 Z2 P0"},
      {"a missing start label", Rough("N20 G64 N300 N400 P2"),
       "Errore per la chiamata non trovata"},
      {"the end of the file before the end label", Rough("N20 G64 N100 N900 P2"),
       "Errore per la chiamata non trovata"},
      {"a line of the profile that does not parse",
       Rough("N20 G64 N100 N200 P2", {}, {"N100 G0 X0 Z0", "N110 G1 X20 P", "N200 Z-50"}),
       kParseError, "Codice: N110 G1 X20 P"},
      {"a 33rd stock point", Rough("N20 G64 N100 N200 P2", longStock), "Errore caricamento Enti"},
      {"a 51st profile element", Rough("N20 G64 N100 N200 P2", {}, longProfile),
       "Errore caricamento Enti"},
      {"a profile longer than the ring", Rough("N20 G64 N100 N200 P2"),
       "Errore caricamento Istruzioni CNC", "", 3},
      {"more than 2000 elements", Rough("N20 G64 N100 N200 P0.01"), "Errore caricamento Enti"},
  };
  // A good run first: what the reader keeps from its first run on is not the cycle's.
  Load(Rough());
  (void)Run();
  // Freed before the loop, so that the block count taken in the first row holds nothing of this
  // run.
  env_.Locked([&] {
    FreeProfileCycleTornio(kHead);
    FreePreparedBlockRing(ring_);
    FreeIsoContextTornio(command_->programContext);
  });
  ring_ = nullptr;
  command_->programContext = nullptr;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LatheChannelSettings().NumMaxBlocchiG42G41 = r.ringCapacity != 0 ? r.ringCapacity : 128;
    // The log grows over the whole test, so each row searches only what was added after this
    // point.
    const size_t logFrom = env_.Log().size();
    // Counted before the load, so the row's ring and context are in neither count once they are
    // freed; a block left over by the cycle would show as a difference.
    const int64_t blocks = LiveBlockCount();
    Load(r.program);
    const Texts delivered = Run();
    // Blocks ahead of the fault may well be delivered, so the test is that M30 was not reached.
    // The check for empty comes first because back() needs an element.
    EXPECT_TRUE(delivered.empty() || delivered.back() != "N70 M30") << "the run ended";
    const std::string log = env_.Log().substr(logFrom);
    EXPECT_NE(log.find(r.message), std::string::npos) << log;
    EXPECT_NE(log.find(r.detail), std::string::npos) << log;
    size_t times = 0;
    for (size_t at = log.find(r.message); at != std::string::npos;
         at = log.find(r.message, at + 1)) {
      ++times;
    }
    EXPECT_EQ(times, 1u) << "logged once";
    // The reader itself must have freed the cycle, which is why the cleanup of this loop does not
    // do it.
    EXPECT_EQ(Buf(), nullptr);
    EXPECT_EQ(Area().profileCycleState, 0);
    // Reached through the context, so it is read before the context is freed below.
    const ProgramRecord* file = command_->programContext->program;
    EXPECT_EQ(IsoReadingContext(command_), command_->programContext) << "the caller's context";
    EXPECT_LT(file->currentSourceLine, 40) << "reading stopped among the program's own lines";
    env_.Locked([&] {
      FreePreparedBlockRing(ring_);
      FreeIsoContextTornio(command_->programContext);
    });
    ring_ = nullptr;
    command_->programContext = nullptr;
    EXPECT_EQ(LiveBlockCount(), blocks) << "nothing of the cycle left";
    SetModalDefaultsTornio(kHead);
    ResetPreparationTornio(kHead);
  }
}

TEST_F(LatheProfileReadTest, ToolNoseDataTurnsTheAllowancesIntoAnOffsetAndAShift) {
  struct Row {
    int16_t orientation;
    const char* g64;
    double distance, firstShift, secondShift;
    int16_t mode;
  };
  const Row rows[] = {
      {0, "N20 G64 N100 N200 P2 I0.5 K0.2", 0.0, 0.0, 0.0, 0},
      {3, "N20 G64 N100 N200 P2 I0.5 K0.2", 0.2, 0.0, 0.3, 0},
      {3, "N20 G64 N100 N200 P2 I0.2 K0.5", 0.2, -0.3, 0.0, 0},
      {0, "N20 G64 N100 N200 P2 R3", 0.0, 0.0, 0.0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.g64);
    Area().toolOrientation = r.orientation;
    Load(Rough(r.g64, {"X50 Z-50", "X50 Z2", "X0 Z2", "X0 Z3"}));
    // Only up to the G64: the profile is read, its allowances set.
    for (int i = 0; i < 2; ++i) {
      // Two reads: N10, then the G64 that reads the whole profile. G80 is not reached, so no
      // passes are computed.
      env_.Locked([&] { (void)ReadNextBlockTornio(command_, block_, ring_); });
    }
    ASSERT_NE(Buf(), nullptr);
    EXPECT_NEAR(Buf()->offsetDistance, r.distance, 1e-12);
    EXPECT_NEAR(Buf()->firstShift, r.firstShift, 1e-12);
    EXPECT_NEAR(Buf()->secondShift, r.secondShift, 1e-12);
    EXPECT_EQ(Buf()->mode, r.mode) << "R wins";
    // The cycle is still open here, with G80 unread, so it has to be freed explicitly.
    env_.Locked([&] {
      FreeProfileCycleTornio(kHead);
      FreePreparedBlockRing(ring_);
      FreeIsoContextTornio(command_->programContext);
    });
    ring_ = nullptr;
    command_->programContext = nullptr;
  }
  Area().toolOrientation = 0;
}

// Calls the compensation directly, without a program. The line runs from 0,0 to 10,0 in plane
// order, so its left is the positive second axis and both ends move from 0 to 0.5.
TEST_F(LatheProfileReadTest, AnOffsetOfHalfMovesALineToItsLeft) {
  ProfileCycleBuffer buf{};
  buf.snapshot.planeAxis[0] = kZ;
  buf.snapshot.planeAxis[1] = kX;
  buf.offsetDistance = 0.5;
  IsoBlockTornio b{};
  b.prepared.compensationSide = 1;
  b.prepared.end[0] = 10.0;
  // Without a ring there is no earlier element to join, which leaves the plain offset line to
  // check.
  EXPECT_EQ(CompensateProfileBlockTornio(b, buf, nullptr), 1);
  EXPECT_DOUBLE_EQ(b.prepared.plainStart[0], 0.0);
  EXPECT_DOUBLE_EQ(b.prepared.plainStart[1], 0.5);
  EXPECT_DOUBLE_EQ(b.prepared.plainEnd[0], 10.0);
  EXPECT_DOUBLE_EQ(b.prepared.plainEnd[1], 0.5);
}

}  // namespace
}  // namespace server_testing

namespace server_testing {
namespace {

// A V notch narrower than the offset: the notch's first flank would run backwards, so the
// second flank joins the element before the notch and the first flank is dropped.
TEST_F(LatheProfileReadTest, ANotchNarrowerThanTheOffsetIsBridged) {
  // Built by hand with a ring of its own, which the test allocates here and frees at the end.
  ProfileCycleBuffer buf{};
  buf.snapshot.planeAxis[0] = kZ;
  buf.snapshot.planeAxis[1] = kX;
  buf.offsetDistance = 2.0;
  env_.Locked([&] { buf.ring = NewLathePreparedBlockRing(); });
  // Five points make four moves: up to the corner, along to 10,0, down the first flank to 11,-5
  // and up the second to 12,0. Offset by 2, the first flank would run from about 11.64,2 to
  // 11,5.20, upwards where the flank goes down.
  const double points[][2] = {{0, -10}, {0, 0}, {10, 0}, {11, -5}, {12, 0}};
  for (int i = 1; i < 5; ++i) {
    IsoBlockTornio b{};
    b.prepared.compensationSide = 1;
    // The compensated points start out equal to the programmed ones; the compensation then moves
    // them to where neighbouring offsets meet.
    b.prepared.start[0] = b.prepared.compensatedStart[0] = points[i - 1][0];
    b.prepared.start[1] = b.prepared.compensatedStart[1] = points[i - 1][1];
    b.prepared.end[0] = b.prepared.compensatedEnd[0] = points[i][0];
    b.prepared.end[1] = b.prepared.compensatedEnd[1] = points[i][1];
    // The target is indexed by machine axis, unlike the plane-ordered start and end above.
    b.prepared.target[kZ] = points[i][0];
    b.prepared.target[kX] = points[i][1];
    // Compensated before it is put, so the ring then holds just the elements ahead of it, whose
    // ends the compensation can still move.
    env_.Locked([&] {
      (void)CompensateProfileBlockTornio(b, buf, buf.ring);
      (void)PutPreparedBlockTornio(b, buf.ring);
    });
  }
  IsoBlockTornio* e[4] = {};
  // Index 0 is the oldest element. A dropped element keeps its place and is merely marked, so the
  // second flank is still at index 3.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(GetPreparedBlockTornio(i, &e[i], buf.ring));
  EXPECT_EQ(e[2]->prepared.cutOutMark, 1) << "the first flank is dropped";
  EXPECT_EQ(e[1]->prepared.cutOutMark, 0);
  EXPECT_EQ(e[3]->prepared.cutOutMark, 0);
  EXPECT_NEAR(e[1]->prepared.compensatedEnd[1], 2.0, 1e-9);
  // The second flank's offset passes through about 9.0388,-4.6078 with slope 5; it reaches height
  // 2 after 6.6078 / 5 = 1.3216 more, at about 10.3604. The tolerance is wide because the expected
  // value is rounded.
  EXPECT_NEAR(e[1]->prepared.compensatedEnd[0], 10.360390, 1e-5) << "on the second flank's offset";
  // Both ends must be the same point, or the path would have a gap where the flank was dropped.
  EXPECT_NEAR(e[3]->prepared.compensatedStart[0], e[1]->prepared.compensatedEnd[0], 1e-12);
  // The first move goes up, so its left is towards negative Z: its offset at -2 meets the second
  // element's offset at height 2.
  EXPECT_NEAR(e[0]->prepared.compensatedEnd[0], -2.0, 1e-9) << "the first corner on both offsets";
  EXPECT_NEAR(e[0]->prepared.compensatedEnd[1], 2.0, 1e-9);
  env_.Locked([&] { FreePreparedBlockRing(buf.ring); });
}

}  // namespace
}  // namespace server_testing
