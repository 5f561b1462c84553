// The vision page's parameter dialogs through their presenters (the modal hook answers each
// run): "Proprietà Blob", "Parametri Pattern Matching", "Proprietà FFT" and its "Point Spread
// Function", what they store in the image window and write into vision.ini.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hmibase/file_selection.h"
#include "pages/BLOB/dlg_parametri_pm.h"
#include "pages/BLOB/dlg_proprieta_blob.h"
#include "pages/BLOB/dlg_proprieta_fft.h"
#include "pages/BLOB/tests/blob_fixture.h"
#include "platform/mfc/grid.h"
#include "platform/mfc/sys_colors.h"

namespace visione::testing {
namespace {

// Fixture for the tests below. A key sent to the page opens a dialog, and the modal hook plays the
// user while that dialog runs. Since the hook is set on the Dialog class and not on one dialog, it
// also receives any dialog opened from inside the first.
class DialoghiTest : public BlobTest {
 protected:
  // Runs the key's dialog with the test's answer.
  template <class D>
  void Apri(int tasto, std::function<void(D&)> risposta) {
    // The cast is to a reference, so a key that opens another kind of dialog throws std::bad_cast
    // instead of passing silently. For the same reason tests with nested dialogs install a hook of
    // their own.
    mfc::Dialog::SetModalHook([risposta](mfc::Dialog& d) { risposta(dynamic_cast<D&>(d)); });
    InoltroEventi::OnTasto(*page_, tasto);
    // The answers capture locals of the test by reference, so the hook is replaced by an empty one
    // as soon as the run is over.
    mfc::Dialog::SetModalHook([](mfc::Dialog&) {});
  }
  // Binary mode keeps the \r\n line ends, so comparisons are byte for byte. A file that can't be
  // opened reads as an empty string.
  std::string File() const {
    std::ifstream in(Utente() + "/vision.ini", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole text of the edit. A failed ASSERT returns from this helper only; the
  // calling test goes on with its next step.
  static void Scrivi(mfc::Dialog& d, int id, const char* testo) {
    auto* edit = d.Item<QLineEdit>(id);
    ASSERT_NE(edit, nullptr) << id;
    edit->setText(testo);
  }
  static void Clicca(mfc::Dialog& d, int id) {
    auto* b = d.Item<QAbstractButton>(id);
    ASSERT_NE(b, nullptr) << id;
    b->click();
  }
  // The id must belong to a line edit of the dialog: the item is used without a null check.
  static std::string Testo(mfc::Dialog& d, int id) {
    return d.Item<QLineEdit>(id)->text().toStdString();
  }
};

using Blob = CDlgProprietaBlob;

// A region of 100 x 200 at (10, 20) in vision.ini.
const std::string kRegione =
    "[ParametriBlob]\r\nFlagRettangolo=1\r\nXiniziale=10\r\nYiniziale=20\r\n"
    "Xfinale=110\r\nYfinale=220\r\n";

// Each case writes one set of stored codes, opens a new page on it and collects the ids of the
// checked buttons.
TEST_F(DialoghiTest, TheBlobDialogChecksTheStoredChoicesAndNoneOrNoForOthers) {
  struct Caso {
    const char* impostazioni;
    // The order is that of the loop over the groups below, and a group with nothing checked adds
    // no id.
    std::vector<int> spuntati;  // of the filter, threshold, edge and automatic level groups
  };
  // Codes outside the known ones differ by group. TipoSoglia -1 and 11 both check 8047 and
  // TipoEdge -1 and 3 both check 8059, whereas TipoFiltro 4 and -1 and SogliaAutomatica 10 leave
  // their groups without a checked button.
  for (const Caso& c :
       {Caso{"TipoSoglia=10\r\nTipoEdge=1\r\nTipoFiltro=2\r\nSogliaAutomatica=3",
             {1106, 8058, 8061, 13004}},
        Caso{"TipoSoglia=-1\r\nTipoEdge=-1\r\nTipoFiltro=0\r\nSogliaAutomatica=9",
             {1104, 8047, 8059, 13007}},
        Caso{"TipoSoglia=11\r\nTipoEdge=3\r\nTipoFiltro=4\r\nSogliaAutomatica=10", {8047, 8059}},
        Caso{"TipoSoglia=4\r\nTipoEdge=0\r\nTipoFiltro=3", {1107, 8053, 8060}},
        Caso{"TipoSoglia=5\r\nTipoEdge=2\r\nTipoFiltro=-1", {8052, 8062}}}) {
    SCOPED_TRACE(c.impostazioni);
    // Must be written before Page(), since the page takes its settings from the file when it is
    // made.
    VisionIni(std::string("[ParametriBlob]\r\n") + c.impostazioni +
              "\r\nNero=1\r\nBianco=1\r\n"
              "Cerchi=1\r\nGap=0.25\r\nAreaMinima=33\r\n");
    Page();
    std::vector<int> spuntati;
    Apri<Blob>(5, [&](Blob& d) {
      for (const auto* gruppo : {&Blob::kFiltri[0], &Blob::kTipoSoglia[0], &Blob::kTipoEdge[0],
                                 &Blob::kAutoRisoluzione[0]}) {
        // The list holds bare pointers to the first id of each group, so the length is found by
        // comparing addresses. These lengths have to follow the tables in the dialog class.
        const size_t n = gruppo == &Blob::kFiltri[0]       ? 4
                         : gruppo == &Blob::kTipoSoglia[0] ? 12
                         : gruppo == &Blob::kTipoEdge[0]   ? 4
                                                           : 10;
        for (size_t i = 0; i < n; ++i)
          if (d.Spuntato(gruppo[i])) spuntati.push_back(gruppo[i]);
      }
      // Both polarities stored are shown; the boxes and edits from the settings.
      EXPECT_TRUE(d.Spuntato(Blob::kBianco) && d.Spuntato(Blob::kNero));
      EXPECT_TRUE(d.Spuntato(Blob::kCerchio));
      EXPECT_FALSE(d.Spuntato(Blob::kResetRett) || d.Spuntato(Blob::kAngolo));
      EXPECT_EQ(Testo(d, Blob::kGap), "0.25");
      EXPECT_EQ(Testo(d, Blob::kAreaMinima), "33");
      // Sigma is not in the file written above, so this is the default.
      EXPECT_EQ(Testo(d, Blob::kSigma), "2");
    });
    EXPECT_EQ(spuntati, c.spuntati);
  }
}

// Covers the whole way of an OK: typed text to number, button to stored code, the bytes of
// vision.ini, the next library call, and what a new page reads back.
TEST_F(DialoghiTest, BlobOkStoresTheConvertedValuesAndWritesTheTextsInOrder) {
  VisionIni(kRegione + "TipoSoglia=3\r\n");
  CPaginaVisione& page = Page();
  CFinestraImmagine& f = *page.FinestraImmagine();
  f.flagMarcatore = 1;
  // Has to come after Page(), which has already loaded the region from this file.
  std::filesystem::remove(Utente() + "/vision.ini");  // only what OK writes is left
  Apri<Blob>(5, [&](Blob& d) {
    // Numbers are read from the front of the text as far as they go: "12abc" gives 12, "  7x"
    // gives 7 and an empty edit gives 0. The checks after the run expect these values.
    Scrivi(d, Blob::kAreaMinima, "12abc");
    Scrivi(d, Blob::kUltraCorr, "0.75");
    Scrivi(d, Blob::kSogliaInferiore, "");
    Scrivi(d, Blob::kPerc, "  7x");
    Clicca(d, Blob::kBianco);
    Clicca(d, Blob::kNero);
    Clicca(d, 8058);   // "Perc."
    Clicca(d, 8061);   // "Shen"
    Clicca(d, 1105);   // "Mediax8"
    Clicca(d, 13002);  // "AltiBianchi"
    Clicca(d, Blob::kEllisse);
    Clicca(d, Blob::kSelfBack);
    Clicca(d, Blob::kResetRett);
    Clicca(d, mfc::IDOK);
  });
  // Comparing with a stored file also pins the order of the keys and the form of each text, which
  // reading single keys would miss.
  std::ifstream golden(std::string(BLOB_TEST_DATA) + "/vision_blob_ok.ini", std::ios::binary);
  EXPECT_EQ(File(), std::string(std::istreambuf_iterator<char>(golden), {}));
  const ParametriBlob& b = f.blob;
  EXPECT_EQ(b.AreaMinima, 12);
  EXPECT_DOUBLE_EQ(b.SogliaCorrettoreAutomatica, 0.75);
  EXPECT_EQ(b.SogliaMinima, 0);
  EXPECT_EQ(b.ValorePerc, 7);
  // After the two clicks black is the only one of the four left on.
  EXPECT_EQ(std::vector<int>({b.Bianco, b.Nero, b.Interno, b.Esterno}),
            std::vector<int>({0, 1, 0, 0}));
  EXPECT_EQ(b.TipoSoglia, 10);
  EXPECT_EQ(b.TipoEdge, 1);
  EXPECT_EQ(b.TipoFiltro, 1);
  // The stored level doesn't follow the order of the button ids: 13002 is stored as 7, while the
  // test above pairs 13004 with 3 and 13007 with 9.
  EXPECT_EQ(b.SogliaAutomatica, 7);
  EXPECT_EQ(b.Ellisse, 1);
  EXPECT_EQ(b.Automatico, 1);
  // "Reset" of the rectangle only takes effect through OK; the cancel test below makes the same
  // click and keeps the flag at 1.
  EXPECT_EQ(b.FlagRettangolo, 0);
  EXPECT_EQ(f.flagMarcatore, 1) << "Reset Punto was not checked";
  EXPECT_EQ(page.FlagEditRegione(), 1);

  // The next blob view works on the visible part (x0 = y0 = -8 of the 768 x 575 picture).
  fake_.Dimentica();
  // With the region gone the blob view takes the whole visible part: x is -8 - 384 = -392, y is
  // 287 + 8 = 295, and the sizes are 768 + 16 = 784 and 575 + 16 = 591. Only the start of the
  // logged call is compared.
  InoltroEventi::OnTasto(page, 3);
  ASSERT_EQ(fake_.Chiamate("GetAllBlobs").size(), 1u);
  EXPECT_EQ(fake_.Chiamate("GetAllBlobs")[0].rfind("GetAllBlobs(-392, 295, 784, 591, ", 0), 0u)
      << fake_.Chiamate("GetAllBlobs")[0];
  // "Perc." is checked again at the next opening, and the region stays away at the next start.
  Page();
  // This is a new page, so the 0 comes from the file that OK wrote and not from the memory of the
  // first one.
  EXPECT_EQ(page_->FinestraImmagine()->blob.FlagRettangolo, 0);
  Apri<Blob>(5, [](Blob& d) {
    EXPECT_TRUE(d.Spuntato(8058));
    EXPECT_EQ(Testo(d, Blob::kAreaMinima), "12");
  });
}

// The same dialog is left twice, first with Cancel and then with OK, on one page, so the second
// half also shows that the clicks of the cancelled run were not kept.
TEST_F(DialoghiTest, BlobCancelWritesAndChangesNothingAndResetPuntoStaysInMemory) {
  VisionIni(kRegione);
  CPaginaVisione& page = Page();
  CFinestraImmagine& f = *page.FinestraImmagine();
  f.flagMarcatore = 1;
  // Taken after the page is made, so that only the dialog can account for a difference.
  const std::string prima = File();
  Apri<Blob>(5, [&](Blob& d) {
    Clicca(d, Blob::kResetRett);
    Clicca(d, Blob::kResetPunto);
    Clicca(d, Blob::kNero);
    Scrivi(d, Blob::kAreaMinima, "5");
    Clicca(d, mfc::IDCANCEL);
  });
  EXPECT_EQ(File(), prima);
  EXPECT_EQ(f.blob.FlagRettangolo, 1);
  // 200 is the default, as kRegione has no AreaMinima; the typed 5 was dropped.
  EXPECT_EQ(f.blob.AreaMinima, 200);
  EXPECT_EQ(f.blob.Nero, 0);
  EXPECT_EQ(f.flagMarcatore, 1);
  EXPECT_EQ(page.FlagEditRegione(), 1) << "edit mode however the dialog was left";
  // OK with "Reset Punto": the marker is forgotten in memory; the file holds no marker.
  Apri<Blob>(5, [&](Blob& d) {
    Clicca(d, Blob::kResetPunto);
    // Calls the handler directly, without going through the button.
    d.OnOK();
  });
  EXPECT_EQ(f.flagMarcatore, 0);
  // "Reset Punto" is independent of the rectangle: the region stays on in memory and in the file.
  EXPECT_EQ(f.blob.FlagRettangolo, 1);
  EXPECT_EQ(Chiave("ParametriBlob", "FlagRettangolo"), "1");
}

TEST_F(DialoghiTest, TheHistogramIsTheRegionsAtTheOpeningAndIsPaintedFromIt) {
  VisionIni(kRegione + "ROIcircolare=1\r\n");
  Page();
  // The eight values fill the eight out-parameters in order. The first seven come back as
  // arguments of DrawIstogram below, and the last, 777, lands in the first entry of the histogram
  // buffer.
  fake_.Script("LoadIstogramRegion", 1, {100, 150, 160, 250, 40, 50, 5, 777});
  // Clears the log of calls made so far; the scripted answer above stays in force.
  fake_.Dimentica();
  Apri<Blob>(5, [&](Blob& d) {
    EXPECT_EQ(d.Istogramma()[0], 777);
    // Two paintings are forced, yet a single LoadIstogramRegion is expected below: the data is
    // read at the opening and painting only reuses it.
    d.show();
    d.grab();  // paints the histogram
    d.grab();
    d.hide();
  });
  // The rectangle's histogram (a ring only for the views): 10 - 384 - 8, 287 - 20 + 8.
  EXPECT_EQ(fake_.Chiamate("LoadIstogramRegion"),
            (std::vector<std::string>{
                "LoadIstogramRegion(-382, 275, 100, 200, &, &, &, &, &, &, &, &, 0)"}));
  // The number of drawings is left open, since Qt may paint more often than the test asks; only
  // the first one's arguments are checked.
  const std::vector<std::string> disegni = fake_.Chiamate("DrawIstogram");
  ASSERT_FALSE(disegni.empty());
  EXPECT_EQ(disegni[0], "DrawIstogram(DC, 100, 150, 160, 250, 40, 50, 5, buf)");
}

// Camera 3 is the third, counted from 0 in the library call, hence the 2 at the end of
// SaveBmpImage.
TEST_F(DialoghiTest, BlobSalvaImmagineSavesTheShownCamerasSlot) {
  CPaginaVisione& page = Page();
  InoltroEventi::OnTasto(page, 11);  // camera 3
  const std::string file = Utente() + "/shot.bmp";
  std::vector<mfc::SaveDialogRequest> richieste;
  // The seam captures this by reference, so resetting it inside the dialog turns the next request
  // into a cancelled one. Two requests but one SaveBmpImage are expected.
  std::optional<std::string> risposta = file;
  mfc::SetSaveDialogSeam([&](QWidget*, const mfc::SaveDialogRequest& r) {
    richieste.push_back(r);
    return risposta;
  });
  fake_.Dimentica();
  Apri<Blob>(5, [&](Blob& d) {
    Clicca(d, Blob::kSalvaImmagine);
    risposta.reset();  // then cancelled
    d.OnSalvaImmagine();
  });
  EXPECT_EQ(fake_.Chiamate("SaveBmpImage"),
            (std::vector<std::string>{"SaveBmpImage(0, \"" + file + "\", 2)"}));
  ASSERT_EQ(richieste.size(), 2u);
  EXPECT_EQ(richieste[0].defaultExtension, ".BMP");
  EXPECT_EQ(richieste[0].filter, "Bitmap file (*.BMP)|*.BMP||");
  EXPECT_EQ(richieste[0].flags,
            mfc::OFN_HIDEREADONLY | mfc::OFN_OVERWRITEPROMPT | mfc::OFN_PATHMUSTEXIST);
}

using Pm = CDlgParametriPM;

// The three cases run one after the other on the same vision.ini, each with a new page.
TEST_F(DialoghiTest, PmOkStoresTheAnglesInOrderAndWritesThemWithThreeDecimals) {
  struct Caso {
    const char *iniziale, *finale, *score;
    // The numbers expected in memory after OK, with a the smaller angle and b the larger,
    // whichever edit they were typed in.
    double a, b, s;
    const char *testoA, *testoB, *testoS;
  };
  // "30" and "10" are exchanged to 10 and 30. "abc" reads as 0 and is then put after -5.25. "1e1"
  // is taken as 10, "12,5" stops at the comma and gives 12, and " 0.95x" gives 0.95.
  for (const Caso& c : {Caso{"30", "10", "0.5", 10, 30, 0.5, "10.000", "30.000", "0.500"},
                        Caso{"abc", "-5.25", "", -5.25, 0, 0, "-5.250", "0.000", "0.000"},
                        Caso{"1e1", "12,5", " 0.95x", 10, 12, 0.95, "10.000", "12.000", "0.950"}}) {
    SCOPED_TRACE(c.iniziale);
    CPaginaVisione& page = Page();
    Apri<Pm>(8, [&](Pm& d) {
      // The first case is recognised by its expected angles. The others open on what the case
      // before them wrote, so the defaults can't be checked there.
      if (c.a == 10 && c.b == 30) {  // the first run shows the defaults
        EXPECT_EQ(Testo(d, Pm::kMinScore), "0.900");
        EXPECT_EQ(Testo(d, Pm::kAngoloIniziale), "0.000");
      }
      Scrivi(d, Pm::kAngoloIniziale, c.iniziale);
      Scrivi(d, Pm::kAngoloFinale, c.finale);
      Scrivi(d, Pm::kMinScore, c.score);
      Clicca(d, mfc::IDOK);
    });
    const ParametriPM& pm = page.FinestraImmagine()->pm;
    EXPECT_DOUBLE_EQ(pm.AngoloIniziale, c.a);
    EXPECT_DOUBLE_EQ(pm.AngoloFinale, c.b);
    EXPECT_DOUBLE_EQ(pm.MinScore, c.s);
    EXPECT_EQ(Chiave("ParametriPM", "AngoloIniziale"), c.testoA);
    EXPECT_EQ(Chiave("ParametriPM", "AngoloFinale"), c.testoB);
    EXPECT_EQ(Chiave("ParametriPM", "MinScore"), c.testoS);
    EXPECT_FALSE(page.FlagApprendiPM());
    EXPECT_EQ(page.FlagEditRegione(), 1);
  }
  // The next pattern-matching view searches with them.
  fake_.Dimentica();
  InoltroEventi::OnTasto(*page_, 7);
  ASSERT_EQ(fake_.Chiamate("PMFind").size(), 1u);
  // The angles and score of the last case, 10, 12 and 0.95, must appear in this order near the end
  // of the call; the arguments before them are not compared.
  EXPECT_NE(fake_.Chiamate("PMFind")[0].find(", 10, 12, 0.95, DC, 0)"), std::string::npos)
      << fake_.Chiamate("PMFind")[0];
  // Closed without OK: the page's settings and the file stay.
  const std::string prima = File();
  // The page still holds the last case's values, so a leaked edit would show as 45 in place of 10.
  Apri<Pm>(8, [&](Pm& d) {
    Scrivi(d, Pm::kAngoloIniziale, "45");
    Clicca(d, mfc::IDCANCEL);
  });
  EXPECT_EQ(File(), prima);
  EXPECT_DOUBLE_EQ(page_->FinestraImmagine()->pm.AngoloIniziale, 10);
}

TEST_F(DialoghiTest, PmTheListIsFilledOnceThenOnlyItsValuesChange) {
  Page();
  // One answer for each of the 47 parameters at the first filling, then another set for the
  // refresh. Row 5 thus shows 5 * 1.5 = 7.500 and later 5 * 2 = 10.000, so the two readings can be
  // told apart.
  for (int n = 1; n <= 47; ++n) fake_.Script("PMGetParameter", 1, {n * 1.5});
  for (int n = 1; n <= 47; ++n) fake_.Script("PMGetParameter", 1, {n * 2.0});
  fake_.Dimentica();
  Apri<Pm>(8, [&](Pm& d) {
    QTreeWidget* lista = d.Lista();
    ASSERT_EQ(lista->topLevelItemCount(), 47);
    ASSERT_EQ(lista->columnCount(), 3);
    EXPECT_EQ(lista->headerItem()->text(0), "Parametro");
    EXPECT_EQ(lista->headerItem()->text(1), "Valore");
    EXPECT_EQ(lista->headerItem()->text(2), "Descrizione");
    QTreeWidgetItem* quinta = lista->topLevelItem(4);
    EXPECT_EQ(quinta->text(0), "5");
    EXPECT_EQ(quinta->text(1), "7.500");
    EXPECT_EQ(lista->topLevelItem(46)->text(1), "70.500");
    // A double click with no row selected changes nothing; on a row it fills both edits.
    lista->clearSelection();
    // The handler goes by the selected row and not by the item under the mouse, which is why the
    // row is selected before the signal is emitted below.
    d.OnDblclkLista();
    EXPECT_EQ(Testo(d, Pm::kParametro), "");
    EXPECT_EQ(Testo(d, Pm::kValore), "");
    quinta->setSelected(true);
    emit lista->itemDoubleClicked(quinta, 0);
    EXPECT_EQ(Testo(d, Pm::kParametro), "5");
    EXPECT_EQ(Testo(d, Pm::kValore), "7.500");
    // "Imposta valore" with a value that is no number: 0; the list is refreshed in place.
    Scrivi(d, Pm::kValore, "abc");
    Clicca(d, Pm::kImposta);
    EXPECT_EQ(lista->topLevelItemCount(), 47);
    // The same item object at the same place shows that the row was updated and not removed and
    // built again.
    EXPECT_EQ(lista->topLevelItem(4), quinta);
    EXPECT_EQ(quinta->text(0), "5");
    // The list shows what the library answers after the setting, not what was typed: 0 was sent,
    // and the scripted answer is 10.
    EXPECT_EQ(quinta->text(1), "10.000");
    // An unknown number goes to the library as typed.
    Scrivi(d, Pm::kParametro, "99");
    Scrivi(d, Pm::kValore, "1.5");
    // This refresh reads past the 94 scripted answers; the fake then goes on repeating the last
    // one.
    d.OnImpostaValore();
  });
  EXPECT_EQ(fake_.Chiamate("PMSetParameter"),
            (std::vector<std::string>{"PMSetParameter(5, 0)", "PMSetParameter(99, 1.5)"}));
  // One reading of all 47 for the opening and one after each of the two settings.
  EXPECT_EQ(fake_.Chiamate("PMGetParameter").size(), 3u * 47u);
}

// Runs on the real library instead of the fake, since the defaults themselves are what is
// compared.
TEST_F(DialoghiTest, PmDefaultsRestoreEveryParameterOfTheRealLibrary) {
  CPaginaVisione& page = Page(true);
  const LibreriaVisione& lib = page.FinestraImmagine()->Libreria();
  Apri<Pm>(8, [&](Pm& d) {
    for (int n = 1; n <= 47; ++n) {
      double v = 0;
      char nome[64] = {};
      lib.PMGetParameter(n, &v, nome);
      // Moves as many parameters as possible away from their present values, so that restoring the
      // defaults has something to do.
      lib.PMSetParameter(n, v + 1);  // some are refused; the others change
    }
    // Puts the changed values in the list first. Otherwise it could still show the values of the
    // opening, and the check below would not prove that loading the defaults refreshes it.
    d.RiempiLista();
    d.OnCaricaParametriDefault();
    for (int n = 1; n <= 47; ++n) {
      double attuale = 0, predefinito = 0;
      char nome[64] = {};
      lib.PMGetParameter(n, &attuale, nome);
      lib.PMGetDefaultParameter(n, &predefinito, nome);
      EXPECT_EQ(attuale, predefinito) << n;
      EXPECT_EQ(d.Lista()->topLevelItem(n - 1)->text(1).toStdString(),
                FormatoC("%.3lf", predefinito));
      EXPECT_EQ(d.Lista()->topLevelItem(n - 1)->text(2).toStdString(), nome);
    }
  });
}

// Compares the painted picture pixel by pixel with the bytes of the template, leaving out the red
// cross at the centre.
TEST_F(DialoghiTest, PmTheTemplateIsDrawnBottomUpCentredWithoutShearing) {
  Page();
  // The width is not a multiple of 4 on purpose: bitmap rows are padded to 4 bytes, here from 37
  // to 40, and a drawing that ignored this would shift each row against the one before.
  const int w = 37, h = 5;
  // The values run from 0 to 184, so they fit a byte and no two pixels of the template share a
  // grey.
  for (int i = 0; i < w * h; ++i) fake_.modello.push_back(static_cast<uint8_t>(i));
  fake_.larghezzaModello = w, fake_.altezzaModello = h;
  Apri<Pm>(8, [&](Pm& d) {
    d.OnPaint();
    d.OnPaint();
    const CVistaModello& vista = *d.VistaModello();
    ASSERT_TRUE(vista.flagImmagine);
    const QImage& m = vista.Memoria();
    ASSERT_EQ(m.size(), vista.size());
    const int left = (m.width() - w) / 2, top = (m.height() - h) / 2;
    const int cx = m.width() / 2, cy = m.height() / 2;
    int confrontati = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int sx = left + x, sy = top + y;
        // The cross reaches 5 pixels from the centre of the view both ways and is drawn over the
        // template, so its pixels are checked for red instead of grey.
        if ((sy == cy && std::abs(sx - cx) <= 5) || (sx == cx && std::abs(sy - cy) <= 5)) {
          EXPECT_EQ(m.pixel(sx, sy), qRgb(255, 0, 0));
          continue;
        }
        // The first row in memory is the lowest on the screen. For y = 0 and x = 0 the index is 4
        // * 37 = 148, which is also the grey expected there.
        const int g = fake_.modello[static_cast<size_t>((h - 1 - y) * w + x)];
        EXPECT_EQ(m.pixel(sx, sy), qRgb(g, g, g)) << x << "," << y;
        ++confrontati;
      }
    }
    // Guards against a test that skips too much: the cross covers 11 + 5 - 1 = 15 of the 185
    // pixels, so 170 are compared, above the limit of 165.
    EXPECT_GT(confrontati, w * h - 20);
    const COLORREF faccia = mfc::GetSysColor(mfc::COLOR_BTNFACE);
    // Points just outside the template on the left and right and in the corner must keep the
    // dialog's face colour.
    for (QPoint p : {QPoint(left - 1, top), QPoint(left + w, top + h - 1), QPoint(0, 0)})
      EXPECT_EQ(m.pixel(p),
                qRgb(mfc::GetRValue(faccia), mfc::GetGValue(faccia), mfc::GetBValue(faccia)));
  });
  EXPECT_EQ(fake_.Chiamate("PMGetTemplateImage").size(), 1u) << "fetched at the first paint only";
  // No template: nothing drawn.
  fake_.modello.clear();
  // An empty model makes the fake answer null with sizes 0, as when no template has been learnt.
  Apri<Pm>(8, [&](Pm& d) {
    d.OnPaint();
    EXPECT_FALSE(d.VistaModello()->flagImmagine);
  });
}

TEST_F(DialoghiTest, PmLoadsTheChosenTemplateAndSavesToTheChosenFile) {
  Page();
  // Two bytes are enough: the file only has to appear in the selection list, and the fake library
  // doesn't read it.
  folder_.Write("c/VelomarchStation/Utente/MODELLO.BMP", "BM");
  const std::string salvato = Utente() + "/nuovo.bmp";
  mfc::SetSaveDialogSeam([&](QWidget*, const mfc::SaveDialogRequest& r) {
    EXPECT_EQ(r.filter, "Bitmap file (*.BMP)|*.BMP||");
    return std::optional<std::string>(salvato);
  });
  fake_.Dimentica();
  // The hook is entered again while it is still running: the click on kCarica opens the file
  // selection, which is answered in the first branch, and then the outer call goes on to kSalva.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    if (auto* scelta = dynamic_cast<CFileSelection*>(&d)) {
      QTreeWidgetItem* cartella = scelta->CercaCartella(dati_.m_strPathUtente);
      ASSERT_NE(cartella, nullptr);
      // The folder has to become current first, as the list shows the files of the current folder.
      scelta->Albero()->setCurrentItem(cartella);
      ASSERT_EQ(scelta->Lista()->topLevelItemCount(), 1);
      scelta->Lista()->topLevelItem(0)->setSelected(true);
      scelta->OnOK();
      return;
    }
    auto& pm = dynamic_cast<Pm&>(d);
    Clicca(pm, Pm::kCarica);
    Clicca(pm, Pm::kSalva);
  });
  InoltroEventi::OnTasto(*page_, 8);
  EXPECT_EQ(fake_.Chiamate("PMLoadTemplate"),
            (std::vector<std::string>{"PMLoadTemplate(\"" + Utente() + "/MODELLO.BMP\")"}));
  // No painting is asked for here, so the fetch belongs to the loading itself.
  EXPECT_EQ(fake_.Chiamate("PMGetTemplateImage").size(), 1u) << "the loaded template shown";
  EXPECT_EQ(fake_.Chiamate("PMSaveTemplate"),
            (std::vector<std::string>{"PMSaveTemplate(\"" + salvato + "\")"}));
}

