/*
 * Checks the conversion of a drawing into a numbered ISO program by comparing the written text
 * block by block, together with the counts reported for what was left out. A test fills a drawing
 * in memory or loads one from DXF, changes a few parameters, converts into a temporary folder and
 * reads the file back. Entities kept in blocks go through the INSERT writer directly, on a file
 * the test opened. Where the geometry is hard to state by hand, ezdxf or the isopath printer
 * serves as an independent judge, and those parts are skipped when the tool is not there. A
 * refused conversion must leave the earlier program file as it was.
 */
#include "iso_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drawing_object.h"
#include "model_fixture.h"

namespace durvane {
namespace {

namespace fs = std::filesystem;
using fixture::Drawing;
using fixture::HaveEzdxf;
using fixture::ReadAll;

// The last line gets its CR LF too, so a program without a final line end fails the comparison.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Copies exactly EntityDataSize(kind) bytes, so data must point to the struct that belongs to
// kind; a shorter one would be read past its end. The result is AddEntity's, which the deletion
// case hands on to DeleteEntity.
uint32_t Add(DrawingHandle h, uint16_t kind, const void* data, uint32_t block = 0) {
  EntityHeader header{};
  header.kind = kind;
  header.colour = 256;
  // Zeroed and of the largest size, so one buffer takes any kind and the bytes behind a short
  // struct are defined.
  alignas(8) unsigned char copy[kMaxEntityData]{};
  std::memcpy(copy, data, EntityDataSize(kind));
  return AddEntity(h, block, &header, copy);
}

void Line(DrawingHandle h, double x1, double y1, double x2, double y2, uint32_t block = 0) {
  const LineData d{{x1, y1, 0}, {x2, y2, 0}};
  Add(h, ENT_LINE, &d, block);
}
void Circle(DrawingHandle h, double x, double y, double r, uint32_t block = 0) {
  const CircleData d{{x, y, 0}, r};
  Add(h, ENT_CIRCLE, &d, block);
}
// Angles are degrees, counter-clockwise. Centre (20, 0), radius 10, 0 to 180 runs from (30, 0) to
// (10, 0); the program enters at (10, 0), the end nearer the origin, so the arc is travelled
// backwards and comes out as G02.
void ArcAt(DrawingHandle h, double x, double y, double r, double a0, double a1) {
  const ArcData d{{x, y, 0}, r, a0, a1};
  Add(h, ENT_ARC, &d);
}
// Vertices as the store holds them (reverse file order), each with its bulge.
void Poly(DrawingHandle h, std::vector<PolylineVertex> v, uint16_t flags = 0) {
  // d points into v, which lasts until this function returns. Taking v by value lets the callers
  // pass a braced list.
  PolylineData d{v.data(), static_cast<uint32_t>(v.size()), flags};
  Add(h, ENT_POLYLINE, &d);
}
// The bulge bends the segment between this vertex and the one stored before it; on the first
// vertex of a closed polyline it bends the closing segment. Its sign counts in file order, so
// travelling in stored order turns it round: a positive bulge is cut as G02, a negative one as
// G03.
PolylineVertex V(double x, double y, double bulge = 0) { return {x, y, 0, {}, bulge, 0}; }

// A conversion's parameters, target file and report in one object. The folder goes with the
// object, so whatever a conversion leaves in it is gone after the test.
class Program {
 public:
  Program() {
    // The process id keeps test processes running side by side apart, the counter the objects
    // within one process.
    folder_ = fs::temp_directory_path() /
              ("durvane_iso_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(folder_);
    path_ = (folder_ / "OUT.PRG").string();
    std::strcpy(p.NomeFile, path_.c_str());
  }
  ~Program() { fs::remove_all(folder_); }
  int Convert(DrawingHandle h) {
    // One object may convert several times; without the clearing, an entry of the last run would
    // pass as one of this run.
    report.clear();
    return ScriviProgrammaPrincipale(h, p,
                                     [&](const std::string& m, uint32_t n) { report[m] = n; });
  }
  std::string Text() const { return ReadAll(path_); }
  const std::string& path() const { return path_; }
  const fs::path& folder() const { return folder_; }

  ParametriConversione p;
  ConversionReport report;

 private:
  static inline int counter_ = 0;
  fs::path folder_;
  // Fixed at construction. NomeFile holds a copy, so a test can aim the conversion at another
  // target while Text still reads OUT.PRG.
  std::string path_;
};

// One conversion: how to fill the drawing, what to change in the parameters, and the whole program
// expected, without line ends.
struct Case {
  const char* name;
  std::function<void(DrawingHandle)> drawing;
  std::function<void(ParametriConversione&)> parameters;
  std::vector<std::string> program;
  // Left empty, it demands that nothing was reported, since the maps are compared whole.
  ConversionReport report = {};
};

// For cases that run on the parameters as constructed: a main program, feed 5000, and entities
// joined over gaps of up to 5.
const auto kDefaults = [](ParametriConversione&) {};

TEST(IsoProgramTest, ProgramTexts) {
  char far[256];
  // The program prints three decimals, so 1e200 takes 201 digits before the point. Letting printf
  // produce them gives the exact digits of the double, and 256 characters hold them.
  std::snprintf(far, sizeof far, "%.3f", 1e200);
  const std::vector<Case> cases = {
      // Their distance overflows the doubles: the far line is still the next one.
      {"ends too far apart for a finite distance",
       [](DrawingHandle h) { Line(h, 0, 0, 10, 0), Line(h, 0, 1e200, 5, 1e200); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000",
        std::string("N20 G00 X0.000 Y") + far, std::string("N25 G01 X5.000 Y") + far, "N30 M30"}},
      {"single line",
       [](DrawingHandle h) { Line(h, 1, 1, 5, 1); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X1.000 Y1.000", "N15 G01 X5.000 Y1.000", "N20 M30"}},
      {"gap 0.5 within 5: one contour, texts verbatim",
       [](DrawingHandle h) { Line(h, 0, 0, 10, 0), Line(h, 10.5, 0, 20, 0); },
       [](ParametriConversione& p) {
         // The line feed splits the text into two program lines. Texts carry no N number and do
         // not advance the count, so N15 follows N10 across M3. The contour's opening text comes
         // after the rapid move, once the tool stands at the start, and the program's closing text
         // before M30.
         std::strcpy(p.TestoInizioProgramma, "G90\nG17");
         std::strcpy(p.TestoInizioProfilo, "M3");
         std::strcpy(p.TestoFineProfilo, "M5");
         std::strcpy(p.TestoFineProgramma, "M9");
       },
       {"%", "G90", "G17", "N5 F5000", "N10 G00 X0.000 Y0.000", "M3", "N15 G01 X10.000 Y0.000",
        "N20 G01 X20.000 Y0.000", "M5", "M9", "N25 M30"}},
      {"gap 0.5 over 0.4: two contours",
       [](DrawingHandle h) { Line(h, 0, 0, 10, 0), Line(h, 10.5, 0, 20, 0); },
       [](ParametriConversione& p) {
         // The closing text now appears twice, once for each contour. The limit also decides how
         // the gap is crossed: joined, the tool cuts from X10 straight to X20; split, it goes to
         // X10.5 by a rapid move first.
         p.DistanzaMassimaTraEnti = 0.4;
         std::strcpy(p.TestoFineProfilo, "M5");
       },
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000", "M5",
        "N20 G00 X10.500 Y0.000", "N25 G01 X20.000 Y0.000", "M5", "N30 M30"}},
      {"second line reversed",
       [](DrawingHandle h) { Line(h, 0, 0, 10, 0), Line(h, 20, 0, 10, 0); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000",
        "N20 G01 X20.000 Y0.000", "N25 M30"}},
      {"start and end equally near: unreversed",
       [](DrawingHandle h) { Line(h, 0, 0, 10, 0), Line(h, 10, 1, 10, -1); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000",
        "N20 G01 X10.000 Y-1.000", "N25 M30"}},
      {"two equally near: the earlier of the rotated list",
       [](DrawingHandle h) {
         // The start is the second line, nearest the origin, and the list is then read round from
         // there: third, then first. Both lie 2 away from (10, 0), so the third wins, although the
         // first was added earlier. From (20, 2) the first line is entered at (20, -2), 4 away and
         // still within the limit, and cut backwards to (10, -2).
         Line(h, 10, -2, 20, -2), Line(h, 0, 0, 10, 0), Line(h, 10, 2, 20, 2);
       },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000",
        "N20 G01 X20.000 Y2.000", "N25 G01 X10.000 Y-2.000", "N30 M30"}},
      {"circle",
       [](DrawingHandle h) { Circle(h, 20, 20, 5); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X20.000 Y15.000", "N15 G02 X20.000 Y15.000 I20.000 J20.000",
        "N20 M30"}},
      {"arc from its nearer end",
       [](DrawingHandle h) { ArcAt(h, 20, 0, 10, 0, 180); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X10.000 Y0.000", "N15 G02 X30.000 Y0.000 I20.000 J0.000",
        "N20 M30"}},
      {"offset kind 2",
       [](DrawingHandle h) { Line(h, 3, 4, 8, 4); },
       [](ParametriConversione& p) {
         // Kind 2 moves the drawing's (3, 4) onto the extra offset (100, 0), a shift of +97 and
         // -4, so the other end lands on 8 + 97 = 105.
         p.TipoOffset = 2;
         p.ExtraOffsetX = 100;
         p.OffsetX = 55;  // manual offsets belong to kind 1
       },
       {"%", "N5 F5000", "N10 G00 X100.000 Y0.000", "N15 G01 X105.000 Y0.000", "N20 M30"}},
      {"offset kind 1 adds both",
       [](DrawingHandle h) { Line(h, 3, 4, 8, 4); },
       [](ParametriConversione& p) {
         // The shift is 1 + 10 = 11 in X and -2 - 20 = -22 in Y, so (3, 4) lands on (14, -18). The
         // offset kind is left as constructed.
         p.OffsetX = 1, p.ExtraOffsetX = 10, p.OffsetY = -2, p.ExtraOffsetY = -20;
       },
       {"%", "N5 F5000", "N10 G00 X14.000 Y-18.000", "N15 G01 X19.000 Y-18.000", "N20 M30"}},
      {"subprogram",
       [](DrawingHandle h) { Line(h, 1, 1, 5, 1); },
       [](ParametriConversione& p) { p.MainProgram = false; },
       {"N5 F5000", "N10 G00 X1.000 Y1.000", "N15 G01 X5.000 Y1.000", "N20 G32"}},
      {"Z fields silent, axis names used",
       [](DrawingHandle h) { Line(h, 1, 1, 5, 1); },
       [](ParametriConversione& p) {
         // The Z name and both Z offsets must leave no trace in the text. An axis name is put
         // before the number as it stands: V1 followed by 1.000 reads V11.000. The feed is rounded
         // to a whole number, 1234.6 to 1235.
         std::strcpy(p.NomeZ, "W");
         std::strcpy(p.NomeX, "U");
         std::strcpy(p.NomeY, "V1");
         p.OffsetZ = 7, p.ExtraOffsetZ = 9;
         p.Feed = 1234.6;
       },
       {"%", "N5 F1235", "N10 G00 U1.000 V11.000", "N15 G01 U5.000 V11.000", "N20 M30"}},
      {"bulge 0.009 straight",
       [](DrawingHandle h) {
         // Together with the next case this fixes the limit: below 0.01 a bulge is dropped and the
         // segment cut straight, from 0.01 on it is an arc.
         Poly(h, {V(0, 0), V(10, 0, 0.009)});
       },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000", "N20 M30"}},
      {"bulge 0.01 an arc",
       [](DrawingHandle h) {
         // The radius is 10 · (1 + 0.01²) / (4 · 0.01) = 250.025 and the arc rises 0.05 above its
         // chord, so the centre lies 249.975 below the middle of the chord.
         Poly(h, {V(0, 0), V(10, 0, 0.01)});
       },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G02 X10.000 Y0.000 I5.000 J-249.975",
        "N20 M30"}},
      {"bulge 0.25",
       [](DrawingHandle h) {
         Poly(h, {V(0, 0), V(10, 10, 0.25)});
       },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G02 X10.000 Y10.000 I14.375 J-4.375",
        "N20 M30"}},
      {"bulge -0.25",
       [](DrawingHandle h) {
         // The same chord with the sign turned: the centre moves to the other side, (14.375,
         // -4.375) becoming (-4.375, 14.375), and G02 becomes G03.
         Poly(h, {V(0, 0), V(10, 10, -0.25)});
       },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G03 X10.000 Y10.000 I-4.375 J14.375",
        "N20 M30"}},
      {"an open polyline continues from its last vertex",
       [](DrawingHandle h) {
         Poly(h, {V(0, 0), V(10, 0)}), Line(h, 10, 0, 10, 5);
       },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000",
        "N20 G01 X10.000 Y5.000", "N25 M30"}},
      {"closed polyline: its closing segment keeps its bulge",
       [](DrawingHandle h) {
         // Flag 1 closes the polyline. The bulge of (10, 10) belongs to the segment from (0, 10),
         // the bulge of (0, 0) to the closing one from (10, 0). Both are half turns, so their
         // centres are the chord middles (5, 10) and (5, 0).
         Poly(h, {V(0, 0, 1), V(0, 10), V(10, 10, 1), V(10, 0)}, 1);
       },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X0.000 Y10.000",
        "N20 G02 X10.000 Y10.000 I5.000 J10.000", "N25 G01 X10.000 Y0.000",
        "N30 G02 X0.000 Y0.000 I5.000 J0.000", "N35 M30"}},
      {"identical circles: one",
       [](DrawingHandle h) { Circle(h, 20, 20, 5), Circle(h, 20, 20, 5); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X20.000 Y15.000", "N15 G02 X20.000 Y15.000 I20.000 J20.000",
        "N20 M30"},
       {{"identical elements dropped", 1}}},
      {"identical lines: one",
       [](DrawingHandle h) { Line(h, 0, 0, 10, 0), Line(h, 0, 0, 10, 0); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000", "N20 M30"},
       {{"identical elements dropped", 1}}},
      {"identical within 1e-9, reversed: one",
       [](DrawingHandle h) { Line(h, 0, 0, 10, 0), Line(h, 10 + 5e-10, 0, 5e-10, -5e-10); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000", "N20 M30"},
       {{"identical elements dropped", 1}}},
      {"1e-6 apart: both",
       [](DrawingHandle h) { Line(h, 0, 0, 10, 0), Line(h, 10, 0, 0, 1e-6); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000", "N20 G01 X0.000 Y0.000",
        "N25 M30"}},
      {"an element ending where another ends stays",
       [](DrawingHandle h) {
         // The fourth line ends at (10, 0), where the first one ended too. Its other end differs,
         // so it is no repetition; comparing end points alone would lose it.
         Line(h, 0, 0, 10, 0), Line(h, 10, 0, 10, 10), Line(h, 10, 10, 0, 10);
         Line(h, 0, 10, 10, 0);
       },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000",
        "N20 G01 X10.000 Y10.000", "N25 G01 X0.000 Y10.000", "N30 G01 X10.000 Y0.000", "N35 M30"}},
      {"a dropped contour start hands on its rapid move",
       [](DrawingHandle h) {
         // After (50, 0) the nearest element is the repeated line, entered at (10, 0), 40 away, so
         // it opens a contour and ends at (0, 0). The last line joins it there without a gap. When
         // the repeated line goes, its rapid move must pass to the last line, or the tool would
         // cut across from (50, 0) to (0, -10).
         Line(h, 0, 0, 10, 0), Line(h, 10, 0, 50, 0), Line(h, 0, 0, 10, 0);
         Line(h, 0, 0, 0, -10);
       },
       [](ParametriConversione& p) { p.DistanzaMassimaTraEnti = 1; },
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000",
        "N20 G01 X50.000 Y0.000", "N25 G00 X0.000 Y0.000", "N30 G01 X0.000 Y-10.000", "N35 M30"},
       {{"identical elements dropped", 1}}},
      {"rectangle touching an axis is set when valid",
       [](DrawingHandle h) { Line(h, 1, 1, 5, 1), Line(h, 60, 60, 70, 60); },
       [](ParametriConversione& p) {
         // The left and top edges stay 0 here. The flag, not edges other than zero, says that a
         // rectangle was set; it keeps the first line, shifted by (10, 20), and leaves out the one
         // at 60.
         p.TipoOffset = 3;
         p.RettangoloValido = true;
         p.RettangoloZoom[2] = p.RettangoloZoom[3] = 50;
         p.ExtraOffsetX = 10, p.ExtraOffsetY = 20;
       },
       {"%", "N5 F5000", "N10 G00 X11.000 Y21.000", "N15 G01 X15.000 Y21.000", "N20 M30"}},
      {"rectangle not valid: no filter, no translation",
       [](DrawingHandle h) { Line(h, 1, 1, 5, 1), Line(h, 60, 60, 70, 60); },
       [](ParametriConversione& p) {
         // With the flag unset, kind 3 has no rectangle to refer to: the edges do not filter, and
         // the extra offset is not applied either.
         p.TipoOffset = 3;
         p.RettangoloZoom[0] = p.RettangoloZoom[1] = 1;
         p.RettangoloZoom[2] = p.RettangoloZoom[3] = 50;
         p.ExtraOffsetX = 10;
       },
       {"%", "N5 F5000", "N10 G00 X1.000 Y1.000", "N15 G01 X5.000 Y1.000",
        "N20 G00 X60.000 Y60.000", "N25 G01 X70.000 Y60.000", "N30 M30"}},
      {"rectangle edges: right and bottom outside, points truncated",
       [](DrawingHandle h) { Line(h, 1.9, 1, 9.99, 1), Line(h, 1, 1, 10, 1); },
       [](ParametriConversione& p) {
         // Coordinates are cut to whole numbers before the test: 1.9 becomes 1 and 9.99 becomes 9,
         // both within 1 to 9. The second line reaches 10, which is the right edge itself and
         // counts as outside. Lines left out this way are not reported.
         p.RettangoloValido = true;
         p.RettangoloZoom[0] = p.RettangoloZoom[1] = 1;
         p.RettangoloZoom[2] = p.RettangoloZoom[3] = 10;
       },
       {"%", "N5 F5000", "N10 G00 X1.900 Y1.000", "N15 G01 X9.990 Y1.000", "N20 M30"}},
      {"nothing qualifying: head and end",
       [](DrawingHandle h) {
         // A drawing without anything to cut still converts with result 1. The report tells the
         // caller why the program is empty, by entity kind and with an entry of its own.
         TextData t{};
         std::strcpy(t.text, "A");
         Add(h, ENT_TEXT, &t);
         const PointData point{{1, 1, 0}};
         Add(h, ENT_POINT, &point);
       },
       kDefaults,
       {"%", "N5 F5000", "N10 M30"},
       {{"ENT_POINT", 1}, {"ENT_TEXT", 1}, {"no element to convert", 1}}},
      {"continuing circle reached by a line",
       [](DrawingHandle h) { Line(h, 0, 0, 15, 0), Circle(h, 20, 5, 5); },
       kDefaults,
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X15.000 Y0.000",
        "N20 G01 X20.000 Y0.000", "N25 G02 X20.000 Y0.000 I20.000 J5.000", "N30 M30"}},
      {"deleted line neither written nor chained",
       [](DrawingHandle h) {
         // Were the deleted line still chained, it would bridge 10 to 30 and the program would
         // have one contour. Without it the gap is 20, over the limit of 1, so a rapid move is
         // due.
         Line(h, 0, 0, 10, 0);
         const LineData gone{{10, 0, 0}, {30, 0, 0}};
         DeleteEntity(h, nullptr, Add(h, ENT_LINE, &gone));
         Line(h, 30, 0, 40, 0);
       },
       [](ParametriConversione& p) { p.DistanzaMassimaTraEnti = 1; },
       {"%", "N5 F5000", "N10 G00 X0.000 Y0.000", "N15 G01 X10.000 Y0.000",
        "N20 G00 X30.000 Y0.000", "N25 G01 X40.000 Y0.000", "N30 M30"}},
      {"reverse direction turns the first contour",
       [](DrawingHandle h) { Line(h, 0, 0, 10, 0), ArcAt(h, 10, 5, 5, 270, 90); },
       [](ParametriConversione& p) {
         p.ReverseDirection = true;
         p.DistanzaMassimaTraEnti = 20;
       },
       {"%", "N5 F5000", "N10 G00 X10.000 Y0.000", "N15 G01 X0.000 Y0.000",
        "N20 G01 X10.000 Y0.000", "N25 G03 X10.000 Y10.000 I10.000 J5.000", "N30 M30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh drawing and a fresh program for each case, so no entity, parameter or report entry
    // passes to the next.
    Drawing d;
    c.drawing(d.h);
    Program program;
    c.parameters(program.p);
    ASSERT_EQ(program.Convert(d.h), 1);
    EXPECT_EQ(program.Text(), Joined(c.program));
    EXPECT_EQ(program.report, c.report);
  }
}

