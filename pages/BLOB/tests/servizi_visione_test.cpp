// The vision services on the FakeServer and the FakePixora: the intake (key, values, bounds,
// defaults), the page's own commands, "VisionBase", "VisionDisplay", the echo, the element
// form, the table's rows, and the replies' queue.
#include "pages/BLOB/servizi_visione.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pages/BLOB/tests/blob_fixture.h"

namespace visione::testing {
namespace {

using ServiziTest = BlobTest;

// Counts up by one from primo, so Da(3) is 1, 2, 3 and Da(12, 0) is 0 to 11. Each value then tells
// its own position, and a swapped or skipped argument shows in the recorded call. With n at 0 the
// list is empty.
std::vector<double> Da(int n, double primo = 1) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(primo + i);
  return v;
}

// Gives the values of Da as the text a reply carries, brackets included. A caller that puts its
// own value in front drops the opening bracket with substr(1).
std::string Conta(int n, double primo = 1) {
  const std::vector<double> v = Da(n, primo);
  return tavix::testing::Numbers(v.data(), v.size());
}

// The last two arguments of Richiesta are the request's id and the page key. The replies in these
// tests carry 12 as the key, so a request sent with 13 must leave neither a reply nor a library
// call.
TEST_F(ServiziTest, TheIntakeChecksTheKeyAndReadsAtMost32ValuesFromTheLowerBound) {
  Page();
  fake_.Dimentica();
  Richiesta("Lumagra", "GetPixelValue", {10, 20}, 7, 13);
  EXPECT_TRUE(Risposte().empty()) << "another page's key";
  EXPECT_TRUE(fake_.Chiamate().empty());

  struct Caso {
    const char* servizio;
    const char* comando;
    std::vector<double> valori;
    // The lower bound given to the request's array. With 1 the first value sits at index 1, and
    // all three values of that case must still come back.
    int limite;
    std::string risposta;
  };
  // The cases separate an echo from a refusal. "lumagra" in small letters is not the library's
  // service, so its values come back as they were sent. An unknown command of "Lumagra" or
  // "VisionBase" is answered with a count of 0. Of 40 values only the first 32 return.
  const std::vector<Caso> casi = {
      {"lumagra", "GetPixelValue", {1, 2}, 0, "Parameter(1, \"lumagra\", 7, 12, 2, [1.0, 2.0])"},
      {"Lumagra", "NoSuchCommand", {1, 2}, 0, "Parameter(1, \"Lumagra\", 7, 12, 0, [])"},
      {"Probe", "x", Da(40), 0, "Parameter(1, \"Probe\", 7, 12, 32, " + Conta(32) + ")"},
      {"Probe", "x", {5, 6, 7}, 1, "Parameter(1, \"Probe\", 7, 12, 3, [5.0, 6.0, 7.0])"},
      {"Probe", "x", {}, 0, "Parameter(1, \"Probe\", 7, 12, 0, [])"},
      {"VisionBase", "Grab", {1}, 0, "Parameter(1, \"VisionBase\", 7, 12, 0, [])"},
  };
  // The whole reply text is compared, so the service name, the id 7, the key 12, the count and the
  // values are all checked at once.
  for (const Caso& c : casi) {
    SCOPED_TRACE(std::string(c.servizio) + " " + c.comando);
    RichiestaVariant(c.servizio, c.comando, &c.valori, 7, 12, c.limite);
    EXPECT_EQ(Ultima(), c.risposta);
  }
  // No values object: answered as a request without values.
  fake_.Dimentica();
  // A null values object differs from an empty list on the way in but must end the same way: the
  // library operation still runs, with 0 for the coordinates, and the echo answers no values.
  RichiestaVariant("Lumagra", "GetPixelValue", nullptr);
  EXPECT_EQ(fake_.Chiamate(), std::vector<std::string>{"GetPixelValue(0, 0, 0)"});
  EXPECT_EQ(Ultima(), "Parameter(1, \"Lumagra\", 7, 12, 1, [1.0])");
  RichiestaVariant("Probe", "x", nullptr);
  EXPECT_EQ(Ultima(), "Parameter(1, \"Probe\", 7, 12, 0, [])");
}

TEST_F(ServiziTest, TheLibraryRowsPassTheirArgumentsDefaultsAndOutputs) {
  CPaginaVisione& page = Page();
  // The active camera is set to 2 so that a defaulted camera argument can be told from a plain 0.
  // GetAllBlobs with 12 values ends in 0, 2, while with 14 values it ends in the request's own 12,
  // 13.
  page.Stato().TelecameraAttiva = 2;
  struct Caso {
    const char* comando;
    std::vector<double> valori;
    std::vector<double> uscite;  // scripted outputs of the operation
    // What the fake operation returns. It normally leads the reply, before the outputs, but
    // SubPixelPosition answers with its two outputs alone.
    double esito;
    // The call as the fake records it. Pointers and handles have no stable value, so they appear
    // as fixed marks, such as & for an output.
    std::string chiamata;
    std::string risposta;  // the values of the reply
  };
  // Colours are three decimal digits, each times 32 and held to 255, with the first digit in the
  // lowest byte. 123 gives 32 + 64 x 256 + 96 x 65536 = 6307872, 900 gives 255, and a negative
  // number gives 0. A returned 300 is answered as 44, its low byte. Fractions are cut toward zero,
  // so -2.9 becomes -2. The last three SetWindowParameters arguments change together: six values
  // give 0, 8388608, 128, but a seventh value is passed on with 0, 0 after it.
  const std::vector<Caso> casi = {
      {"GetAllBlobs",
       Da(12, 0),
       {},
       3,
       "GetAllBlobs(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 2)",
       "[3.0]"},
      {"GetAllBlobs",
       Da(14, 0),
       {},
       3,
       "GetAllBlobs(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13)",
       "[3.0]"},
      {"SetWindowParameters",
       Da(6, 0),
       {},
       1,
       "SetWindowParameters(H, 1, 2, 3, 4, 5, 0, 8388608, 128)",
       "[1.0]"},
      {"SetWindowParameters",
       Da(7, 0),
       {},
       1,
       "SetWindowParameters(H, 1, 2, 3, 4, 5, 6, 0, 0)",
       "[1.0]"},
      {"GetOffsetCenterImage",
       {},
       {12.5, -3.25},
       1,
       "GetOffsetCenterImage(&, &, 2)",
       "[1.0, 12.5, -3.25]"},
      {"GetPixelValue", {1.9, -2.9}, {}, 300, "GetPixelValue(1, -2, 2)", "[44.0]"},
      // Integers held to their range, not a number 0.
      {"GetPixelValue",
       {std::nan(""), 1e300, -1e300},
       {},
       1,
       "GetPixelValue(0, 2147483647, -2147483648)",
       "[1.0]"},
      {"GetPixelMaxLuxRegion",
       Da(6),
       {31, -4},
       99,
       "GetPixelMaxLuxRegion(1, 2, 3, 4, 5, 6, &, &, 2)",
       "[99.0, 31.0, -4.0]"},
      {"SubPixelPosition",
       {3, 4},
       {3.25, 4.5},
       0,
       "SubPixelPosition(3, 4, &, &, 2)",
       "[3.25, 4.5]"},
      {"DrawTextOnVideo",
       Da(14, 0),
       {},
       1,
       "DrawTextOnVideo(0, 1, 2, \"\", 4, 5, 6, 7, 8, 9, 10, 11, 4202496, DC, 13, -1, 0, 2)",
       "[1.0]"},
      {"Draw2ElementsLine",
       {1, 2, 3, 4, 5, 6, 7},
       {},
       1,
       "Draw2ElementsLine(1, 2, 3, 4, 5, 6, 7, 2, DC, 0, 2)",
       "[1.0]"},
      {"PMDraw", {1, 900}, {}, 1, "PMDraw(1, 255, DC, 0)", "[1.0]"},
      {"PMDraw", {1, 123}, {}, 1, "PMDraw(1, 6307872, DC, 0)", "[1.0]"},
      {"PMDraw", {1, -123}, {}, 1, "PMDraw(1, 0, DC, 0)", "[1.0]"},
      {"GetFirsts3FrequencyFFT2",
       {4},
       Da(18, 1),
       1,
       "GetFirsts3FrequencyFFT2(4, &, &, &, &, &, &, &, &, &, &, &, &, &, &, &, &, &, &)",
       "[1.0, " + Conta(18).substr(1)},
      {"PMGetParameter", {5}, {0.25}, 1, "PMGetParameter(5, &, &txt)", "[1.0, 0.25]"},
      {"EllipseByEdge",
       Da(11, 0),
       {},
       1,
       "EllipseByEdge(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, &, 10, DC, 2)",
       ""},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.comando);
    // Some commands have several rows, so each row starts without the previous row's script, calls
    // and replies.
    fake_.Azzera(c.comando);
    fake_.Script(c.comando, c.esito, c.uscite);
    fake_.Dimentica();
    server_.risposte.clear();
    Richiesta("Lumagra", c.comando, c.valori);
    EXPECT_EQ(fake_.Chiamate(c.comando), std::vector<std::string>{c.chiamata});
    const std::string r = Ultima();
    // An empty expected text means that only the call is checked, as for EllipseByEdge.
    if (!c.risposta.empty()) {
      // The comparison starts at the bracket, so a row states only its values. The added
      // parenthesis closes the reply text.
      EXPECT_EQ(r.substr(r.find('[')), c.risposta + ")");
    }
  }
  // Every library row reaches its operation, and each answers its fixed count.
  const std::vector<std::string> propri = {"SetActiveCamera",     "InversionOfColors",
                                           "SortEdgesByDistance", "PMLoadTemplate",
                                           "PMSaveTemplate",      "PMSetAllDefaultParameters"};
  for (const char* nome : NomiComandiLumagra()) {
    // These commands are carried out by the page and do not map to a single library call of the
    // same name, so the one-call check below would not fit them.
    if (std::find(propri.begin(), propri.end(), nome) != propri.end()) continue;
    SCOPED_TRACE(nome);
    fake_.Dimentica();
    Richiesta("Lumagra", nome, {});
    // The opening parenthesis ends the name, so a call whose longer name merely begins the same
    // way is not counted.
    EXPECT_EQ(fake_.Chiamate(std::string(nome) + "(").size(), 1u);
    // The request has no values, yet a table row must still answer its own number of values. A
    // count of 0 is what an unknown command gets.
    EXPECT_EQ(Ultima().find(", 0, []"), std::string::npos) << "a row with no reply values";
  }
}

