/*
 * A page that a host makes through Open and fills through OnCreate, where the base class's step
 * has to succeed before controls are added. Key callbacks then become server commands, toolpath
 * lines, a loaded listing or a drilled hole, while the event overrides append formatted lines to
 * m_eventi. A host reads that record through TestPageEvents, and ProbeTestPage hands it addresses
 * to compare with its own. With no server in the global data the jog and the position read are
 * skipped, but the key is still recorded.
 */
#include "hmibase/tests/test_page/test_page.h"

#include <QFileInfo>
#include <QLabel>

#include "hmibase/dati_globali.h"
#include "hmibase/file_mfr.h"
#include "hmibase/file_selection.h"
#include "hmibase/grafica.h"
#include "hmibase/grafica_2d_fresa.h"
#include "hmibase/library_resources.h"
#include "hmibase/super_edit.h"
#include "hmibase/tasto.h"
#include "platform/win32/path_map.h"
#include "platform/win32/registry_store.h"

// C linkage keeps the plain, unmangled name for a lookup by string, and default visibility exports
// it even from a module built with hidden symbols.
#define TEST_PAGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr int kBitmapTasti = 200;
constexpr int kIdEtichetta = 1100;
// Writable arrays, because the table's elements are char* and a string literal does not convert to
// that in C++.
char kG00[] = "G00";
char kG01[] = "G01";
char kG02[] = "G02";
char kG03[] = "G03";
// SetKeywordList gets no count, so the closing null is what marks the end.
char* kParoleChiave[] = {kG00, kG01, kG02, kG03, nullptr};

// Line("Evento", {"7", "abc"}) gives "Evento(7, abc)"; with no parts the brackets stay empty.
// Tests compare these strings, so the separator is part of the contract.
std::string Line(const char* what, std::initializer_list<std::string> parts) {
  std::string line = what;
  line += "(";
  bool first = true;
  for (const std::string& part : parts) {
    line += (first ? "" : ", ") + part;
    first = false;
  }
  return line + ")";
}
}  // namespace

CTestPage::CTestPage(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

// Defined here, where CGrafica is a complete type: the header only declares it, and unique_ptr
// needs the full class to delete it.
CTestPage::~CTestPage() = default;

bool CTestPage::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  m_etichetta = new QLabel(this);
  mfc::SetDlgCtrlID(m_etichetta, kIdEtichetta);
  m_etichetta->setGeometry(mfc::DluRect(7, 7, 150, 12));
  m_etichetta->setText(mfc::ToQString(CaricaStringa(1).Str()));
  m_listato = new CSuperEdit;
  m_listato->SetKeywordList(kParoleChiave);
  if (!m_listato->Crea({10, 40, 430, 340}, this)) return false;
  m_listato->SetReadOnly(true);
  m_percorso = new CGrafica2DFresa;
  if (!m_percorso->Crea({440, 40, 880, 340}, this)) return false;
  // Tasto counts from 0 while the key callbacks count from 1, so the loop below leaves out index
  // 2, which is key 3.
  CreaTasti({"Jog|X+", "Leggi|X", "Immagine", "Apri", "Fora"}, kBitmapTasti);
  // Only key 3 shows its image.
  for (int k : {0, 1, 3, 4}) Tasto(k)->m_nImmagine = -1;
  // Comes last because it hides m_listato, which must exist by then. It returns nothing: a missing
  // drilling file does not make the page fail.
  CaricaForatura();
  return true;
}

// The holes of the CNC folder's FORI.MFR, grey until key 5 drills them one by one.
void CTestPage::CaricaForatura() {
  // Folder and name are joined as they stand, so the folder has to end with its separator.
  const CString path = m_pDatiGlobali->m_strPathPartProgramCNC + "FORI.MFR";
  const win32::MappedPath host = win32::MapWindowsPath(path.Str());
  // An unmappable path or a missing file is a normal case: the listing stays visible and
  // m_foratura stays null, which key 5 tests.
  if (!host.ok || !QFileInfo::exists(QString::fromStdString(host.hostPath))) return;
  CFileMFR file(host.hostPath.c_str());
  CListaPunti fori;
  if (!file.DammiListaPunti(&fori)) return;
  m_foratura = std::make_unique<CGrafica>();
  if (!m_foratura->Crea({10, 40, 430, 340}, this)) return;
  m_listato->hide();
  // The points go in between AzzeraPunti and FinePunti, and the view is drawn once after the whole
  // list.
  m_foratura->AzzeraPunti();
  for (const auto& foro : fori) {
    // The braces zero the element, so slots not assigned below reach the view as 0.
    tagELEMENTS e{};
    e.dElements[2] = foro->dX;
    e.dElements[3] = foro->dY;
    e.dElements[6] = foro->dDiametro;
    e.dElements[11] = foro->nUtensile;
    e.dElements[24] = foro->dProfondita;
    m_foratura->AggiungiPuntoGrigio(&e);
  }
  m_foratura->FinePunti();
  m_foratura->Visualizza();
}

