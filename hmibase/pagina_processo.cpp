/*
 * Reads a process page's settings, decides the colours of its controls and lets the poll reach its
 * widgets by id. LeggiParametriPagina turns a section of the settings file into a ParametriPagina,
 * writing defaults back as it reads, and ImpostazioniDelPoll hands part of that on to the poll.
 * ColoriControlloProcesso works out colours from the page's state without touching a widget, and
 * ApplicaColoriControllo then puts them on one. VistaControlliProcesso looks each control up again
 * at every call, so an id the page lacks is simply passed over.
 */
#include "hmibase/pagina_processo.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QWidget>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "hmibase/pagina.h"
#include "hmibase/super_edit.h"
#include "platform/mfc/sys_colors.h"

namespace {
// Default handed to Leggi to tell a missing key from an empty one; a key that really holds -999
// counts as missing too.
constexpr const char* kAssente = "-999";

constexpr COLORREF kBlu = RGB(0, 0, 255), kRosso = RGB(255, 0, 0), kGrigio = RGB(150, 150, 150),
                   kMagenta = RGB(255, 0, 255), kViola = RGB(128, 0, 128), kNero = RGB(0, 0, 0),
                   kBianco = RGB(255, 255, 255), kGiallo = RGB(255, 255, 0);

// Captions and distance values drawn in blue.
bool TestoBlu(int id) {
  if ((id >= 5022 && id <= 5027) || (id >= 5033 && id <= 5043 && id != 5040) ||
      (id >= 5067 && id <= 5070) || (id >= 5089 && id <= 5091))
    return true;
  for (int k : {5016, 5017, 5048, 5050, 5061, 5065, 5111, 5112, 5126})
    if (id == k) return true;
  return false;
}
}  // namespace

// Reading has a side effect: a missing key exists in the file afterwards. So the order matters
// wherever a key's presence is tested.
ParametriPagina LeggiParametriPagina(const std::string& fileSistema, const char* sezione,
                                     bool estensioneProgrammi,
                                     const std::function<std::string(int)>& stringa) {
  FileImpostazioni file(fileSistema);
  ParametriPagina p;
  auto testo = [&](const char* chiave, const std::string& predefinito) {
    std::string v = file.Leggi(sezione, chiave, kAssente);
    if (v != kAssente) return v;
    file.Scrivi(sezione, chiave, predefinito);
    return predefinito;
  };
  auto numero = [&](const char* chiave) {
    return static_cast<int>(NumeroIntero(testo(chiave, "0")));
  };
  // The PLC-state texts: missing or empty, the value read is kept in the file and the page's
  // own text is used.
  auto scrittaStato = [&](const char* chiave, int id, bool* presente) {
    std::string v = file.Leggi(sezione, chiave, kAssente);
    *presente = v != kAssente && !v.empty();
    if (*presente) return v;
    // A missing key is stored as -999, the value just read, so the next call finds it missing
    // again and falls back to stringa once more.
    file.Scrivi(sezione, chiave, v);
    return stringa(id);
  };
  p.m_iBreak = numero("Break");
  if (estensioneProgrammi) {
    std::string estensione = testo("EstensioneNomeFileProgrammi", "PRG");
    // The extension ends up with a leading dot: PRG becomes .PRG, .NC stays as it is, and an empty
    // value becomes a lone dot.
    p.m_sEstensioneNomeFileProgrammi =
        !estensione.empty() && estensione[0] == '.' ? estensione : "." + estensione;
  }
  p.m_iGlobaleStatoPLC = numero("GlobaleStatoPLC");
  bool presente = false;
  p.m_sScrittaAttivaStatoPLC = scrittaStato("ScrittaAttivaStatoPLC", 56, &presente);
  p.m_bTestiPLC = true;
  p.m_iTipoIOFeedHold = numero("TipoIOFeedHold");
  p.m_sNomeIOFeedHold = testo("NomeIOFeedHold", "");
  p.m_iTipoIOHold = numero("TipoIOHold");
  p.m_sNomeIOHold = testo("NomeIOHold", "");
  p.m_sScrittaNonAttivaStatoPLC = scrittaStato("ScrittaNonAttivaStatoPLC", 55, &presente);
  // m_bTestiPLC stays true only if this text is present and not empty and GlobaleComandoPLC is in
  // the file. presente holds the answer of the latest scrittaStato call.
  if (!presente) p.m_bTestiPLC = false;
  // Has to come before numero reads the same key: numero writes 0 for a missing key, and the test
  // would then find it present.
  if (file.Leggi(sezione, "GlobaleComandoPLC", kAssente) == kAssente) p.m_bTestiPLC = false;
  p.m_iGlobaleComandoPLC = numero("GlobaleComandoPLC");
  p.m_sScrittaAttivaComandoPLC = testo("ScrittaAttivaComandoPLC", stringa(57));
  p.m_sScrittaNonAttivaComandoPLC = testo("ScrittaNonAttivaComandoPLC", stringa(58));
  p.m_iGlobaleStatoMacchinaDaPLC = numero("GlobaleStatoMacchinaDaPLC");
  p.m_iGlobaleStatoMacchina = numero("GlobaleStatoMacchina");
  p.m_iGlobaleProtezioni = numero("GlobaleProtezioni");
  p.m_iGlobaleComandiMacchina = numero("GlobaleComandiMacchina");
  p.m_iGlobaleServizi = numero("GlobaleServizi");
  p.m_iGlobaleUnitaSelezionata = numero("GlobaleUnitaSelezionata");
  p.m_iGlobaleUnitaSelezionabileDaPLC = numero("GlobaleUnitaSelezionabileDaPLC");
  return p;
}

