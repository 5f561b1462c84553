// The drilling program reader: header keys, point words, tool summary, depth mode, shapes
// and their replication by heads, and reads that fail.
#include "hmibase/file_mfr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"

namespace {

// Each test writes a short program text to a temporary file, lets CFileMFR parse it and compares
// the header, holes, shapes and tool summary with literal values. Most go through Read, which gets
// all four results in one call and leaves them in the fixture, where Xs and Hole look into the
// hole list. Tests of the header end and of repeated reads build their own reader and call its
// single-result methods. The text here has no line that ends a header, so a body must follow it.
constexpr const char* kHeader =
    ">TotalHoles = 10\n>Xmin = 1.5\n>Xmax = 100\n>Ymin = -2\n>Ymax = 50\n";

class FileMfrTest : public ::testing::Test {
 protected:
  // Every text goes to the same p.mfr, so a later Write changes what a reader already built on
  // that path will read next.
  std::string Write(const std::string& text) { return folder_.Write("p.mfr", text); }
  // Reads text; holes, summary and shapes of a successful read.
  bool Read(const std::string& text) {
    CFileMFR reader(Write(text).c_str());
    // Results of an earlier Read in the same test must not satisfy later checks. header_ is left
    // as it was, so the reader itself has to reset it.
    holes_.reset();
    shapes_.reset();
    summary_.clear();
    return reader.DammiStruttureDati(header_, holes_, shapes_, summary_);
  }
  std::vector<double> Xs() const {
    std::vector<double> xs;
    for (const auto& p : *holes_) xs.push_back(p->dX);
    return xs;
  }
  // There is no bounds check: i must be below the list's size, so check the size first.
  const SPunto& Hole(size_t i) const { return **std::next(holes_->begin(), long(i)); }