// Key 1 jogs X while held: command 1 at 500 on the press, 2 (stop) on the release.
bool CTestPage::AsseX(const char* what, int tasto, int command, double speed) {
  // Recorded before the key and the server are tested, so keys that jog nothing leave a line too.
  m_eventi.push_back(Line(what, {std::to_string(tasto)}));
  if (tasto == 1 && m_pDatiGlobali->m_pServer) {
    int error = 0;
    m_pDatiGlobali->m_pServer->SendCommandAxis(1, BSTR("X"), 0, command, 0.0, 0, speed, 0.0, 0.0,
                                               &error);
  }
  return true;
}

bool CTestPage::OnTastoGiu(int tasto) { return AsseX("OnTastoGiu", tasto, 1, 500.0); }
bool CTestPage::OnTastoSu(int tasto) { return AsseX("OnTastoSu", tasto, 2, 0.0); }

void CTestPage::OnTasto(int tasto) {
  m_eventi.push_back(Line("OnTasto", {std::to_string(tasto)}));
  if (tasto == 2 && m_pDatiGlobali->m_pServer) {
    double position = 0.0;
    int error = 0;
    m_pDatiGlobali->m_pServer->ReadAxisRegister(1, BSTR("X"), 0, 1, &position, &error);
    CString text;
    text.Format("X %.3lf", position);
    m_etichetta->setText(mfc::ToQString(text.Str()));
    // The first read only says where the toolpath starts.
    if (m_bUltimaX) m_percorso->AggiungiRetta(position, 0, m_dUltimaX, 0, 0, 0);
    // Reads of 10 and then 25 draw one line, with 25 passed first as its end and 10 as its start.
    // Updating this before the call would give a line of no length.
    m_dUltimaX = position;
    m_bUltimaX = true;
  }
  if (tasto == 4) Apri();
  if (tasto == 5 && m_foratura) m_foratura->ForaPunto(nullptr);
}

void CTestPage::Apri() {
  CFileSelection scelta(false, m_pDatiGlobali, this);
  scelta.AddFileType("Part program (*.PRG)|.PRG");
  // A cancelled chooser leaves the listing as it was.
  if (scelta.DoModal() != mfc::IDOK) return;
  // LeggiFile runs between this call and DisattivaRisorse; an early return added between them
  // would leave the resources switched on.
  AttivaRisorse();
  m_listato->LeggiFile(scelta.GetPathName());
  DisattivaRisorse();
}

long CTestPage::ChiamataDaAmbiente(short codice, unsigned int p1, long p2) {
  m_eventi.push_back(
      Line("ChiamataDaAmbiente", {std::to_string(codice), std::to_string(p1), std::to_string(p2)}));
  // The parameter is unsigned, so "none" arrives as 4294967295 and the cast turns it back into -1.
  if (codice == 900) m_ciclo = static_cast<int>(p1);
  return 0;
}

bool CTestPage::StatoCiclo(bool* inCorso, bool* inHold) const {
  // With no cycle the two outputs are not written, so the caller must look at the result first. A
  // value of 2 reports held but not running, 3 reports both.
  if (m_ciclo < 0) return false;
  *inCorso = (m_ciclo & 1) != 0;
  *inHold = (m_ciclo & 2) != 0;
  return true;
}

// std::to_string writes a double with six decimals: 1.5 is recorded as "1.500000".
void CTestPage::Evento(short codice, CString messaggio, double valore) {
  m_eventi.push_back(
      Line("Evento", {std::to_string(codice), messaggio.Str(), std::to_string(valore)}));
}

void CTestPage::EventoDoppio(short codice, CString messaggio, double v1, double v2) {
  m_eventi.push_back(Line("EventoDoppio", {std::to_string(codice), messaggio.Str(),
                                           std::to_string(v1), std::to_string(v2)}));
}

// The variant is left out of the record; only the text and the three numbers can be checked.
void CTestPage::OnCompleteCommand(CString messaggio, int p1, int p2, int n, VARIANT*) {
  m_eventi.push_back(Line("OnCompleteCommand", {messaggio.Str(), std::to_string(p1),
                                                std::to_string(p2), std::to_string(n)}));
}

void CTestPage::OnCompleteElement(CString messaggio, int p1, int p2, int n, tagELEMENTS*) {
  m_eventi.push_back(Line("OnCompleteElement", {messaggio.Str(), std::to_string(p1),
                                                std::to_string(p2), std::to_string(n)}));
}

void CTestPage::OnRequestServiceEventElement(CString messaggio, CString funzione, int p1, int p2,
                                             int n, tagELEMENTS*) {
  m_eventi.push_back(
      Line("OnRequestServiceEventElement", {messaggio.Str(), funzione.Str(), std::to_string(p1),
                                            std::to_string(p2), std::to_string(n)}));
}

TEST_PAGE_EXPORT CPagina* Open(CDatiGlobali* datiGlobali, const char* modulo) {
  return new CTestPage(datiGlobali, modulo);
}

// The cast is unchecked, so the page must come from this module's Open. The pointer leads into the
// page and ends with it.
TEST_PAGE_EXPORT const std::vector<std::string>* TestPageEvents(CPagina* page) {
  return &static_cast<CTestPage*>(page)->m_eventi;
}

TEST_PAGE_EXPORT TestPageProbe ProbeTestPage() {
  return {&win32::CurrentRegistry(), mfc::AfxGetResourceHandle(), RisorseLibreria()};
}
