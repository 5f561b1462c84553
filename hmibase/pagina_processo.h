#pragma once
// What the lathe and CNC process pages share beyond the state and the poll: their settings
// section of Sistema.txt, the colour rules of their controls, the listing's word lists and
// the texts of their controls by kind.
#include <functional>
#include <optional>
#include <string>

#include "hmibase/poll_processo.h"
#include "hmibase/tavix.h"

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