TEST(IsoProgramTest, RefusalsKeepTheOldProgram) {
  // One program object serves all the refusals, so each changed parameter is put back before the
  // next step; otherwise a refusal could come from the step before.
  Program program;
  {
    std::ofstream old(program.path(), std::ios::binary);
    old << "OLD\r\n";
  }
  Drawing d;
  Line(d.h, 0, 0, 10, 0);
  // One coordinate that is not a number refuses the whole drawing, although the first line could
  // be cut.
  const LineData bad{{0, 0, 0}, {NAN, 1, 0}};
  Add(d.h, ENT_LINE, &bad);
  EXPECT_EQ(program.Convert(d.h), 0);
  EXPECT_EQ(program.report, (ConversionReport{{"coordinate not finite", 1}}));
  EXPECT_EQ(program.Text(), "OLD\r\n");
  // A finite line the offset moves past the doubles is refused the same way.
  Drawing edge;
  Line(edge.h, 0, 0, 1e308, 0);
  // 1e308 + 1e308 is beyond the largest double, about 1.8e308, and becomes infinite. The check
  // therefore has to look at the shifted coordinates, not just at those of the drawing.
  program.p.OffsetX = 1e308;
  EXPECT_EQ(program.Convert(edge.h), 0);
  EXPECT_EQ(program.report, (ConversionReport{{"coordinate not finite", 1}}));
  EXPECT_EQ(program.Text(), "OLD\r\n");
  program.p.OffsetX = 0;

  // Plain enough to convert, so the refusals from here on come from the parameters.
  Drawing good;
  Line(good.h, 0, 0, 10, 0);
  // A field that does not end within its size is refused, not cut.
  std::memset(program.p.NomeX, 'X', sizeof program.p.NomeX);
  EXPECT_EQ(program.Convert(good.h), 0);
  std::strcpy(program.p.NomeX, "X");
  std::memset(program.p.TestoFineProfilo, 'M', sizeof program.p.TestoFineProfilo);
  EXPECT_EQ(program.Convert(good.h), 0);
  std::strcpy(program.p.TestoFineProfilo, "");
  EXPECT_EQ(program.Text(), "OLD\r\n");
  // The null handle goes past Convert, which also shows that the report callback may be left out.
  EXPECT_EQ(ScriviProgrammaPrincipale(nullptr, program.p), 0);
  program.p.NomeFile[0] = '\0';
  EXPECT_EQ(program.Convert(good.h), 0);
  // The folder does not exist, and the conversion must not create it.
  std::strcpy(program.p.NomeFile, (program.folder() / "missing" / "X.PRG").c_str());
  EXPECT_EQ(program.Convert(good.h), 0);
  // A target that cannot be replaced (a folder) stays, and no temporary file is left.
  std::strcpy(program.p.NomeFile, program.folder().c_str());
  EXPECT_EQ(program.Convert(good.h), 0);
  EXPECT_TRUE(fs::is_directory(program.folder()));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(program.folder())) ++files;
  // The one file is OUT.PRG with the old program. The count comes last, so it also catches
  // leftovers of the refusals before.
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(program.Text(), "OLD\r\n");
}