// The list is written out in full instead of being derived from the table, so a renamed, added,
// removed or moved row fails here. The spelling counts exactly as it stands, because requests
// select a row by this text.
TEST_F(ServiziTest, TheCommandNamesAreTheWireFormat) {
  const std::vector<std::string> nomi = {"GetAllBlobs",
                                         "RemoveAllBlobs",
                                         "GetValueBlob",
                                         "GetDimensionBlob",
                                         "GetCircleBlob",
                                         "GetEllipseBlob",
                                         "GetXAxesRectBlob",
                                         "GetYAxesRectBlob",
                                         "GetAllPixelsBlob",
                                         "GetEdgeBlob",
                                         "DrawBlob",
                                         "SetActiveCamera",
                                         "SetWindowParameters",
                                         "ChangeWindowParameters",
                                         "SetOffsetCenterImage",
                                         "GetOffsetCenterImage",
                                         "SetFilterOnRegion",
                                         "SetBrightnessOnRegion",
                                         "SetContrastOnRegion",
                                         "IntegrationOfRegion",
                                         "InversionOfColors",
                                         "GetPixelValue",
                                         "GetAveragePixelsOfRegion",
                                         "GetAveragePixelsCircleRegion",
                                         "GetAveragePixelsRectRegion",
                                         "GetPixelMaxLuxRegion",
                                         "GetBackGroundLimits",
                                         "GetThreshold",
                                         "SetThreshold",
                                         "EdgeDetection",
                                         "GetAllIntersectedShapes",
                                         "RemoveAllIntersectedShapes",
                                         "GetDimensionIntersectedShape",
                                         "GetEdgeIntersectedShape",
                                         "DrawIntersectedShape",
                                         "GetBestEdgeLineOnRegion",
                                         "EdgeOnMaskRegion",
                                         "GetBestEdgeCircleOnRegion",
                                         "PointsFromBestEdgeLineAcrossEdgeOnRegion",
                                         "MaximusFromBestEdgeLineAcrossEdgeOnRegion",
                                         "PointsFromLine2PointAcrossEdgeOnRegion",
                                         "MaximusFromLine2PointAcrossEdgeOnRegion",
                                         "PointsAcross2Elements",
                                         "PointFromLineAcrossLine",
                                         "Points2FromLineAcrossRegion",
                                         "DrawElementLine",
                                         "DrawElementCircle",
                                         "DrawTextOnVideo",
                                         "Draw2ElementsLine",
                                         "SubPixelPosition",
                                         "DrawLine",
                                         "LineEdgeLocator",
                                         "GetEdgeByPosition",
                                         "GetEdgeBySize",
                                         "SortEdgesByDistance",
                                         "GetAllEdgeFind",
                                         "GetAllSortEdgeFind",
                                         "CircleByEdge",
                                         "EllipseByEdge",
                                         "FindAllConicsByEdge",
                                         "GetValueEllipseConicByEdge",
                                         "FFT2",
                                         "iFFT2",
                                         "SetZeroPartialFFT2",
                                         "LoadMemoryFFT2",
                                         "Multy_iFTT2",
                                         "HigthLowPassFilter_iFFT2",
                                         "Filter_iFFT2",
                                         "GetFirsts3FrequencyFFT2",
                                         "ClearBelowModulFFT2",
                                         "closeFFT2",
                                         "PMFind",
                                         "PMCreateTemplate",
                                         "PMGetMatchingData",
                                         "PMGetParameter",
                                         "PMGetDefaultParameter",
                                         "PMSetParameter",
                                         "PMLoadTemplate",
                                         "PMSaveTemplate",
                                         "PMSetAllDefaultParameters",
                                         "PMDraw"};
  const std::vector<const char*> tabella = NomiComandiLumagra();
  // The table holds C strings. They are turned into std::string first so that the text is compared
  // and not the pointers.
  EXPECT_EQ(std::vector<std::string>(tabella.begin(), tabella.end()), nomi);
}