  win32::testing::TempFolder folder_;
  CHeaderMFR header_;
  std::unique_ptr<CListaPunti> holes_;
  std::unique_ptr<CListaShape> shapes_;
  CStringArray summary_;
};

TEST_F(FileMfrTest, HeaderKeysAndTheirDefaults) {
  ASSERT_TRUE(Read(std::string(kHeader) +
                   ">TotalTools = 3\n>HeadsNumber = 2\n>Unit = MM\n>FiducialsEnable = 1\n"
                   ">X1fiducial = 5\n>Y1fiducial = 6\n>D1fiducial = 2.5\n>X2fiducial = 7\n"
                   ">Y2fiducial = 8\n>D2fiducial = 3\n>Xoffset = 10\n>Yoffset = -20\n"
                   ";comment\nX1Y1\n"));
  EXPECT_EQ(header_.GetNumeroFori(), 10);
  EXPECT_EQ(header_.GetXmin(), 1.5);
  EXPECT_EQ(header_.GetXmax(), 100);
  EXPECT_EQ(header_.GetYmin(), -2);
  EXPECT_EQ(header_.GetYmax(), 50);
  EXPECT_EQ(header_.GetNumeroUtensili(), 3);
  EXPECT_EQ(header_.GetNumeroTeste(), 2);
  EXPECT_EQ(header_.GetUnitaMisura(), "mm");
  EXPECT_TRUE(header_.GetAbilitaFiduciari());
  EXPECT_EQ(header_.GetFiduciario1D(), 2.5);
  EXPECT_EQ(header_.GetFiduciario2Y(), 8);
  EXPECT_EQ(header_.GetOffsetX(), 10);
  EXPECT_EQ(header_.GetOffsetY(), -20);

  struct Case {
    const char* line;
    const char* unit;
    int heads;
  } cases[] = {{">Unit = inch\n", "inches", 1},
               {"", "", 1},
               {">HeadsNumber = 0\n", "", 1},
               {">HeadsNumber = -3\n", "", 1}};
  // These texts leave out kHeader, yet header_ still holds the first read's values. Xmin 0 instead
  // of 1.5 shows that a read resets keys it does not find, and a missing, zero or negative head
  // count becomes 1.
  for (const Case& c : cases) {
    ASSERT_TRUE(Read(std::string(c.line) + "X1\n")) << c.line;
    EXPECT_EQ(header_.GetUnitaMisura(), c.unit) << c.line;
    EXPECT_EQ(header_.GetNumeroTeste(), c.heads) << c.line;
    EXPECT_EQ(header_.GetXmin(), 0) << c.line;
  }
  // The copy keeps every field.
  CHeaderMFR copy;
  copy = header_;
  EXPECT_EQ(CHeaderMFR(copy).GetNumeroTeste(), 1);
}

TEST_F(FileMfrTest, AHeaderNeedsALineThatEndsIt) {
  // Neither a comment nor a T line ends the header, so the file runs out first and the read fails
  // although every key was present.
  CFileMFR reader(Write(std::string(kHeader) + ";no body\nT1\n").c_str());
  CHeaderMFR header;
  EXPECT_FALSE(reader.DammiIntestazione(header));
  CFileMFR missing(folder_.File("none.mfr").c_str());
  EXPECT_FALSE(missing.DammiIntestazione(header));
  CListaPunti holes;
  EXPECT_FALSE(missing.DammiListaPunti(&holes));
  // A Shape line, a Depth line, or a line that begins with N or X ends it.
  for (const char* end : {">Shape = 0\n>Xmin = 0\n>Xmax = 0\n>Ymin = 0\n>Ymax = 0\n>EndShape\n",
                          ">Depth = ON\n", "N10 X1\n", "X1\n"}) {
    CFileMFR ok(Write(std::string(kHeader) + end).c_str());
    EXPECT_TRUE(ok.DammiIntestazione(header)) << end;
    EXPECT_EQ(header.GetNumeroFori(), 10);
  }
}

TEST_F(FileMfrTest, PointWordsAndTheToolSummary) {
  ASSERT_TRUE(Read("X10.5Y-3T2D4.2#6\nX12 #3\n"));
  // The second line has only X and a count, so Y, tool and diameter carry over from the first.
  ASSERT_EQ(holes_->size(), 2u);
  EXPECT_EQ(Hole(0).dX, 10.5);
  EXPECT_EQ(Hole(0).dY, -3);
  EXPECT_EQ(Hole(0).nUtensile, 2);
  EXPECT_EQ(Hole(0).dDiametro, 4.2);
  EXPECT_EQ(Hole(0).dProfondita, kProfonditaAssente);
  EXPECT_EQ(Hole(1).dX, 12);
  EXPECT_EQ(Hole(1).dY, -3);
  EXPECT_EQ(Hole(1).nUtensile, 2);
  EXPECT_EQ(Hole(1).dDiametro, 4.2);
  // The second line names no tool, so its #3 is not added: the count stays 6, not 9.
  EXPECT_EQ(summary_, CStringArray{"2,4.200,6"});

  ASSERT_TRUE(Read("X1T1D1#4\nX10.5Y-3T2D4.2#6\nX12 #3\nX12 T2 #3\n"));
  // Tool 2 gets 6 from its first line and 3 from the last, which names T2 again. The line between
  // them without T adds nothing.
  EXPECT_EQ(summary_, (CStringArray{"1,1.000,4", "2,4.200,9"}));

  // A tool that comes back starts a run of its own; T2.9 is tool 2.
  ASSERT_TRUE(Read("X1T1D1#4\nX2T2.9D2#5\nX3T1#1\n"));
  // The last line has no D, so tool 1 comes back with the diameter in force, 2.000, not with its
  // earlier 1.000.
  EXPECT_EQ(summary_, (CStringArray{"1,1.000,4", "2,2.000,5", "1,2.000,1"}));
  EXPECT_EQ(Hole(1).nUtensile, 2);

  // Words out of order are not seen; a line without X makes nothing.
  ASSERT_TRUE(Read("X1 T3 Y2\nT2 D5 #10\n"));
  ASSERT_EQ(holes_->size(), 1u);
  // Y2 is found beyond T3, but the T passed over on the way is lost and the tool stays 0.
  EXPECT_EQ(Hole(0).dY, 2);
  EXPECT_EQ(Hole(0).nUtensile, 0);
  EXPECT_TRUE(summary_.empty());
}

TEST_F(FileMfrTest, AToolChangeWithoutCountStartsARunOfItsOwn) {
  ASSERT_TRUE(Read("X1T1D1#4\nX2T2D2\nX3T2#5\nX4T2#1\n"));
  // T2 opens its run without a count, and the later 5 and 1 add up to 6 there, leaving tool 1 at
  // 4.
  EXPECT_EQ(summary_, (CStringArray{"1,1.000,4", "2,2.000,6"}));
  EXPECT_EQ(holes_->size(), 4u);
}

TEST_F(FileMfrTest, DepthModeInTheHeaderAndTheBody) {
  ASSERT_TRUE(
      Read("X1 Y1 K-5\n>Depth = ON\nX1 Y1 K-5\nX2\n>Depth = OFF\nX1 Y1 K-5\n"
           ";Depth = ON\nX3\n"));
  ASSERT_EQ(holes_->size(), 5u);
  // Until a Depth line switches the mode on, K is ignored and the depth is the absent value.
  EXPECT_EQ(Hole(0).dProfondita, kProfonditaAssente);
  EXPECT_EQ(Hole(1).dProfondita, -5);
  EXPECT_EQ(Hole(2).dProfondita, -5);  // K in force
  EXPECT_EQ(Hole(3).dProfondita, kProfonditaAssente);
  EXPECT_EQ(Hole(4).dProfondita, -5);  // a comment line switches it too
  // Here the Depth line is also the one that ends the header, and its setting must still reach the
  // points after it.
  ASSERT_TRUE(Read(">Depth = OFF\nX1 K-5\n"));
  EXPECT_EQ(Hole(0).dProfondita, kProfonditaAssente);
  ASSERT_TRUE(Read(">Depth = ON\nX1 K-5\n"));
  EXPECT_EQ(Hole(0).dProfondita, -5);
}

// Builds a block with the box keys in the order the reader wants. Each offset line holds the copy
// number, from 1, and its offset, so copy 4 gets 400. Count and offsets are separate so that a
// test can supply too few offsets.
std::string Shape(int count, int offsets, const std::string& points) {
  std::string text =
      ">Shape = " + std::to_string(count) + "\n>Xmin = 1\n>Xmax = 2\n>Ymin = 3\n>Ymax = 4\n";
  for (int k = 1; k <= offsets; ++k)
    text += ">Xoffset = " + std::to_string(k) + "," + std::to_string(k * 100) + "\n";
  return text + points + ">EndShape\n";
}

TEST_F(FileMfrTest, ShapesRepeatTheirPointsByHeads) {
  ASSERT_TRUE(Read(">HeadsNumber = 2\n" + Shape(4, 4, "X1 T1\nX2\n")));
  // Two heads take copies 1 and 2 in the first pass, and each point is drilled by both before the
  // next: 101, 201, then 102, 202. The second pass does the same with offsets 300 and 400.
  EXPECT_EQ(Xs(), (std::vector<double>{101, 201, 2 + 100, 2 + 200, 301, 401, 302, 402}));
  ASSERT_EQ(shapes_->size(), 1u);
  const SShape& s = *shapes_->front();
  EXPECT_EQ(s.nRipetizioni, 4);
  EXPECT_EQ(s.dXmin, 1);
  EXPECT_EQ(s.dYmax, 4);
  EXPECT_EQ(s.dOffsetX[3], 400);
  EXPECT_EQ(s.nUtensile, 1);

  // Three heads on five copies: the last pass drills two.
  ASSERT_TRUE(Read(">HeadsNumber = 3\n" + Shape(5, 5, "X1\n")));
  EXPECT_EQ(Xs(), (std::vector<double>{101, 201, 301, 401, 501}));

  // Count 0: no offsets, no holes, the shape stays.
  ASSERT_TRUE(Read(Shape(0, 0, "X1 T1\n") + "X7\n"));
  EXPECT_EQ(Xs(), std::vector<double>{7});
  EXPECT_EQ(shapes_->size(), 1u);

  // The count inside a shape is times its copies.
  ASSERT_TRUE(Read(Shape(4, 4, "X1 T1 D1 #5\n")));
  EXPECT_EQ(summary_, CStringArray{"1,1.000,20"});

  // 300 copies: all drilled, 255 offsets kept.
  ASSERT_TRUE(Read(Shape(300, 300, "X0\n")));
  ASSERT_EQ(holes_->size(), 300u);
  // Copy 300 is drilled at 0 + 300 * 100, though its offset lies beyond those the shape keeps.
  EXPECT_EQ(Xs().back(), 30000);
  EXPECT_EQ(shapes_->front()->dOffsetX[254], 25500);
}

TEST_F(FileMfrTest, BadBodiesFail) {
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"X1\n>EndShape\n", "EndShape outside a block"},
      {"X1\n>Xmin = 3\n", "a header key in the body"},
      {">Shape = 2\n>Xmin = 1\n>Xmax = 2\n>Ymin = 3\n", "box cut by the end"},
      {">Shape = 2\n>Xmin = 1\n>Ymin = 3\n>Xmax = 2\n>Ymax = 4\n", "box out of order"},
      {Shape(2, 1, "X1\n"), "offset of copy 2 missing"},
      {">Shape = 2000000000\n>Xmin = 1\n>Xmax = 2\n>Ymin = 3\n>Ymax = 4\n>Xoffset = 1,5\n",
       "a huge count ends with the file"},
      {">Shape = 1\n>Xmin = 1\n>Xmax = 2\n>Ymin = 3\n>Ymax = 4\n>Xoffset = 1,5\nX1\n",
       "no EndShape"},
      {">Shape = 1\n>Xmin = 1\n>Xmax = 2\n>Ymin = 3\n>Ymax = 4\n>Xoffset = 1,5\n>Unit = mm\n"
       ">EndShape\n",
       "other directive in a block"},
  };
  // Each text starts with X or a Shape line, either of which ends the header, so the body is what
  // fails. The huge count has one offset line, so the read must stop when the lines run out.
  for (const Case& c : cases) EXPECT_FALSE(Read(c.text)) << c.why;
}