TEST(IsoProgramTest, ProgramFileTakesTheUmaskOrTheOldMode) {
  Drawing d;
  Line(d.h, 0, 0, 10, 0);
  Program program;
  // A new file gets 0666 without the bits of the umask: 027 takes away the group's write and all
  // of the others' rights, leaving 0640. The umask belongs to the process, so it is put back at
  // the end.
  const mode_t saved = umask(027);
  EXPECT_EQ(program.Convert(d.h), 1);
  struct stat st {};
  ASSERT_EQ(stat(program.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // 0604 differs from what this umask gives, so the second check can tell a kept mode from one set
  // anew.
  chmod(program.path().c_str(), 0604);
  EXPECT_EQ(program.Convert(d.h), 1);
  ASSERT_EQ(stat(program.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  umask(saved);
}

// The block writer's context on a file, axes X and Y, reporting into report.
ContestoScrittura WriterContext(std::FILE* file, ConversionReport& report) {
  // The context keeps a pointer to report and the open file, both still the caller's: report must
  // outlive the context, and the caller closes the file.
  ContestoScrittura ctx;
  ctx.file = file;
  std::strcpy(ctx.nomeX, "X");
  std::strcpy(ctx.nomeY, "Y");
  ctx.report = &report;
  return ctx;
}

// A block's entities through a scaled, turned INSERT, nested INSERTs composed, the conversion
// offset last; arcs under unequal scales and points reported, a block inserting itself refused.
TEST(IsoProgramTest, InsertPlacesItsBlock) {
  Drawing d;
  BlockRecord block{};
  CopyName(block.name, kNameSize, "PART");
  // The base point is the spot of the block that lands on the insertion point, so 1 is taken from
  // x before scaling and turning.
  block.basePoint = {1, 0, 0};
  const uint32_t part = AddBlock(d.h, &block);
  Line(d.h, 2, 0, 3, 0, part);
  Circle(d.h, 4, 0, 1, part);
  const PointData point{{0, 0, 0}};
  Add(d.h, ENT_POINT, &point, part);
  CopyName(block.name, kNameSize, "OUTER");
  // The record is used again, so the base point of PART has to be cleared or OUTER would inherit
  // it.
  block.basePoint = {0, 0, 0};
  const uint32_t outer = AddBlock(d.h, &block);
  const InsertData inner{{5, 0, 0}, 1, 1, 1, 0, part};
  Add(d.h, ENT_INSERT, &inner, outer);
  // Names its own block, so it can be built once AddBlock has returned the number. In the last row
  // it is refused and counted, while the rest of OUTER is still written and the result stays 1.
  const InsertData self{{0, 0, 0}, 1, 1, 1, 0, outer};
  Add(d.h, ENT_INSERT, &self, outer);

  // The program lists the INSERT's blocks alone: no head or end, numbering from N10. Each entity
  // gets its own rapid move. A circle starts where its lowest point in the block, (4, -1), is
  // carried; scaled by 2 and turned 90 that is (12, 16), shifted to (112, 16). Nested, (2, 0) goes
  // to (6, 0) in OUTER, turned to (0, 6), shifted to (100, 6).
  struct Row {
    const char* name;
    InsertData insert;
    std::vector<std::string> program;
    ConversionReport report;
  };
  const std::vector<Row> rows = {
      // (x, y) in PART lands on (10 − 2y, 10 + 2(x − 1)), then + (100, 0).
      {"scaled 2, turned 90",
       {{10, 10, 0}, 2, 2, 1, 90, part},
       {"N10 G00 X110.000 Y12.000", "N15 G01 X110.000 Y14.000", "N20 G00 X112.000 Y16.000",
        "N25 G02 X112.000 Y16.000 I110.000 J16.000"},
       {{"ENT_POINT", 1}}},
      {"mirrored in x",
       {{0, 0, 0}, -1, 1, 1, 0, part},
       {"N10 G00 X99.000 Y0.000", "N15 G01 X98.000 Y0.000", "N20 G00 X97.000 Y-1.000",
        "N25 G02 X97.000 Y-1.000 I97.000 J0.000"},
       {{"ENT_POINT", 1}}},
      {"unequal scales",
       {{0, 0, 0}, 1, 2, 1, 0, part},
       {"N10 G00 X101.000 Y0.000", "N15 G01 X102.000 Y0.000"},
       {{"ENT_POINT", 1}, {"arc under unequal scales", 1}}},
      {"nested, turned 90",
       {{0, 0, 0}, 1, 1, 1, 90, outer},
       {"N10 G00 X100.000 Y6.000", "N15 G01 X100.000 Y7.000", "N20 G00 X101.000 Y8.000",
        "N25 G02 X101.000 Y8.000 I100.000 J8.000"},
       {{"ENT_POINT", 1}, {"nested block refused", 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Program program;
    std::FILE* file = std::fopen(program.path().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ConversionReport report;
    ContestoScrittura ctx = WriterContext(file, report);
    EntityHeader header{};
    header.kind = ENT_INSERT;
    EXPECT_EQ(ScriviBlocchiISO(d.h, header, &row.insert, ctx, 100, 0), 1);
    // Closed before the text is read, since blocks may still sit in the stream's buffer.
    std::fclose(file);
    EXPECT_EQ(program.Text(), Joined(row.program));
    EXPECT_EQ(report, row.report);
  }
}

// The space before the key keeps X from matching within CX. An absent key gives NAN, which fails
// the comparisons the callers make, so a missing field cannot pass as 0.
double Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key);
  return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + 1 + key.size(), nullptr);
}

// For bulges from ±0.01 to ±1, travelled either way, each arc's centre is ezdxf's and its
// middle is the middle of ezdxf's arc, so the direction is right too.
TEST(IsoProgramTest, BulgedArcsMatchEzdxf) {
  if (!HaveEzdxf()) GTEST_SKIP() << "ezdxf (python3-ezdxf) is not installed";
  const std::vector<double> bulges = {0.01,  0.1,  0.25,  0.5,  0.75,  1,
                                      -0.01, -0.1, -0.25, -0.5, -0.75, -1};
  // File order: (10, 10) then (0, 0); ezdxf gives the centre and the arc's middle.
  std::string list;
  for (double b : bulges) list += std::to_string(b) + " ";
  // Goes to the shell within single quotes, so the script itself must contain none.
  const std::string script =
      "import sys, math\n"
      "from ezdxf.math import bulge_center, bulge_to_arc, Vec2\n"
      "s, e = Vec2(10, 10), Vec2(0, 0)\n"
      "for b in map(float, sys.argv[1:]):\n"
      "    c = bulge_center(s, e, b)\n"
      "    _, a0, a1, r = bulge_to_arc(s, e, b)\n"
      "    sweep = (a1 - a0) % (2 * math.pi)\n"
      "    m = c + Vec2.from_angle(a0 + sweep / 2, r)\n"
      "    print(repr(c.x), repr(c.y), repr(m.x), repr(m.y))\n";
  std::istringstream oracle(fixture::CommandOutput("/usr/bin/python3 -c '" + script + "' " + list));
  // The oracle printed one row per bulge in list order, so this loop must read one row on each
  // pass, before the two directions share it.
  for (double b : bulges) {
    double cx, cy, mx, my;
    ASSERT_TRUE(oracle >> cx >> cy >> mx >> my) << b;
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(std::to_string(b) + (reverse ? " reversed" : " forward"));
      Drawing d;
      Poly(d.h, {V(0, 0), V(10, 10, b)});
      Program program;
      // Reversed, the cut starts at (10, 10) instead of (0, 0); centre and middle must stay the
      // same while G02 and G03 change places.
      program.p.ReverseDirection = reverse;
      ASSERT_EQ(program.Convert(d.h), 1);
      std::istringstream text(program.Text());
      std::string line, arc;
      double sx = NAN, sy = NAN;
      while (std::getline(text, line)) {
        if (line.find(" G00 ") != std::string::npos) sx = Field(line, "X"), sy = Field(line, "Y");
        if (line.find(" G02 ") != std::string::npos || line.find(" G03 ") != std::string::npos)
          arc = line;
      }
      ASSERT_FALSE(arc.empty());
      const double ex = Field(arc, "X"), ey = Field(arc, "Y");
      const double ix = Field(arc, "I"), jy = Field(arc, "J");
      EXPECT_NEAR(ix, cx, 0.001);
      EXPECT_NEAR(jy, cy, 0.001);
      // Both ends must lie on one circle round the centre. Coordinates are printed to three
      // decimals, so this and the checks above allow for rounding.
      EXPECT_NEAR(std::hypot(sx - ix, sy - jy), std::hypot(ex - ix, ey - jy), 0.001);
      // The middle of the arc the program cuts, from its direction.
      const bool ccw = arc.find(" G03 ") != std::string::npos;
      const double a0 = std::atan2(sy - jy, sx - ix), a1 = std::atan2(ey - jy, ex - ix);
      // fmod keeps the sign of its first argument, so a negative sweep is lifted by a full turn.
      // Bulge 0.25 forward is G02 from 163.07° to 106.93°: the sweep is 56.14°, the middle
      // direction 135°, the middle point (3.75, 6.25). With the wrong direction the sweep would be
      // 303.86° and the middle on the far side, which the centre alone would not show.
      double sweep = std::fmod(ccw ? a1 - a0 : a0 - a1, 2 * M_PI);
      if (sweep < 0) sweep += 2 * M_PI;
      const double mid = ccw ? a0 + sweep / 2 : a0 - sweep / 2;
      const double r = std::hypot(sx - ix, sy - jy);
      EXPECT_NEAR(ix + r * std::cos(mid), mx, 0.002);
      EXPECT_NEAR(jy + r * std::sin(mid), my, 0.002);
    }
  }
}

// A drawing (rectangle, bulged slot, circle, arc) converted into a copy of the sample machine
// and run through the server's toolpath printer: every end point and centre is the drawing's.
TEST(IsoProgramTest, ProgramRunsThroughIsopath) {
#ifndef ISOPATH_PROGRAM
  GTEST_SKIP() << "isopath is not built";
#else
  Drawing d;
  Line(d.h, 0, 0, 40, 0), Line(d.h, 40, 0, 40, 30), Line(d.h, 40, 30, 0, 30),
      Line(d.h, 0, 30, 0, 0);
  // Slot: file order (50, 10) to (70, 10), a half turn to (70, 20), back to (50, 20) and a half
  // turn closing it; stored reversed.
  Poly(d.h, {V(50, 20, 1), V(70, 20), V(70, 10, 1), V(50, 10)}, 1);
  Circle(d.h, 20, 60, 8);
  ArcAt(d.h, 60, 60, 10, 0, 90);
  const double ox = 100, oy = 50;
  // In order: the rectangle's corners, the slot's corners, the centres of its two half turns, the
  // circle's lowest point and centre, then the arc's two ends and centre.
  const std::vector<std::pair<double, double> > points = {
      {0, 0},   {40, 0},  {40, 30}, {0, 30},  {50, 10}, {70, 10}, {70, 20}, {50, 20},
      {70, 15}, {50, 15}, {20, 52}, {20, 60}, {70, 60}, {60, 70}, {60, 60}};

  Program program;
  const fs::path machine = program.folder() / "machine";
  // The program is written into the machine's folder, so the test works on a copy and leaves the
  // sample unchanged.
  fs::copy(VELOMARCH_MACHINE_DIR, machine, fs::copy_options::recursive);
  std::strcpy(program.p.NomeFile, (machine / "CNC" / "DRAWING.PRG").c_str());
  program.p.OffsetX = ox, program.p.OffsetY = oy;
  // Keeps the four shapes separate contours, while corners that coincide still join.
  program.p.DistanzaMassimaTraEnti = 0.001;
  ASSERT_EQ(program.Convert(d.h), 1);
  const std::string out = fixture::CommandOutput(
      std::string(ISOPATH_PROGRAM) + " " + machine.string() + " DRAWING.PRG 2>&1; echo rc=$?");
  ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
  std::istringstream lines(out);
  std::string line;
  std::set<size_t> seen;
  int arcs = 0, moves = 0;
  // Takes the offset off again and allows half of the last printed decimal. Each hit is noted in
  // seen, so the test can show afterwards that no point of the drawing was missed, not just that
  // no foreign one appeared.
  auto known = [&](double x, double y) {
    for (size_t i = 0; i < points.size(); ++i)
      if (std::fabs(x - points[i].first - ox) <= 0.0005 &&
          std::fabs(y - points[i].second - oy) <= 0.0005) {
        seen.insert(i);
        return true;
      }
    return false;
  };
  while (std::getline(lines, line)) {
    const bool arc =
        line.find(" G2 ") != std::string::npos || line.find(" G3 ") != std::string::npos;
    if (!arc && line.find(" G1 ") == std::string::npos && line.find(" G0 ") == std::string::npos)
      continue;
    ++moves;
    const double x = Field(line, "X"), y = Field(line, "Y");
    // The first rapid goes to the contour nearest the origin; every other end is the drawing's.
    EXPECT_TRUE(known(x, y)) << line;
    if (arc) {
      ++arcs;
      EXPECT_TRUE(known(Field(line, "CX"), Field(line, "CY"))) << line;
    }
  }
  // The slot's two half turns, the circle and the arc.
  EXPECT_EQ(arcs, 4) << out;
  // Rectangle and slot have a rapid and four moves each, circle and arc a rapid and one move each:
  // 14 in all.
  EXPECT_EQ(moves, 5 + 5 + 2 + 2) << out;  // each contour's rapid and moves
  EXPECT_EQ(seen.size(), points.size()) << out;
#endif
}

// B0 holds one line; each block above it `copies` INSERTs of the one below.
const std::vector<std::string> kUnitLine = {"0", "LINE", "10", "0",  "20",
                                            "0", "11",   "1",  "21", "1"};
// Tells an endless walk from a slow one; it is no target for speed. Even at a billion entities a
// second, 10^29 would take some 10^20 seconds.
constexpr std::chrono::seconds kHangBound{240};

// B0's two lines, inserted twice in B1 (scaled and turned), B1 twice in B2 (turned, mirrored,
// from its base point), B2 once in the main list: eight lines.
const std::vector<std::string> kNestedBlocks = {
    "0",  "SECTION",  "2",  "BLOCKS", "0",  "BLOCK",  "2",  "B0",     "10", "0",
    "20", "0",        "0",  "LINE",   "10", "0",      "20", "0",      "11", "1",
    "21", "2",        "0",  "LINE",   "10", "1",      "20", "2",      "11", "3",
    "21", "-1",       "0",  "ENDBLK", "0",  "BLOCK",  "2",  "B1",     "10", "1",
    "20", "1",        "0",  "INSERT", "2",  "B0",     "10", "10",     "20", "5",
    "41", "2",        "42", "2",      "50", "90",     "0",  "INSERT", "2",  "B0",
    "10", "-3",       "20", "1",      "0",  "ENDBLK", "0",  "BLOCK",  "2",  "B2",
    "10", "0",        "20", "0",      "0",  "INSERT", "2",  "B1",     "10", "100",
    "20", "0",        "50", "30",     "0",  "INSERT", "2",  "B1",     "10", "0",
    "20", "50",       "41", "-1",     "0",  "ENDBLK", "0",  "ENDSEC", "0",  "SECTION",
    "2",  "ENTITIES", "0",  "INSERT", "2",  "B2",     "10", "7",      "20", "7",
    "41", "0.5",      "42", "0.5",    "0",  "ENDSEC", "0",  "EOF"};

// Each G00 and the G01 after it as "x1 y1 x2 y2", sorted.
std::vector<std::string> WrittenLines(const std::string& program) {
  // start changes at a G00 and not at a G01, so this relies on the block writer giving each line
  // its own rapid move; a chained G01 would be paired with an old start.
  std::vector<std::string> out;
  std::istringstream in(program);
  std::string line, start;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto at = [&](const char* key) {
      std::ostringstream s;
      // Brings the numbers to fixed three decimals, because they are compared as text.
      s.setf(std::ios::fixed);
      s.precision(3);
      s << Field(line, std::string(key));
      return s.str();
    };
    if (line.find(" G00 ") != std::string::npos) start = at("X") + " " + at("Y");
    if (line.find(" G01 ") != std::string::npos)
      out.push_back(start + " " + at("X") + " " + at("Y"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An INSERT of blocks that insert each other is written whole, every line where ezdxf places
// it; one that would reach more entities than the budget is refused within the bound, however
// many it holds (10^29 here), instead of writing for ever.
TEST(IsoProgramTest, NestedInsertsWrittenWholeOrRefusedOverTheBudget) {
  const struct Row {
    const char* name;
    std::vector<std::string> dxf;
    bool whole;
  } rows[] = {
      {"three levels, scaled, turned and mirrored", kNestedBlocks, true},
      // B0 holds a point: the walk itself is what would not end.
      {"thirty levels of ten", fixture::InsertChain(30, 10, {"0", "POINT", "10", "0", "20", "0"}),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fixture::TempDxf file(row.dxf);
    DxfDrawing d;
    ASSERT_EQ(d.Create(), 1);
    ASSERT_EQ(d.Load(file.path(), nullptr), 1);
    EntityHeader header{};
    alignas(8) unsigned char data[kMaxEntityData];
    // Takes the first entity of the main list, the outermost INSERT, with its data, the way
    // ScriviBlocchiISO expects them.
    ASSERT_NE(FindEntity(d.Store(), nullptr, &header, data, FIND_FIRST), 0u);
    ASSERT_EQ(header.kind, ENT_INSERT);
    Program program;
    std::FILE* out = std::fopen(program.path().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ConversionReport report;
    ContestoScrittura ctx = WriterContext(out, report);
    // Neither of the writer's results, so a call that did not set it fails the check.
    int written = -1;
    fixture::WithinBound(kHangBound,
                         [&] { written = ScriviBlocchiISO(d.Store(), header, data, ctx, 0, 0); });
    std::fclose(out);
    EXPECT_EQ(written, row.whole ? 1 : 0);
    EXPECT_EQ(ctx.blocksOverBudget, !row.whole);
    // A refused INSERT has no defined text to compare, so the rest is for the whole one.
    if (!row.whole) continue;
    EXPECT_TRUE(report.empty());
    if (!HaveEzdxf()) continue;
    std::istringstream oracle(fixture::CommandOutput(std::string("/usr/bin/python3 ") +
                                                     DURVANE_ORACLE_DIR + "/exploded_lines.py " +
                                                     file.path()));
    std::vector<std::string> expected;
    for (std::string l; std::getline(oracle, l);) expected.push_back(l);
    std::sort(expected.begin(), expected.end());
    // Two lines in B0, times two INSERTs in B1, times two in B2.
    EXPECT_EQ(expected.size(), 8u);
    // One point traced: B0's (0, 0) goes to (10, 5) in B1, less the base point (1, 1) to (9, 4),
    // turned 30 and moved by 100 to (105.794, 7.964), halved and moved by 7 to (59.897, 10.982).
    EXPECT_EQ(WrittenLines(program.Text()), expected);
  }
}

// The page's conversion of a drawing whose blocks insert each other 10^29 times ends at once
// (INSERTs do not chain: they are reported, their blocks not walked) and leaves the drawing as
// it was read.
TEST(IsoProgramTest, ABlockBombConvertsWithinTheBound) {
  fixture::TempDxf file(fixture::InsertChain(30, 10, kUnitLine));
  DxfDrawing d;
  ASSERT_EQ(d.Create(), 1);
  ASSERT_EQ(d.Load(file.path(), nullptr), 1);
  // Dumps the main list and then B0 to B29, so a change inside a block shows as well as one in the
  // main list.
  const auto dumpAll = [&] {
    std::vector<std::string> all = fixture::Dump(d.Store());
    for (int i = 0; i < 30; ++i) {
      const std::vector<std::string> b =
          fixture::Dump(d.Store(), ("B" + std::to_string(i)).c_str());
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  };
  const std::vector<std::string> before = dumpAll();
  // The main list's INSERT, B0's line, and ten INSERTs in each of the 29 blocks above. Checking
  // the count first makes sure the later comparison is not between two empty dumps.
  ASSERT_EQ(before.size(), 1u + 1 + 29 * 10);
  Program program;
  int written = -1;
  fixture::WithinBound(kHangBound, [&] {
    written =
        d.GenerateIso(program.p, [&](const std::string& m, uint32_t n) { program.report[m] = n; });
  });
  EXPECT_EQ(written, 1);
  EXPECT_EQ(program.Text(), Joined({"%", "N5 F5000", "N10 M30"}));
  EXPECT_EQ(program.report, (ConversionReport{{"ENT_INSERT", 1}, {"no element to convert", 1}}));
  EXPECT_EQ(dumpAll(), before);
}

}  // namespace
}  // namespace durvane