// The count comes from the request, so it must be held to a range before any array is sized from
// it. The cases cover a count that is too large, a negative one and one within the limit.
TEST_F(ServiziTest, PointListsGetArraysAsLongAsThePictureAndEdgeCopiesTheirCount) {
  Page();
  // The fake writes as many points as it is asked for: under ASan a short array fails here.
  Richiesta("Lumagra", "GetAllPixelsBlob", {1, 1e6});
  // 768 x 575 is 441600, one point for each pixel of the picture. The requested 1000000 is held to
  // that number both in the call and in the reply.
  EXPECT_EQ(fake_.Chiamate("GetAllPixelsBlob"),
            std::vector<std::string>{"GetAllPixelsBlob(1, 441600, &, &, &)"});
  EXPECT_EQ(Ultima(), "Parameter(1, \"Lumagra\", 7, 12, 4, [1.0, 441600.0, 1.0, -1.0])");
  Richiesta("Lumagra", "GetEdgeIntersectedShape", {2, -5});
  // A count of -5 gives no points, and the reply still has its four values, with zeros after the
  // result.
  EXPECT_EQ(Ultima(), "Parameter(1, \"Lumagra\", 7, 12, 4, [1.0, 0.0, 0.0, 0.0])");
  fake_.Script("GetAllSortEdgeFind", 2, {7, 8, 9, 10, 1.5});
  Richiesta("Lumagra", "GetAllSortEdgeFind", {1e9});
  // This operation has a limit of its own: 1e9 is held to 65536.
  EXPECT_EQ(fake_.Chiamate("GetAllSortEdgeFind"),
            std::vector<std::string>{"GetAllSortEdgeFind(65536, &, &, &, &, &, 0)"});
  // The first element of each array: the strongest sorted edge.
  EXPECT_EQ(Ultima(), "Parameter(1, \"Lumagra\", 7, 12, 6, [2.0, 7.0, 8.0, 9.0, 10.0, 1.5])");
  Richiesta("Lumagra", "GetAllEdgeFind", {3});
  // A count within the limit is passed on unchanged.
  EXPECT_EQ(fake_.Chiamate("GetAllEdgeFind"), std::vector<std::string>{"GetAllEdgeFind(3, &, &)"});
}

