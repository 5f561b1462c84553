#pragma once
// What the lathe and CNC process pages share beyond the state and the poll: their settings
// section of Sistema.txt, the colour rules of their controls, the listing's word lists and
// the texts of their controls by kind.
#include <QFont>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hmibase/poll_processo.h"
#include "hmibase/tavix.h"

class CDatiGlobali;
class CPagina;
class CSuperEdit;
class QGroupBox;
class QPainter;
class QProgressBar;
class QWidget;

// Section ParametriCNC or ParametriTORNIO of Sistema.txt in the user folder.
struct ParametriPagina {
  int m_iBreak = 0;
  std::string m_sEstensioneNomeFileProgrammi = ".PRG";
  int m_iGlobaleStatoPLC = 0;
  std::string m_sScrittaAttivaStatoPLC;
  int m_iTipoIOFeedHold = 0;
  std::string m_sNomeIOFeedHold;
  int m_iTipoIOHold = 0;
  std::string m_sNomeIOHold;
  std::string m_sScrittaNonAttivaStatoPLC;
  int m_iGlobaleComandoPLC = 0;
  std::string m_sScrittaAttivaComandoPLC;
  std::string m_sScrittaNonAttivaComandoPLC;
  int m_iGlobaleStatoMacchinaDaPLC = 0;
  int m_iGlobaleStatoMacchina = 0;
  int m_iGlobaleProtezioni = 0;
  int m_iGlobaleComandiMacchina = 0;
  int m_iGlobaleServizi = 0;
  int m_iGlobaleUnitaSelezionata = 0;
  int m_iGlobaleUnitaSelezionabileDaPLC = 0;
  bool m_bTestiPLC = false;
};

// Reads the section of fileSistema (a Windows path); missing keys get their defaults written
// back, the two PLC-state texts as they were read. stringa gives the page's strings 55-58.
// The program extension is read only where the page has one (the CNC's).
ParametriPagina LeggiParametriPagina(const std::string& fileSistema, const char* sezione,
                                     bool estensioneProgrammi,
                                     const std::function<std::string(int)>& stringa);

// Where a page's process records come from: the station's folders and server, the page's
// calvorin.ini and the base process's name.
AmbienteProcessi AmbienteProcessiPagina(const CDatiGlobali& dati, const std::string& fileCalvorin,
                                        const std::string& nomeBase);

// Record i of a page's process list; null outside it.
template <class Record>
Record* ProcessoIndice(const std::vector<std::unique_ptr<CProcessoDati>>& processi, int i) {
  if (i < 0 || i >= static_cast<int>(processi.size())) return nullptr;
  return static_cast<Record*>(processi[static_cast<size_t>(i)].get());
}

// The poll's share of the settings.
ImpostazioniPoll ImpostazioniDelPoll(const ParametriPagina& p);

// A control's colours as the page gives them: the text colour, and a ground of its own or the
// page's.
struct ColoriControllo {
  std::optional<COLORREF> testo;   // none: the page's
  std::optional<COLORREF> sfondo;  // none: the page's ground
  bool operator==(const ColoriControllo&) const = default;
};

// The page state the colours follow.
struct StatoColori {
  const DescrizionePagina& descrizione;
  const PollProcesso& poll;
  const CProcessoDati* processo;  // the shown one, null before activation
  bool testiPLC;
  bool statoPLCAttivo;
  bool comandoPLCAttivo;
  int statoMacchina;
  COLORREF coloreNomeProcesso;  // 5045
};
ColoriControllo ColoriControlloProcesso(int id, const StatoColori& stato);
// Sets a control's colours; only a changed palette is set again (every tick applies them).
void ApplicaColoriControllo(const QWidget& pagina, QWidget* w, const ColoriControllo& c);

// The listing's colouring: the ISO words of the heads and the functions of expressions,
// null-terminated. The listing keeps the arrays by pointer and never writes through them.
char** ParoleChiaveListato();
char** CostantiListato();

// The text of a label, button or group box; other controls have none.
std::string TestoControllo(QWidget* w);
void ScriviTestoControllo(QWidget* w, const std::string& testo);

// Arial at heights 44, 22, 20 and 16, and 60 turned by 45 degrees (the disabled-unit banner).
struct FontProcesso {
  std::array<QFont, 4> righe;
  QFont banner;
  int rotazioneBanner = 45;
};
FontProcesso CreaFontProcesso();

// A form's group box: a frame line only, so what lies beneath shows through.
QGroupBox* CreaCornice(const QString& testo, QWidget* pagina, bool titoloCentrato);
// A percentage bar without text, from 0 to massimo.
QProgressBar* CreaBarra(QWidget* pagina, int massimo);

// The page's paint: the position area white below its frame's caption, and while shown the
// disabled-unit banner, red, rising at 45 degrees from (155, 330).
void DipingiPaginaProcesso(CPagina& pagina, QPainter& painter, int gruppoPosizioni, bool banner,
                           const FontProcesso& font);

// The controls of a process page as the state and the poll reach them: texts, visibility,
// enabling and bars by control id, the page's strings and its listing.
class VistaControlliProcesso : public IVistaPoll {
 protected:
  VistaControlliProcesso(CPagina& pagina, CSuperEdit* const& lista)
      : pagina_(pagina), lista_(lista) {}

  void SetTesto(int id, const std::string& testo) override;
  void Mostra(int id, bool visibile) override;
  void Abilita(int id, bool abilitato) override;
  std::string Stringa(int id) override;
  bool LeggiListato(const std::string& path) override;
  void SvuotaListato() override;
  bool Mostrata() override;
  std::string Testo(int id) override;
  bool Abilitato(int id) override;
  void SetBarra(int id, int posizione) override;
  bool ListatoPresente() override { return lista_ != nullptr; }
  void EvidenziaLinea(int linea) override;
  int NumeroLineeListato() override;

 private:
  CPagina& pagina_;
  CSuperEdit* const& lista_;  // the page's member, null until its set-up made the listing
};
