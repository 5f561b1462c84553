// The drilling heads of a drilling channel from the head's settings file: each node's section
// with its defaults written back, the optional words, the drilling type, and what the head
// area keeps of the last node.
#include "server/iso/drill/drill_heads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "server/config/head_settings.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/testing/drill_executor_fixture.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

// Each node is tied to its drilling head by number, 11 or 12, and the head's process name is the
// section looked up in the settings file. Read runs the whole path: section to node settings, node
// settings to head area, defaults back to disk. The channel names a Windows path, and the scoped
// machine folder supplies the file behind it.
class DrillHeadsTest : public DrillExecutorTest {
 protected:
  DrillHeadsTest() {
    DrillChannelPart* part = nullptr;
    env_.Locked([&] { part = DrillPartOf(channel_); });
    std::strcpy(part->settingsFile, "C:\\SISTEMA\\fori.ini");
    const char* names[2] = {"FORO1", "FORO2"};
    for (int n = 0; n < 2; ++n) {
      heads_[n] = DrillHeadSettings{};
      heads_[n].headNumber = static_cast<int16_t>(11 + n);
      std::strcpy(heads_[n].processName, names[n]);
      DrillHeadTable[n] = &heads_[n];
      nodes_[n]->drillHeadLink->headNumber = static_cast<int16_t>(11 + n);
    }
    DrillHeadCount = 2;
  }
  // DrillHeadTable is global and points into this fixture's heads_, so its slots are emptied
  // before that memory goes away.
  ~DrillHeadsTest() override {
    DrillHeadTable[0] = nullptr;
    DrillHeadTable[1] = nullptr;
    DrillHeadCount = 0;
  }
  void Read() {
    env_.Locked([&] { ReadDrillHeadsForatrice(channel_, kHead); });
  }
  // Opened in binary so that the text is compared just as it was written, without line end
  // conversion.
  std::string OnDisk() const {
    std::ifstream in(machine_.SystemFile("fori.ini"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  DrillNodeSettings& Node(int n) { return nodes_[n]->drillHeadLink->drill; }

  ScopedMachineFolder machine_;
  DrillHeadSettings heads_[2];
};

// NORM gives 0x4D524F4E, with N in the low byte. QUICK packs as Q, U, I, K and skips the C, so the
// code is not simply the first four letters of the word. An unknown word gives 0, and a node
// reading such a word keeps the code it had.
TEST(DrillTypeCode, FourLettersFirstInTheLowestByte) {
  EXPECT_EQ(DrillTypeCode("QUICK"), 'Q' | 'U' << 8 | 'I' << 16 | 'K' << 24);
  EXPECT_EQ(DrillTypeCode("DEPTH"), 'D' | 'E' << 8 | 'P' << 16 | 'T' << 24);
  EXPECT_EQ(DrillTypeCode("NORM"), 'N' | 'O' << 8 | 'R' << 16 | 'M' << 24);
  EXPECT_EQ(DrillTypeCode("SLOW"), 0);
}

TEST_F(DrillHeadsTest, EachNodeReadsItsSectionAndTheHeadKeepsTheLast) {
  machine_.WriteSystemFile("fori.ini",
                           "[FORO1]\nAbilitato_2=0\nK=4.5\nTipoForatura=QUICK\n"
                           "[FORO2]\nOffsetX=12\nOffsetY=-3\nH=7\nTipoForatura=SLOW\n");
  // A value no known word produces, set beforehand so that the unknown type SLOW can be seen to
  // leave it alone.
  Node(1).typeCode = 77;
  Read();
  EXPECT_EQ(Node(0).enabled[0], 1);
  EXPECT_EQ(Node(0).enabled[1], 0);
  EXPECT_EQ(Node(0).speed, 30000.0);
  EXPECT_EQ(Node(0).feed, 3000.0);
  EXPECT_EQ(Node(0).backFeed, 100000.0);
  // An optional word's flag says whether the key was present: K is in the section, so its flag is
  // 1, while Q is missing and has 0.
  EXPECT_EQ(Node(0).kFlag, 1);
  EXPECT_EQ(Node(0).k, 4.5);
  EXPECT_EQ(Node(0).qFlag, 0) << "an optional word left out";
  EXPECT_EQ(Node(0).typeCode, DrillTypeCode("QUICK"));
  EXPECT_EQ(Node(1).typeCode, 77) << "an unknown type keeps the code";
  EXPECT_EQ(Node(1).h, 7.0);

  // The head's words are overwritten node by node, not merged. FORO1 has a K, but FORO2 has none,
  // so the head ends with drillKFlag 0.
  EXPECT_EQ(Area().drillH, 7.0) << "the last node's words";
  EXPECT_EQ(Area().drillKFlag, 0);
  EXPECT_EQ(Area().drillTypeCode, 77);
  EXPECT_EQ(Area().drillHeadOffset[0], 12.0);
  EXPECT_EQ(Words().originShift[0], 12.0) << "the offsets are the head's G92 shift";
  EXPECT_EQ(Words().originShift[1], -3.0);
  EXPECT_EQ(Area().gGroups[kGGroupOriginShift], 92);

  const std::string file = OnDisk();
  for (const char* key : {"Speed=30000", "BackFeed=100000", "Z=1", "H=10", "Abilitato_1=1"}) {
    EXPECT_NE(file.find(key), std::string::npos) << key << "\n" << file;
  }
  // Writing a default Q would make the key present at the next read and so switch on a word that
  // nobody programmed.
  EXPECT_EQ(file.find("Q="), std::string::npos) << "optional words are not written";
}

}  // namespace
}  // namespace server_testing