TEST_F(ServiziTest, ThePagesOwnCommands) {
  // The settings are written before Page() so that the page starts with one camera. Camera 2 then
  // has to fall back to its test picture.
  VisionIni("[ParametriVisione]\r\nNumeroTelecamere=1\r\n");
  CPaginaVisione& page = Page();
  // Forgets the earlier calls first, so that after each use the fake's list holds only what this
  // one request caused.
  const auto camera = [&](double v) {
    fake_.Dimentica();
    Richiesta("Lumagra", "SetActiveCamera", {v});
    return Ultima();
  };
  const std::string zero = "Parameter(1, \"Lumagra\", 7, 12, 1, [0.0])";
  // 2.7 is cut to camera 2. Requests count cameras from 1 and TelecameraAttiva from 0, so the
  // state becomes 1.
  EXPECT_EQ(camera(2.7), zero);
  EXPECT_EQ(page.Stato().TelecameraAttiva, 1);
  EXPECT_EQ(fake_.Chiamate(),
            std::vector<std::string>{"LoadBmpImage(\"" + Utente() + "/TEST2.BMP\", 1)"})
      << "camera 2 of one: its test picture, no grab";
  // Refused numbers get the same 0.0 as accepted ones, so the reply cannot tell them apart. The
  // unchanged camera and the absence of library calls do.
  for (double fuori : {0.5, 4.5, -1.0}) {
    EXPECT_EQ(camera(fuori), zero);
    EXPECT_EQ(page.Stato().TelecameraAttiva, 1);
    EXPECT_TRUE(fake_.Chiamate().empty());
  }
  EXPECT_EQ(camera(1), zero);
  // The order matters here: the physical camera is selected before the picture is taken from it.
  EXPECT_EQ(fake_.Chiamate(),
            (std::vector<std::string>{"SetPhysicalCamera(1)", "GetImage(buf, 1)"}));

  // InversionOfColors twice gives the picture back.
  std::vector<uint8_t>& slot = fake_.slot[0];
  // The cast wraps at 256, so pixel 37 holds 259 - 256 = 3. The varied values make a partial or
  // shifted inversion visible.
  for (size_t i = 0; i < slot.size(); ++i) slot[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> prima = slot;
  Richiesta("Lumagra", "InversionOfColors", {});
  // Each pixel v becomes 255 - v, here 7 becomes 248. Applying that twice returns v.
  EXPECT_EQ(slot[1], 255 - 7);
  Richiesta("Lumagra", "InversionOfColors", {});
  EXPECT_EQ(slot, prima);
  const std::vector<std::string> r = Risposte();
  // Risposte also holds the camera replies from above, so the two inversion replies are read from
  // the end. The size is asserted first because the indexes below would otherwise wrap.
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[r.size() - 1], "Parameter(1, \"Lumagra\", 7, 12, 1, [1.0])");
  EXPECT_EQ(r[r.size() - 2], "Parameter(1, \"Lumagra\", 7, 12, 1, [1.0])");

  fake_.Dimentica();
  Richiesta("Lumagra", "PMLoadTemplate", {0});
  // The template number is cut to an integer before it goes into the file name, so 3.9 saves
  // TemplateImg3.bmp.
  Richiesta("Lumagra", "PMSaveTemplate", {3.9});
  EXPECT_EQ(fake_.Chiamate("PM"),
            (std::vector<std::string>{"PMLoadTemplate(\"" + Utente() + "/TemplateImg0.bmp\")",
                                      "PMSaveTemplate(\"" + Utente() + "/TemplateImg3.bmp\")"}));

  // A PMSetParameter that returns 0 does not stop the run. All 47 sets are still made, the last
  // default read is number 47, and the answer is 0.
  fake_.Script("PMSetParameter", 0);
  fake_.Dimentica();
  Richiesta("Lumagra", "PMSetAllDefaultParameters", {});
  EXPECT_EQ(fake_.Chiamate("PMSetParameter").size(), 47u);
  EXPECT_EQ(fake_.Chiamate("PMGetDefaultParameter").back(), "PMGetDefaultParameter(47, &, &txt)");
  EXPECT_EQ(Ultima(), zero);
}