TEST_F(FileMfrTest, LongLinesAreOneLineAndLongNumbersAreBounded) {
  // A tail beginning with X past 255 characters is not a hole of its own.
  std::string line = "X1 Y2 ;" + std::string(248, ' ') + "X5\n";
  // Seven characters and 248 spaces make 255, so X5 starts exactly where a reader taking 255
  // characters at a time would begin a new piece.
  ASSERT_EQ(line.size(), 258u);
  ASSERT_TRUE(Read(line));
  ASSERT_EQ(holes_->size(), 1u);
  EXPECT_EQ(Hole(0).dX, 1);
  EXPECT_EQ(Hole(0).dY, 2);
  // A 300-digit number is read from its first 127 characters; the run ends at its end.
  ASSERT_TRUE(Read("X" + std::string(300, '1') + "Y7\n"));
  ASSERT_EQ(holes_->size(), 1u);
  // 127 ones make about 1.11e126, while all 300 would give about 1.11e299. Y7 is still found
  // because the remaining digits are skipped.
  EXPECT_NEAR(Hole(0).dX, 1.11111e126, 1e121);
  EXPECT_EQ(Hole(0).dY, 7);
  // CR LF line ends.
  ASSERT_TRUE(Read(">Unit = inch\r\nX1\r\n>Depth = ON\r\nX2 K3\r\n"));
  EXPECT_EQ(Hole(1).dProfondita, 3);
}