AmbienteProcessi AmbienteProcessiPagina(const CDatiGlobali& dati, const std::string& fileCalvorin,
                                        const std::string& nomeBase) {
  AmbienteProcessi ambiente;
  ambiente.pathUtente = dati.m_strPathUtente.Str();
  ambiente.pathDefault = dati.m_strPathDefault.Str();
  ambiente.pathPartProgramCNC = dati.m_strPathPartProgramCNC.Str();
  ambiente.fileCalvorin = fileCalvorin;
  ambiente.nomeBase = nomeBase;
  ambiente.server = dati.m_pServer;
  return ambiente;
}

// Carries over part of the settings; the break, the program extension, m_bTestiPLC and the
// remaining global numbers stay with the page.
ImpostazioniPoll ImpostazioniDelPoll(const ParametriPagina& p) {
  ImpostazioniPoll poll;
  poll.globaleComandoPLC = p.m_iGlobaleComandoPLC;
  poll.tipoIOHold = p.m_iTipoIOHold;
  poll.nomeIOHold = p.m_sNomeIOHold;
  poll.scrittaAttivaComandoPLC = p.m_sScrittaAttivaComandoPLC;
  poll.scrittaNonAttivaComandoPLC = p.m_sScrittaNonAttivaComandoPLC;
  poll.globaleStatoPLC = p.m_iGlobaleStatoPLC;
  poll.tipoIOFeedHold = p.m_iTipoIOFeedHold;
  poll.nomeIOFeedHold = p.m_sNomeIOFeedHold;
  poll.scrittaAttivaStatoPLC = p.m_sScrittaAttivaStatoPLC;
  poll.scrittaNonAttivaStatoPLC = p.m_sScrittaNonAttivaStatoPLC;
  poll.globaleStatoMacchinaDaPLC = p.m_iGlobaleStatoMacchinaDaPLC;
  return poll;
}