TEST_F(ServiziTest, SortEdgesByDistanceKeepsTheContrastedEdgesByDistance) {
  Page();
  // When the first search finds nothing, the command stops after that one call and answers only
  // the count 0.
  fake_.Script("GetEdgeBySize", 0);
  Richiesta("Lumagra", "SortEdgesByDistance", {10, 2, 20, 5});
  EXPECT_EQ(Ultima(), "Parameter(1, \"Lumagra\", 7, 12, 1, [0.0])");
  EXPECT_EQ(fake_.Chiamate("GetEdgeBySize"),
            std::vector<std::string>{"GetEdgeBySize(1, &, &, &, &, &, 0)"});

  // Five edges at distances 5, 3, 4, 1, 2, all strong and contrasted (A 200, B 100).
  fake_.Azzera("GetEdgeBySize");
  // The edges are scripted out of order so that the sorting shows. For d = 3 the outputs are 0,
  // 30, 3, 50, 3.
  for (double d : {5.0, 3.0, 4.0, 1.0, 2.0})
    fake_.Script("GetEdgeBySize", 1, {0, d * 10, d, 50, d});
  // Two averages are used up for each edge, A and then B, so ten are scripted for five edges.
  fake_.Script("GetAveragePixelsOfRegion", 200);
  fake_.Script("GetAveragePixelsOfRegion", 100);
  for (int i = 0; i < 4; ++i) {
    fake_.Script("GetAveragePixelsOfRegion", 200);
    fake_.Script("GetAveragePixelsOfRegion", 100);
  }
  fake_.Dimentica();
  server_.risposte.clear();
  Richiesta("Lumagra", "SortEdgesByDistance", {10, 2, 20, 5, 0, 3});
  // Five edges of six values plus the count make 31 values. A sixth edge would need 37, more than
  // the 32 values the largest replies in these tests carry.
  EXPECT_EQ(fake_.Chiamate("GetEdgeBySize").size(), 5u) << "at most five";
  // The regions: (s/2, d+s+b) and (s/2, b-d) on slot V5.
  EXPECT_EQ(fake_.Chiamate("GetAveragePixelsOfRegion")[0],
            "GetAveragePixelsOfRegion(5, 17, 10, 10, 3)");
  // The second region lies on the other side, at 5 - 2 = 3.
  EXPECT_EQ(fake_.Chiamate("GetAveragePixelsOfRegion")[1],
            "GetAveragePixelsOfRegion(5, 3, 10, 10, 3)");
  std::vector<double> attese = {5};
  // Each edge answers A, B and then its outputs without the first one. For d = 1 that is 200, 100,
  // 10, 1, 50, 1.
  for (double d : {1.0, 2.0, 3.0, 4.0, 5.0}) {
    for (double v : {200.0, 100.0, d * 10, d, 50.0, d}) attese.push_back(v);
  }
  EXPECT_EQ(Ultima(), "Parameter(1, \"Lumagra\", 7, 12, 31, " +
                          tavix::testing::Numbers(attese.data(), attese.size()) + ")");
}

