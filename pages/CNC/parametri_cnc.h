#pragma once
// The CNC page's settings: section ParametriCNC of Sistema.txt in the user folder.
#include <functional>
#include <string>

struct ParametriCNC {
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
ParametriCNC LeggiParametriCNC(const std::string& fileSistema,
                               const std::function<std::string(int)>& stringa);