using Fft = CDlgProprietaFFT;
using Psf = CDlgPointSpreadFunction;

// The stored zones are the same in each case, 1, 0, 0, and only the stored filter changes, so a
// difference in the zones comes from the filter.
TEST_F(DialoghiTest, FftTheCheckedFilterSetsTheZonesOverTheStoredOnes) {
  struct Caso {
    const char* radio;  // the filter radio stored as checked, or none
    std::vector<bool> zone;
  };
  // The low-pass case turns the stored 1, 0, 0 into 0, 1, 1. The last case has no filter and shows
  // the stored zones as they are.
  for (const Caso& c :
       {Caso{"RadioPassabasso", {false, true, true}}, Caso{"RadioPassaalto", {true, false, false}},
        Caso{"RadioPassabanda", {true, false, true}},
        Caso{"RadioEliminabanda", {false, true, false}}, Caso{nullptr, {true, false, false}}}) {
    SCOPED_TRACE(c.radio ? c.radio : "none");
    VisionIni(std::string("[ParametriFFT]\r\nCheckZeroR1=1\r\nCheckR1r2=0\r\nCheckR2=0\r\n") +
              (c.radio ? std::string(c.radio) + "=1\r\n" : "") + "ValoreFFTR1=2.50\r\n");
    Page();
    Apri<Fft>(6, [&](Fft& d) {
      EXPECT_EQ(std::vector<bool>(
                    {d.Spuntato(Fft::kZona1), d.Spuntato(Fft::kZona12), d.Spuntato(Fft::kZona2)}),
                c.zone);
      // Opening does not reformat: "2.50" keeps its last zero until an OK writes it again.
      EXPECT_EQ(Testo(d, 8005), "2.50") << "the stored text";
    });
  }
  // A click on a filter sets its zones, which stay editable.
  Apri<Fft>(6, [&](Fft& d) {
    Clicca(d, Fft::kPassaBanda);
    EXPECT_TRUE(d.Spuntato(Fft::kZona1) && !d.Spuntato(Fft::kZona12) && d.Spuntato(Fft::kZona2));
    Clicca(d, Fft::kZona12);
    EXPECT_TRUE(d.Spuntato(Fft::kZona12));
    // Choosing another filter overrides the zones once more, the one edited by hand included.
    Clicca(d, Fft::kPassaBasso);
    EXPECT_FALSE(d.Spuntato(Fft::kPassaBanda));
    EXPECT_FALSE(d.Spuntato(Fft::kZona1));
  });
}