TEST_F(FileMfrTest, AReadAfterAFailedOneStartsAfresh) {
  const std::string path = Write("X1T1#1\nX2\n>Bad\n");
  CFileMFR reader(path.c_str());
  CListaPunti holes;
  // Two good points come before the unknown directive, so the failure leaves a partly read state
  // behind.
  EXPECT_FALSE(reader.DammiListaPunti(&holes));
  CStringArray summary;
  EXPECT_FALSE(reader.DammiListaDiametri(summary));
  Write("X1T1#1\nX2\n");
  ASSERT_TRUE(reader.DammiListaPunti(&holes));
  // Two holes, not four: the points read before the failure do not survive into the new read.
  EXPECT_EQ(holes.size(), 2u);
  ASSERT_TRUE(reader.DammiListaDiametri(summary));
  EXPECT_EQ(summary, CStringArray{"1,0.000,1"});
  CListaShape shapes;
  EXPECT_TRUE(reader.DammiListaShape(&shapes));
  // Handing the lists over starts afresh: the next pass reads the file again, once.
  CHeaderMFR header;
  std::unique_ptr<CListaPunti> own;
  std::unique_ptr<CListaShape> ownShapes;
  ASSERT_TRUE(reader.DammiStruttureDati(header, own, ownShapes, summary));
  EXPECT_EQ(own->size(), 2u);
  // The first call gave its lists away, so this one needs a fresh read. It must yield two holes
  // again, and one summary line although summary came in filled.
  ASSERT_TRUE(reader.DammiStruttureDati(header, own, ownShapes, summary));
  EXPECT_EQ(own->size(), 2u);
  EXPECT_EQ(summary, CStringArray{"1,0.000,1"});
}

}  // namespace