// Rules run from general to special: blue captions and the process name's colour first, then the
// three PLC and machine-state controls, which return a fixed pair at once, then the axis slots,
// which may overwrite the text colour set before. An id that no rule matches gets neither colour
// and follows the page.
ColoriControllo ColoriControlloProcesso(int id, const StatoColori& s) {
  ColoriControllo c;
  if (TestoBlu(id)) c.testo = kBlu;
  if (id == 5045) c.testo = s.coloreNomeProcesso;
  const COLORREF faccia = mfc::GetSysColor(mfc::COLOR_BTNFACE);
  if (id == 5120) {
    // testiPLC picks the colour scheme: with it, active is red on white and inactive grey on the
    // button face; without it, active is red on yellow and inactive blue on white.
    if (s.testiPLC)
      return s.statoPLCAttivo ? ColoriControllo{kRosso, kBianco} : ColoriControllo{kGrigio, faccia};
    return s.statoPLCAttivo ? ColoriControllo{kRosso, kGiallo} : ColoriControllo{kBlu, kBianco};
  }
  if (id == 5121)
    return s.comandoPLCAttivo ? ColoriControllo{kRosso, kBianco} : ColoriControllo{kGrigio, faccia};
  if (id == 5122) {
    if (s.testiPLC) return {kNero, kBianco};
    return s.statoMacchina != 0 ? ColoriControllo{kRosso, kGiallo} : ColoriControllo{kBlu, kBianco};
  }
  const std::vector<SlotAsse>& slot = s.descrizione.slot;
  // The slot index i also selects the axis in the process record and in the poll's arrays, so
  // those need an entry for each slot.
  for (size_t i = 0; i < slot.size(); ++i) {
    // The slot's first id gets just the white ground; its second id also takes a text colour from
    // the state of the axis.
    if (id == slot[i][0]) c.sfondo = kBianco;
    if (id != slot[i][1]) continue;
    c.sfondo = kBianco;
    if (!s.processo) break;
    const CProcessoDati& p = *s.processo;
    // -1 means the axis has no colour of its own; another value wins over the state rules below.
    if (p.ColoreAsse[i] != -1) {
      c.testo = static_cast<COLORREF>(p.ColoreAsse[i]);
    } else if (p.AssiVisualizzati.empty()) {
      if (s.poll.statoBit2[i] == 0) {
        c.testo = kRosso;
      } else if (p.StatoAsse[i] != 0) {
        c.testo = kMagenta;
      } else {
        // Later flags override earlier ones: with both Reali and Errore set the text is violet,
        // and with none set it keeps its earlier colour.
        if (p.Reali[i]) c.testo = kNero;
        if (p.Teoriche[i]) c.testo = kBlu;
        if (p.Errore[i]) c.testo = kViola;
      }
    } else {
      // With a list of displayed axes the row arrays replace the per-axis ones: a zero bit is red,
      // otherwise no alarm is blue and an alarm magenta.
      c.testo = s.poll.rigaBit2[i] == 0 ? kRosso : s.poll.rigaAllarme[i] == 0 ? kBlu : kMagenta;
    }
  }
  return c;
}

void ApplicaColoriControllo(const QWidget& pagina, QWidget* w, const ColoriControllo& c) {
  if (!w) return;
  // Starting from the page's palette, not the control's, drops a colour set on an earlier tick
  // that c no longer gives.
  QPalette colori = pagina.palette();
  if (c.testo) colori.setColor(QPalette::WindowText, mfc::ToQColor(*c.testo));
  if (c.sfondo) colori.setColor(QPalette::Window, mfc::ToQColor(*c.sfondo));
  if (w->palette() != colori) w->setPalette(colori);
  // Only a control with a ground of its own fills itself; otherwise what the page has painted
  // beneath shows through.
  if (w->autoFillBackground() != c.sfondo.has_value())
    w->setAutoFillBackground(c.sfondo.has_value());
}

char** ParoleChiaveListato() {
  // Static storage, because the listing keeps the pointer after the call. Codes below 10 stand in
  // both spellings, such as G1 and G01; a new word goes before the closing nullptr.
  static const char* const kParole[] = {
      "S",   "F",   "O",   "T",   "N",   "G0",  "G00", "G1",  "G01", "G2",   "G02", "G3",
      "G03", "G4",  "G04", "G8",  "G08", "G9",  "G09", "G17", "G18", "G19",  "G30", "G40",
      "G41", "G42", "G49", "G50", "G51", "G52", "G60", "G61", "G62", "G70",  "G71", "G78",
      "G79", "G80", "G81", "G82", "G83", "G84", "G85", "G86", "G89", "G90",  "G91", "G92",
      "M0",  "M00", "M3",  "M03", "M4",  "M04", "M5",  "M05", "M6",  "M06",  "M7",  "M07",
      "M8",  "M08", "M9",  "M09", "M10", "M11", "M13", "M14", "M30", nullptr};
  return const_cast<char**>(kParole);
}

char** CostantiListato() {
  static const char* const kCostanti[] = {"abs",  "acos", "asin", "atan", "atan2", "cos", "cosh",
                                          "deg",  "exp",  "logd", "logn", "pi",    "rad", "sin",
                                          "sinh", "sqr",  "tan",  "tanh", nullptr};
  return const_cast<char**>(kCostanti);
}

std::string TestoControllo(QWidget* w) {
  // A null w fails each cast and gives an empty text, so callers can pass the result of a lookup
  // unchecked.
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
  if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title().toStdString();
  return {};
}

