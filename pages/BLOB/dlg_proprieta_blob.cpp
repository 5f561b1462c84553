/*
 * Lets the user edit the blob settings of an image window beside a histogram of its region. The
 * dialog works on copia_, a copy of the window's settings taken when it opens: check boxes and
 * radios change the copy as they are clicked, while the numeric edits are read only at OK. OnOK
 * then carries the copy field by field into the window and the settings file; "Annulla" skips that
 * step. BuildForm has to run before OnInitDialog, which fills the controls it made and goes
 * through the caselle_ list it built.
 */
#include "pages/BLOB/dlg_proprieta_blob.h"

#include <QLabel>
#include <QPushButton>

#include "vision/canvas/device_canvas.h"

namespace visione {

namespace {
// Shared id of the fixed labels, which no code here looks up again.
constexpr int kEtichetta = -1;
}  // namespace

// The window is held by reference and must outlive the dialog: it is read at the opening, at each
// paint and at OK.
CDlgProprietaBlob::CDlgProprietaBlob(CFinestraImmagine& finestra, std::string fileVisione,
                                     QWidget* parent)
    : DialogoVisione(kTemplate, parent),
      finestra_(finestra),
      fileVisione_(std::move(fileVisione)) {}

// Ties a check box to one short field of copia_ through a pointer to member: a click stores 1 or 0
// there, and the pair kept in caselle_ lets OnInitDialog tick the box from the same field. With a
// null campo the box gets no field and no entry, so its state has to be read from the control
// itself.
void CDlgProprietaBlob::Casella(int id, const char* testo, short ParametriBlob::*campo, int x,
                                int y, int w) {
  QCheckBox* box = AddCheck(id, testo, x, y, w, 10);
  if (!campo) return;
  caselle_.emplace_back(id, campo);
  connect(box, &QCheckBox::clicked, this,
          [this, box, campo] { copia_.*campo = box->isChecked() ? 1 : 0; });
}

// Each polarity radio uses its control id as its value, and a choice rewrites all four flags so
// that one is 1 and the rest 0. Choosing "Nero" passes 1116, which gives Nero 1 and Bianco,
// Interno and Esterno 0.
void CDlgProprietaBlob::Polarita(int id, const char* testo, int x, int y) {
  AddRadioGruppo(
      polarita_, id, testo, id,
      [this](int scelto) {
        copia_.Bianco = scelto == kBianco;
        copia_.Nero = scelto == kNero;
        copia_.Interno = scelto == kInterno;
        copia_.Esterno = scelto == kEsterno;
      },
      x, y, 50, 10);
}

void CDlgProprietaBlob::BuildForm() {
  // The title byte \xe0 is the Latin-1 "à". The space after it also ends the hex escape, which
  // would otherwise take in a following B as another digit.
  SetFormSize(420, 262, "Propriet\xe0 Blob");
  // Filters, the check boxes and the polarity.
  AddStatic(kEtichetta, "Filtri", 7, 2, 60, 8);
  static constexpr const char* kNomiFiltri[4] = {"Nessun Filtro", "Mediax8", "Mediax9", "Soglia"};
  // The position in the list is the stored TipoFiltro, so reordering the names would change the
  // meaning of saved files. The fourth radio, "Soglia", falls at y = 12 + 33 = 45, beside the
  // filter value edit at 44.
  for (int i = 0; i < 4; ++i) {
    AddRadioGruppo(
        filtri_, kFiltri[i], kNomiFiltri[i], i, [this](int v) { copia_.TipoFiltro = short(v); }, 7,
        12 + 11 * i, 60, 10);
  }
  AddEditCorto(kValoreFiltro, 70, 44, 30, 12);
  Casella(kBlobPieno, "Fill Blob", &ParametriBlob::BlobPieno, 7, 60, 90);
  Casella(kCerchio, "Cerchio", &ParametriBlob::Cerchi, 7, 72, 90);
  Casella(kEllisse, "Ellisse", &ParametriBlob::Ellisse, 7, 84, 90);
  Casella(kAngolo, "Angolo", &ParametriBlob::Angoli, 7, 96, 90);
  // The two resets are actions carried out at OK, not settings, hence the null field.
  Casella(kResetRett, "Reset Rett.", nullptr, 7, 108, 90);
  Casella(kResetPunto, "Reset Punto", nullptr, 7, 120, 90);
  Casella(kBordoROI, "BordoROI", &ParametriBlob::BordoROI, 7, 132, 90);
  Casella(kBordoInternoROI, "BorIntROI", &ParametriBlob::BordoInternoROI, 7, 144, 90);
  Polarita(kBianco, "Bianco", 7, 162);
  Polarita(kNero, "Nero", 7, 174);
  Polarita(kInterno, "Interno", 7, 186);
  Polarita(kEsterno, "Esterno", 7, 198);

  // Thresholds, area and the automatic level.
  const auto edit = [this](int id, const char* testo, int y) {
    AddStatic(kEtichetta, testo, 110, y + 2, 55, 8);
    AddEditCorto(id, 165, y, 35, 12);
  };
  edit(kSogliaInferiore, "Soglia Inferiore", 7);
  edit(kSogliaSuperiore, "Soglia Superiore", 21);
  edit(kAreaMinima, "Area Minima", 35);
  Casella(kManuale, "Manuale", &ParametriBlob::Manuale, 110, 50, 90);
  Casella(kSelfBack, "SelfBack", &ParametriBlob::Automatico, 110, 62, 90);
  edit(kGap, "Gap ", 74);
  edit(kPerc, "Perc.", 88);
  edit(kUltraCorr, "UltraCorr.", 102);
  AddStatic(kEtichetta, "AutoRisoluzione", 110, 118, 90, 8);
  static constexpr const char* kNomiAuto[10] = {
      "MaxNeri", "UltraNeri",    "AltiNeri",    "MedioNeri",    "Neri",
      "Bianchi", "MedioBianchi", "AltiBianchi", "UltraBianchi", "MaxBianchi"};
  for (int i = 0; i < 10; ++i) {
    AddRadioGruppo(
        autoRisoluzione_, kAutoRisoluzione[i], kNomiAuto[i], i,
        [this](int v) { copia_.SogliaAutomatica = short(v); }, 110, 128 + 11 * i, 90, 10);
  }

  // Threshold methods, edges, sigma and the circular region.
  AddStatic(kEtichetta, "Soglia", 210, 2, 60, 8);
  static constexpr const char* kNomiSoglia[12] = {
      "No",       "Fuzzy E", "Fuzzy Y",       "Iter. Sel.", "Grey",     "Entropy K",
      "EntropyJ", "Peaks",   "Minumum Error", "Mean",       "EntropyP", "Perc."};
  // The stored value is not simply the position minus one: the sixth radio, "Entropy K", stores 5
  // and the seventh, "EntropyJ", stores 4. Names, ids and values are matched by position, so the
  // three tables must be changed together.
  static constexpr int kValoriSoglia[12] = {-1, 0, 1, 2, 3, 5, 4, 6, 7, 8, 9, 10};
  for (int i = 0; i < 12; ++i) {
    AddRadioGruppo(
        tipoSoglia_, kTipoSoglia[i], kNomiSoglia[i], kValoriSoglia[i],
        [this](int v) { copia_.TipoSoglia = v; }, 210, 12 + 11 * i, 90, 10);
  }
  AddStatic(kEtichetta, "Edge", 210, 148, 60, 8);
  static constexpr const char* kNomiEdge[4] = {"No", "Canny", "Shen", "Mar"};
  // Position minus one is the stored value: "No" is -1, "Canny" 0, "Shen" 1 and "Mar" 2.
  for (int i = 0; i < 4; ++i) {
    AddRadioGruppo(
        tipoEdge_, kTipoEdge[i], kNomiEdge[i], i - 1, [this](int v) { copia_.TipoEdge = v; }, 210,
        158 + 11 * i, 60, 10);
  }
  AddStatic(kEtichetta, "Sigma", 210, 206, 30, 8);
  AddEditCorto(kSigma, 245, 204, 35, 12);
  Casella(kROIcircolare, "ROI circolare    Raggio inter.", &ParametriBlob::ROIcircolare, 210, 222,
          110);
  AddEditCorto(kRaggioInterno, 245, 234, 35, 12);

  // The histogram with its grey scale, 0 at the top.
  vistaIstogramma_ = new mfc::BackedWindow(this);
  // Only the corner comes from dialog units. The size is fixed in pixels, 256 high to match the
  // 256 entries of the histogram, whatever the font scale.
  vistaIstogramma_->setGeometry(mfc::DluRect(310, 7, 47, 160).topLeft().x(),
                                mfc::DluRect(310, 7, 47, 160).topLeft().y(), 64, 256);
  mfc::SetDlgCtrlID(vistaIstogramma_, kIstogramma);
  vistaIstogramma_->SetPaintHandler(
      [this](mfc::DeviceContext& dc, const mfc::CRect&) { Disegna(dc); });
  static constexpr const char* kScala[9] = {"<0",   "<32",  "<64",  "<96", "<128",
                                            "<160", "<192", "<224", "<255"};
  // A step of 31 pixels instead of 32 keeps the last label level with the view: it starts at 8 *
  // 31 - 6 = 242 and, being 14 high, ends at 256, the view's bottom edge.
  for (int i = 0; i < 9; ++i) {
    auto* l = new QLabel(mfc::ToQString(kScala[i]), this);
    l->setGeometry(vistaIstogramma_->x() + 68, vistaIstogramma_->y() + i * 31 - 6, 40, 14);
  }
  AddButton(kSalvaImmagine, "Salva immagine", 310, 206, 80, 14, false);
  connect(Item<QPushButton>(kSalvaImmagine), &QPushButton::clicked, this,
          [this] { OnSalvaImmagine(); });
  AddButton(mfc::IDOK, "OK", 310, 226, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Annulla", 365, 226, 50, 14, false);
}

// The copy is taken here and not in the constructor, so the dialog starts from the settings the
// window has when it opens.
bool CDlgProprietaBlob::OnInitDialog() {
  copia_ = finestra_.blob;
  filtri_.Seleziona(copia_.TipoFiltro);
  // A value outside the known methods is shown as "No": 11, for instance, selects -1. The edge
  // type below gets the same treatment with the range 0 to 2.
  tipoSoglia_.Seleziona(copia_.TipoSoglia >= 0 && copia_.TipoSoglia <= 10 ? copia_.TipoSoglia : -1);
  tipoEdge_.Seleziona(copia_.TipoEdge >= 0 && copia_.TipoEdge <= 2 ? copia_.TipoEdge : -1);
  autoRisoluzione_.Seleziona(copia_.SogliaAutomatica);
  for (const auto& [id, campo] : caselle_) Spunta(id, copia_.*campo != 0);
  // The resets start unticked at every opening, so an earlier reset is not repeated by a plain OK.
  Spunta(kResetRett, false);
  Spunta(kResetPunto, false);
  // The polarity is stored as four flags, not one number, so each radio is set from its own flag.
  Spunta(kBianco, copia_.Bianco != 0);
  Spunta(kNero, copia_.Nero != 0);
  Spunta(kInterno, copia_.Interno != 0);
  Spunta(kEsterno, copia_.Esterno != 0);
  const auto intero = [this](int id, int v) { ImpostaEdit(id, FormatoC("%d", v)); };
  // %lg shows at most six significant digits, 1.2345678 as 1.23457, and OnOK converts this text
  // back even if the user never touched the edit.
  const auto reale = [this](int id, double v) { ImpostaEdit(id, FormatoC("%lg", v)); };
  intero(kPerc, copia_.ValorePerc);
  intero(kValoreFiltro, copia_.ValoreFiltro);
  intero(kRaggioInterno, copia_.ValoreRaggioInterno);
  intero(kSogliaInferiore, copia_.SogliaMinima);
  intero(kAreaMinima, copia_.AreaMinima);
  intero(kSogliaSuperiore, copia_.SogliaMassima);
  reale(kSigma, copia_.ValoreSigma);
  reale(kUltraCorr, copia_.SogliaCorrettoreAutomatica);
  reale(kGap, copia_.Gap);
  // The histogram of the region now; it is not read again while the dialog is open.
  finestra_.CaricaIstogramma(istogramma_.data(), &livelli_[0], &livelli_[1], &livelli_[2],
                             &livelli_[3], &livelli_[4], &livelli_[5], &livelli_[6]);
  // Asks for a repaint now that the arrays are filled; until then Disegna has only zeros to draw.
  vistaIstogramma_->InvalidateRect(nullptr, true);
  return true;
}

// Runs at each paint from the stored arrays alone. The levels must be passed in the order in which
// CaricaIstogramma filled them.
void CDlgProprietaBlob::Disegna(mfc::DeviceContext& dc) {
  pixora::DeviceCanvas canvas(dc);
  finestra_.Libreria().DrawIstogram(&canvas, livelli_[0], livelli_[1], livelli_[2], livelli_[3],
                                    livelli_[4], livelli_[5], livelli_[6], istogramma_.data());
}

// Returns the same text it wrote, so that the caller converts exactly what went into the file.
std::string CDlgProprietaBlob::Scrivi(int id, const char* chiave) {
  const std::string testo = TestoEdit(id);
  ScriviChiave(kSezioneBlob, chiave, testo, fileVisione_);
  return testo;
}

void CDlgProprietaBlob::Scrivi(const char* chiave, int valore) {
  ScriviChiave(kSezioneBlob, chiave, FormatoC("%d", valore), fileVisione_);
}

// Works in two steps: the edits complete copia_, then the fields move to the window one at a time.
// Assigning the whole structure would also put back fields this dialog does not edit, such as
// FlagRettangolo, as they were at the opening.
void CDlgProprietaBlob::OnOK() {
  ParametriBlob& b = copia_;
  // The edits: converted into the copy, their texts written as typed.
  b.ValoreFiltro = static_cast<short>(AtoiC(Scrivi(kValoreFiltro, "ValoreFiltro")));
  // The field is a short, so the number typed must lie within -32768 and 32767 to survive the
  // cast.
  b.ValoreRaggioInterno = static_cast<short>(AtoiC(Scrivi(kRaggioInterno, "ValoreRaggioInterno")));
  b.ValoreSigma = AtofC(Scrivi(kSigma, "ValoreSigma"));
  b.SogliaMinima = static_cast<short>(AtoiC(Scrivi(kSogliaInferiore, "SogliaMinima")));
  b.AreaMinima = static_cast<short>(AtoiC(Scrivi(kAreaMinima, "AreaMinima")));
  b.SogliaCorrettoreAutomatica = AtofC(Scrivi(kUltraCorr, "SogliaCorrettoreAutomatica"));
  b.Gap = AtofC(Scrivi(kGap, "Gap"));
  b.SogliaMassima = static_cast<short>(AtoiC(Scrivi(kSogliaSuperiore, "SogliaMassima")));

  ParametriBlob& w = finestra_.blob;
  // Sets the window's field and writes its key from the same value, so the two agree.
  const auto scriviCorto = [&](const char* chiave, short ParametriBlob::*campo) {
    w.*campo = b.*campo;
    Scrivi(chiave, b.*campo);
  };
  scriviCorto("TipoFiltro", &ParametriBlob::TipoFiltro);
  scriviCorto("Cerchi", &ParametriBlob::Cerchi);
  scriviCorto("Angoli", &ParametriBlob::Angoli);
  scriviCorto("Ellisse", &ParametriBlob::Ellisse);
  // Unlike the other edits this one reaches the file as the converted number, through scriviCorto,
  // and not as typed.
  b.ValorePerc = static_cast<short>(AtoiC(TestoEdit(kPerc)));
  scriviCorto("ValorePerc", &ParametriBlob::ValorePerc);
  scriviCorto("BordoROI", &ParametriBlob::BordoROI);
  scriviCorto("BordoInternoROI", &ParametriBlob::BordoInternoROI);
  scriviCorto("BlobPieno", &ParametriBlob::BlobPieno);
  scriviCorto("ROIcircolare", &ParametriBlob::ROIcircolare);
  scriviCorto("Bianco", &ParametriBlob::Bianco);
  scriviCorto("Nero", &ParametriBlob::Nero);
  scriviCorto("Interno", &ParametriBlob::Interno);
  scriviCorto("Esterno", &ParametriBlob::Esterno);
  scriviCorto("Manuale", &ParametriBlob::Manuale);
  scriviCorto("Automatico", &ParametriBlob::Automatico);
  scriviCorto("SogliaAutomatica", &ParametriBlob::SogliaAutomatica);

  // These eight came from edits whose text is already in the file; only the window still needs
  // them. Passing them through scriviCorto would replace the typed text with the number.
  w.SogliaCorrettoreAutomatica = b.SogliaCorrettoreAutomatica;
  w.Gap = b.Gap;
  w.AreaMinima = b.AreaMinima;
  w.ValoreFiltro = b.ValoreFiltro;
  w.ValoreRaggioInterno = b.ValoreRaggioInterno;
  w.ValoreSigma = b.ValoreSigma;
  w.SogliaMinima = b.SogliaMinima;
  w.SogliaMassima = b.SogliaMassima;

  if (Spuntato(kResetRett)) {
    // The file forgets the region too, or it would come back at the next start.
    w.FlagRettangolo = 0;
    Scrivi("FlagRettangolo", 0);
  }
  // The marker flag belongs to the window, not to its blob settings, and no key is written for it
  // here.
  if (Spuntato(kResetPunto)) finestra_.flagMarcatore = 0;

  w.TipoSoglia = b.TipoSoglia;
  Scrivi("TipoSoglia", b.TipoSoglia);
  scriviCorto("TipoFiltro", &ParametriBlob::TipoFiltro);
  w.TipoEdge = b.TipoEdge;
  Scrivi("TipoEdge", b.TipoEdge);
  EndDialog(mfc::IDOK);
}

// Works at once and leaves the dialog open, independently of OK. An empty result from the file
// dialog means no name was chosen, and nothing is saved.
void CDlgProprietaBlob::OnSalvaImmagine() {
  const std::optional<std::string> file = ChiediFileBmp(this);
  if (!file) return;
  // The picture of the camera shown, not the first slot's.
  finestra_.Libreria().SaveBmpImage(0, file->c_str(), finestra_.Stato().TelecameraAttiva);
}

}  // namespace visione