TEST_F(ServiziTest, VisionBaseAndVisionDisplay) {
  CPaginaVisione& page = Page();
  const std::string uno = "Parameter(1, \"VisionBase\", 7, 12, 1, [1.0])";
  // The value 2 is kept as the live mode and also reaches the drawing call, which is made at once
  // without waiting for a timer.
  Richiesta("VisionBase", "Live", {2});
  EXPECT_EQ(Ultima(), uno);
  EXPECT_EQ(page.Stato().flagLive, 1);
  EXPECT_EQ(page.Stato().modoLive, 2);
  EXPECT_EQ(fake_.Chiamate("PutImageOnWindow").back(), "PutImageOnWindow(DC, 2, 0, 0)");
  Richiesta("VisionBase", "ShowImage", {});
  EXPECT_EQ(page.Stato().flagLive, 1) << "ShowImage keeps the live view";
  // ReadImage ends the live view, unlike ShowImage before it.
  Richiesta("VisionBase", "ReadImage", {});
  EXPECT_EQ(page.Stato().flagLive, 0);
  EXPECT_EQ(Ultima(), uno);
  fake_.Dimentica();
  Richiesta("VisionBase", "SetContrast", {0.75});
  Richiesta("VisionBase", "SetBrightness", {-3.9});
  // Both values are cut toward zero: 0.75 becomes 0 and -3.9 becomes -3.
  EXPECT_EQ(fake_.Chiamate(), (std::vector<std::string>{"SetContrast(0)", "SetBrightness(-3)"}));

  struct Caso {
    std::string comando;
    std::vector<double> valori;
    std::string chiamata;
  };
  // The values are numbered by position: number 4 and number 6 reach the call at the same places,
  // and number 12 is the colour, whose digits 0, 9, 0 give 255 x 256 = 65280.
  std::vector<double> diametro(13, 0.0);
  diametro[4] = 1, diametro[6] = 12.3456, diametro[12] = 90;
  // For this service the command name is itself the text to draw, so no name is unknown. A name of
  // 300 characters is cut to 255, and values left out count as 0.
  const std::vector<Caso> casi = {
      // Green 255 (9 x 32 held), field width 0 (7) and decimals -1 (3) by default, slot S.
      {"Diameter", diametro,
       "DrawTextOnVideo(0, 0, 1, \"Diameter\", 1, 0, 12.3456, 0, 0, 0, 0, 0, 65280, DC, 0, -1, 0, "
       "0)"},
      {"At",
       {10.9, -4.2},
       "DrawTextOnVideo(10, -4, 1, \"At\", 0, 0, 0, 0, 0, 0, 0, 0, 0, DC, 0, -1, 0, 0)"},
      {std::string(300, 'n'),
       {},
       "DrawTextOnVideo(0, 0, 1, \"" + std::string(255, 'n') +
           "\", 0, 0, 0, 0, 0, 0, 0, 0, 0, DC, 0, -1, 0, 0)"},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.comando.substr(0, 10));
    fake_.Script("DrawTextOnVideo", 1);
    fake_.Dimentica();
    Richiesta("VisionDisplay", c.comando, c.valori);
    EXPECT_EQ(fake_.Chiamate(), std::vector<std::string>{c.chiamata});
    EXPECT_EQ(Ultima(), "Parameter(1, \"VisionDisplay\", 7, 12, 1, [1.0])");
  }
}