void ScriviTestoControllo(QWidget* w, const std::string& testo) {
  const QString text = QString::fromStdString(testo);
  if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(text);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(text);
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    group->setTitle(text);
  }
}

FontProcesso CreaFontProcesso() {
  FontProcesso f;
  const int altezze[] = {44, 22, 20, 16};
  for (size_t i = 0; i < f.righe.size(); ++i) {
    f.righe[i] = QFont("Arial");
    f.righe[i].setPixelSize(altezze[i]);
    f.righe[i].setWeight(QFont::Normal);
  }
  f.banner = QFont("Arial");
  f.banner.setPixelSize(60);
  return f;
}

QGroupBox* CreaCornice(const QString& testo, QWidget* pagina, bool titoloCentrato) {
  auto* gruppo = new QGroupBox(testo, pagina);
  gruppo->setStyleSheet(QString("QGroupBox{border:1px solid rgb(160,160,160);margin-top:7px;}"
                                "QGroupBox::title{subcontrol-origin:margin;%1padding:0 2px;}")
                            .arg(titoloCentrato ? "subcontrol-position:top center;" : "left:6px;"));
  return gruppo;
}

QProgressBar* CreaBarra(QWidget* pagina, int massimo) {
  auto* bar = new QProgressBar(pagina);
  bar->setTextVisible(false);
  bar->setRange(0, massimo);
  bar->setValue(0);
  return bar;
}

void DipingiPaginaProcesso(CPagina& pagina, QPainter& painter, int gruppoPosizioni, bool banner,
                           const FontProcesso& font) {
  if (QWidget* gruppo = pagina.DammiDlgItem(gruppoPosizioni)) {
    QRect r = gruppo->geometry();
    // In a frame from CreaCornice the 7 margin rows and the 1-pixel line take up 8 rows, so the
    // white begins right inside the frame.
    r.setTop(r.top() + 8);
    painter.fillRect(r, Qt::white);
  }
  if (!banner) return;
  painter.save();
  painter.setFont(font.banner);
  painter.setPen(QColor(255, 0, 0));
  painter.translate(155, 330);
  // QPainter turns clockwise for positive angles, hence the minus sign to make the text rise.
  painter.rotate(-font.rotazioneBanner);
  // drawText takes the baseline; adding the ascent puts the top left corner of the text at the
  // translated origin.
  painter.drawText(QPoint(0, painter.fontMetrics().ascent()),
                   QString::fromStdString(pagina.CaricaStringa(kStringaUnitaDisabilitata).Str()));
  painter.restore();
}

void VistaControlliProcesso::SetTesto(int id, const std::string& testo) {
  ScriviTestoControllo(pagina_.DammiDlgItem(id), testo);
}
std::string VistaControlliProcesso::Testo(int id) {
  return TestoControllo(pagina_.DammiDlgItem(id));
}
void VistaControlliProcesso::Mostra(int id, bool visibile) {
  if (QWidget* w = pagina_.DammiDlgItem(id)) w->setVisible(visibile);
}
void VistaControlliProcesso::Abilita(int id, bool abilitato) {
  if (QWidget* w = pagina_.DammiDlgItem(id)) w->setEnabled(abilitato);
}
// A missing control counts as disabled, and so does one whose parent is disabled, since isEnabled
// includes the ancestors.
bool VistaControlliProcesso::Abilitato(int id) {
  QWidget* w = pagina_.DammiDlgItem(id);
  return w && w->isEnabled();
}
std::string VistaControlliProcesso::Stringa(int id) { return pagina_.CaricaStringa(id).Str(); }
bool VistaControlliProcesso::Mostrata() { return pagina_.IsAttiva(); }
bool VistaControlliProcesso::LeggiListato(const std::string& path) {
  return lista_ && lista_->LeggiFile(path.c_str()) != 0;
}
void VistaControlliProcesso::SvuotaListato() {
  if (lista_) lista_->Nuovo();
}
void VistaControlliProcesso::SetBarra(int id, int posizione) {
  if (auto* bar = qobject_cast<QProgressBar*>(pagina_.DammiDlgItem(id))) bar->setValue(posizione);
}
void VistaControlliProcesso::EvidenziaLinea(int linea) {
  if (lista_) lista_->EvidenziaLinea(linea);
}
int VistaControlliProcesso::NumeroLineeListato() { return lista_ ? lista_->DammiNumeroLinee() : 0; }