// OK keeps a number and its text for each edit. The text is made from the number, so "1e2" becomes
// "100", an empty or unreadable entry becomes "0" and "0.125000" becomes "0.125".
TEST_F(DialoghiTest, FftOkStoresAndWritesEachNumberNormalised) {
  CPaginaVisione& page = Page();
  Apri<Fft>(6, [&](Fft& d) {
    Scrivi(d, 8005, "1e2");  // Taglio 1
    Scrivi(d, 8006, "");     // Taglio 2
    Scrivi(d, 8015, "abc");  // Reale A
    Scrivi(d, 8014, "0.125000");
    Clicca(d, 8029);  // Attiva (filter)
    Clicca(d, Fft::kPassaAlto);
    Clicca(d, 8013);  // Display trasformata
    Clicca(d, mfc::IDOK);
  });
  const ParametriFFT& f = page.FinestraImmagine()->fft;
  using F = ParametriFFT;
  EXPECT_DOUBLE_EQ(f.valori[F::R1], 100);
  EXPECT_EQ(f.testi[F::R1], "100");
  EXPECT_EQ(f.testi[F::R2], "0");
  EXPECT_EQ(f.testi[F::RA], "0");
  EXPECT_EQ(f.testi[F::Amp], "0.125");
  EXPECT_EQ(Chiave("ParametriFFT", "ValoreFFTR1"), "100");
  EXPECT_EQ(Chiave("ParametriFFT", "ValoreFFTR2"), "0");
  EXPECT_EQ(Chiave("ParametriFFT", "ValoreFFTAmp"), "0.125");
  EXPECT_EQ(f.interruttori[F::AttivaFrequenziale], 1);
  EXPECT_EQ(f.interruttori[F::RadioPassaalto], 1);
  // No zone was clicked: this one was set by the high-pass button.
  EXPECT_EQ(f.interruttori[F::CheckZeroR1], 1);
  EXPECT_EQ(f.interruttori[F::RadioDisplayModulo], 1);
  EXPECT_EQ(Chiave("ParametriFFT", "RadioPassaalto"), "1");
  EXPECT_EQ(Chiave("ParametriFFT", "CheckZeroR1"), "1");
  EXPECT_EQ(Chiave("ParametriFFT", "CheckR2"), "0");
  // The next FFT view filters with them and shows the spectrum.
  fake_.Dimentica();
  InoltroEventi::OnTasto(page, 1);
  EXPECT_EQ(fake_.Chiamate("HigthLowPassFilter_iFFT2").size(), 1u);
  // The cut-offs 100 and 0 are followed by the three zones 1, 0, 0, as stored by the OK above.
  EXPECT_NE(fake_.Chiamate("HigthLowPassFilter_iFFT2")[0].find(", 100, 0, 1, 0, 0)"),
            std::string::npos)
      << fake_.Chiamate("HigthLowPassFilter_iFFT2")[0];
  // The spectrum is loaded because "Display trasformata" was checked in the dialog.
  EXPECT_EQ(fake_.Chiamate("LoadMemoryFFT2").size(), 1u);
  // The texts show normalised at the next opening.
  Apri<Fft>(6, [&](Fft& d) { EXPECT_EQ(Testo(d, 8005), "100"); });
}