TEST_F(ServiziTest, TheElementFormReadsItsCountAndAnswersThroughItsOwnCall) {
  CPaginaVisione& page = Page();
  page.Stato().TelecameraAttiva = 3;
  // One scripted result serves both requests below.
  fake_.Script("GetPixelValue", 77);
  // The count decides how many values are read. With 2 the trailing 1 is ignored and the active
  // camera 3 is used, while with 3 that value picks the camera.
  Elementi("Lumagra", "GetPixelValue", {10, 20, 1}, 2);
  Elementi("Lumagra", "GetPixelValue", {10, 20, 1}, 3);
  EXPECT_EQ(fake_.Chiamate("GetPixelValue"),
            (std::vector<std::string>{"GetPixelValue(10, 20, 3)", "GetPixelValue(10, 20, 1)"}));
  Elementi("Probe", "x", {4, 3, 2, 1, 9}, 4);
  fake_.Dimentica();
  // A negative count reads no values, so the text goes to 0, 0 although 5, 5 was supplied.
  Elementi("VisionDisplay", "Txt", {5, 5}, -1);
  EXPECT_EQ(fake_.Chiamate(),
            std::vector<std::string>{
                "DrawTextOnVideo(0, 0, 1, \"Txt\", 0, 0, 0, 0, 0, 0, 0, 0, 0, DC, 0, -1, 0, 3)"});
  // A count of 99 is held to 32, and the elements that were not supplied come back as 0.
  Elementi("Probe", "x", {1}, 99);
  std::vector<double> blocco(32, 0.0);
  blocco[0] = 1;
  Elementi("Probe", "x", {1}, 1, 7, 5);  // another key
  // A request in the array form closes the sequence. Its reply must come last and as Parameter,
  // which shows that both forms share one order and that each is answered through its own call.
  Richiesta("Probe", "x", {8});
  EXPECT_EQ(Risposte(), (std::vector<std::string>{
                            "Element(1, \"Lumagra\", 7, 12, 1, [77.0])",
                            "Element(1, \"Lumagra\", 7, 12, 1, [77.0])",
                            "Element(1, \"Probe\", 7, 12, 4, [4.0, 3.0, 2.0, 1.0])",
                            "Element(1, \"VisionDisplay\", 7, 12, 1, [1.0])",
                            "Element(1, \"Probe\", 7, 12, 32, " +
                                tavix::testing::Numbers(blocco.data(), blocco.size()) + ")",
                            "Parameter(1, \"Probe\", 7, 12, 1, [8.0])"}));
}

TEST_F(ServiziTest, RepliesLeaveInOrderWithTheirIdsAndNames) {
  CPaginaVisione& page = Page();
  Richiesta("Probe", "a", {1}, 101);
  Richiesta("Probe", "b", Da(32), 102);
  Richiesta(std::string(63, 'S'), "c", {}, 103);
  Richiesta(std::string(70, 'T'), "d", {}, 104);
  // Requests only queue their replies. Nothing has been sent until Risposte() lets them go, after
  // which the count is 0.
  EXPECT_EQ(page.RisposteInCoda(), 4u);
  // Service names are kept to 63 characters: the name of 63 returns whole and the one of 70 is
  // cut. The full 32 values also pass through the queue unchanged.
  EXPECT_EQ(Risposte(), (std::vector<std::string>{
                            "Parameter(1, \"Probe\", 101, 12, 1, [1.0])",
                            "Parameter(1, \"Probe\", 102, 12, 32, " + Conta(32) + ")",
                            "Parameter(1, \"" + std::string(63, 'S') + "\", 103, 12, 0, [])",
                            "Parameter(1, \"" + std::string(63, 'T') + "\", 104, 12, 0, [])"}));
  EXPECT_EQ(page.RisposteInCoda(), 0u);

  // Destroyed with replies queued: they are dropped unsent.
  server_.risposte.clear();
  Richiesta("Probe", "a", {1});
  Richiesta("Probe", "a", {2});
  // The page is destroyed before the queue is drained, so a send that is still pending must not
  // reach it afterwards.
  page_.reset();
  EXPECT_TRUE(Risposte().empty());
}

TEST_F(ServiziTest, AFailedReplyShowsItsMessageAndTheNextReplyIsSentOnce) {
  Page();
  log_.clear();
  std::vector<std::string> messaggi;
  // Stands in for the message box. While the first reply's failure is being shown, the second
  // reply can be sent from inside this call, so the queue must already have let go of the first
  // one or it would be sent twice.
  mfc::SetMessageBoxSeam([&](QWidget*, const CString& testo, const CString&, unsigned) {
    messaggi.push_back(testo.Str());
    // The box's own message loop delivers what was posted meanwhile.
    QCoreApplication::sendPostedEvents(nullptr, mfc::MessageEvent::Kind());
    return mfc::IDOK;
  });
  server_.esito = com::E_FAIL;
  // This runs during the server's call and restores success, so that only the first reply fails.
  server_.durante = [&] { server_.esito = com::S_OK; };
  Richiesta("Probe", "a", {1}, 1);
  Richiesta("Probe", "b", {2}, 2);
  // The failed reply is listed too, since the server was called with it. It is not tried again.
  EXPECT_EQ(Risposte(), (std::vector<std::string>{"Parameter(1, \"Probe\", 1, 12, 1, [1.0])",
                                                  "Parameter(1, \"Probe\", 2, 12, 1, [2.0])"}));
  EXPECT_EQ(messaggi, std::vector<std::string>{"Part program non trovato"});
  EXPECT_EQ(log_.size(), 1u) << ::testing::PrintToString(log_);

  // A reply array that cannot be made: the task gets an empty answer, logged.
  log_.clear();
  server_.risposte.clear();
  Richiesta("Probe", "c", {1, 2}, 3);
  {
    // Only arrays with at least one element are refused, so the empty array of the fallback answer
    // can still be made. The request was queued before this point, which shows that the array is
    // built when the reply is sent.
    com::ScopedSafeArrayFailure rifiuto([](com::VarType, size_t n) { return n > 0; });
    EXPECT_EQ(Risposte(), std::vector<std::string>{"Parameter(1, \"Probe\", 3, 12, 0, [])"});
  }
  EXPECT_EQ(log_.size(), 1u) << ::testing::PrintToString(log_);
}

}  // namespace
}  // namespace visione::testing