// The PSF dialog is opened twice from one FFT dialog, cancelled the first time and confirmed the
// second, and the FFT dialog itself is then cancelled.
TEST_F(DialoghiTest, PsfGridHeadingsAndItsOkAndCancel) {
  CPaginaVisione& page = Page();
  // A copy and not a reference, because the window's own settings change while the test runs.
  const ParametriFFT prima = page.FinestraImmagine()->fft;
  const std::string file = File();
  // Counts the openings of the PSF dialog; the hook uses it to choose the answer and to know which
  // checks apply.
  int psf = 0;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    if (auto* p = dynamic_cast<Psf*>(&d)) {
      ++psf;
      EXPECT_EQ(Testo(*p, Psf::kRighe), "10");
      EXPECT_EQ(Testo(*p, Psf::kColonne), "10");
      auto* griglia = p->findChild<mfc::GridCtrl*>();
      ASSERT_NE(griglia, nullptr);
      EXPECT_EQ(mfc::GetDlgCtrlID(griglia), Psf::kGriglia);
      EXPECT_EQ(griglia->parentWidget(), p);
      ASSERT_EQ(griglia->rowCount(), 11);
      ASSERT_EQ(griglia->columnCount(), 4);
      EXPECT_EQ(griglia->GetFixedRowCount(), 1);
      EXPECT_EQ(griglia->GetFixedColumnCount(), 1);
      std::vector<std::string> titoli, righe;
      for (int c = 0; c < 4; ++c) titoli.push_back(griglia->GetItemText(0, c).Str());
      for (int r = 1; r <= 10; ++r) righe.push_back(griglia->GetItemText(r, 0).Str());
      EXPECT_EQ(titoli, (std::vector<std::string>{"Sale", "Auto", "Moto", "Piani"}));
      // The tenth row has an empty heading, so the numbers stop at 9 although the grid has ten
      // rows under the titles.
      EXPECT_EQ(righe, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", ""}));
      EXPECT_TRUE(griglia->IsItemReadOnly(3, 2));
      EXPECT_EQ(griglia->columnWidth(1), 66);
      EXPECT_EQ(griglia->rowHeight(0), 24);
      EXPECT_EQ(griglia->rowHeight(9), 22);
      Scrivi(*p, Psf::kRighe, "7");
      Scrivi(*p, Psf::kColonne, "12x");
      if (psf == 1) {
        Clicca(*p, mfc::IDCANCEL);
      } else {
        Clicca(*p, mfc::IDOK);
      }
      return;
    }
    auto& fft = dynamic_cast<Fft&>(d);
    Clicca(fft, Fft::kDefinisciPsf);
    if (psf == 1) {
      // "Annulla" in the PSF dialog: the window and the file as they were.
      EXPECT_EQ(page.FinestraImmagine()->fft.psf, prima.psf);
      EXPECT_EQ(page.FinestraImmagine()->fft.testiPsf, prima.testiPsf);
      EXPECT_EQ(File(), file);
      // The second opening happens inside the same run of the FFT dialog. The counter is 2
      // afterwards, so this block is passed once.
      Clicca(fft, Fft::kDefinisciPsf);
    }
    // The new sizes must survive this Cancel: OK in the PSF dialog stores and writes them at once,
    // without waiting for the outer dialog.
    Clicca(fft, mfc::IDCANCEL);
  });
  InoltroEventi::OnTasto(page, 6);
  EXPECT_EQ(psf, 2);
  const ParametriFFT& f = page.FinestraImmagine()->fft;
  // Rows first, then columns; "12x" was read as 12.
  EXPECT_EQ(f.psf, (std::array<int, 2>{7, 12}));
  EXPECT_EQ(f.testiPsf, (std::array<std::string, 2>{"7", "12"}));
  EXPECT_EQ(Chiave("ParametriFFT", "ValoreFFTColonne"), "12");
  EXPECT_EQ(Chiave("ParametriFFT", "ValoreFFTRighe"), "7");
}

TEST_F(DialoghiTest, FftSalvaMappaCreatesNoFile) {
  Page();
  const std::string mappa = Utente() + "/mappa.mfr";
  std::vector<mfc::SaveDialogRequest> richieste;
  mfc::SetSaveDialogSeam([&](QWidget*, const mfc::SaveDialogRequest& r) {
    richieste.push_back(r);
    return std::optional<std::string>(mappa);
  });
  // The file name is asked for and accepted, but nothing is written under it, as the last check
  // states.
  Apri<Fft>(6, [&](Fft& d) { Clicca(d, Fft::kSalvaMappa); });
  ASSERT_EQ(richieste.size(), 1u);
  EXPECT_EQ(richieste[0].defaultExtension, ".mfr");
  EXPECT_EQ(richieste[0].filter, "Part Program file (*.mfr)|*.mfr|Tutti i file (*.*)|*.*|");
  EXPECT_FALSE(std::filesystem::exists(mappa));
}

}  // namespace
}  // namespace visione::testing
