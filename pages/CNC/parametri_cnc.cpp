/*
 * Reads the CNC page's settings from one section of a settings file into a parameter record and
 * completes the file on the way. Numbers and plain texts that are missing get their default
 * written back, so the next read finds them. The PLC-state texts instead keep their missing mark
 * in the file and borrow the page's own string. The order of the reads matters where a key's
 * absence is itself tested.
 */
#include "pages/CNC/parametri_cnc.h"

#include "hmibase/impostazioni.h"

namespace {
constexpr const char* kSezione = "ParametriCNC";
constexpr const char* kAssente = "-999";
}  // namespace

ParametriCNC LeggiParametriCNC(const std::string& fileSistema,
                               const std::function<std::string(int)>& stringa) {
  FileImpostazioni file(fileSistema);
  ParametriCNC p;
  auto testo = [&](const char* chiave, const std::string& predefinito) {
    std::string v = file.Leggi(kSezione, chiave, kAssente);
    if (v != kAssente) return v;
    file.Scrivi(kSezione, chiave, predefinito);
    return predefinito;
  };
  auto numero = [&](const char* chiave) {
    return static_cast<int>(NumeroIntero(testo(chiave, "0")));
  };
  // The PLC-state texts: missing or empty, the value read is kept in the file and the page's
  // own text is used.
  auto scrittaStato = [&](const char* chiave, int id, bool* presente) {
    std::string v = file.Leggi(kSezione, chiave, kAssente);
    *presente = v != kAssente && !v.empty();
    if (*presente) return v;
    // An absent key is stored as -999, which reads as absent again next time, so the page's string
    // stays in use until the file holds a real text.
    file.Scrivi(kSezione, chiave, v);
    return stringa(id);
  };
  p.m_iBreak = numero("Break");
  std::string estensione = testo("EstensioneNomeFileProgrammi", "PRG");
  // The extension gets exactly one leading dot: "PRG" becomes ".PRG", ".NC" stays as it is, and an
  // empty value becomes ".".
  p.m_sEstensioneNomeFileProgrammi =
      !estensione.empty() && estensione[0] == '.' ? estensione : "." + estensione;
  p.m_iGlobaleStatoPLC = numero("GlobaleStatoPLC");
  bool presente = false;
  p.m_sScrittaAttivaStatoPLC = scrittaStato("ScrittaAttivaStatoPLC", 56, &presente);
  p.m_bTestiPLC = true;
  p.m_iTipoIOFeedHold = numero("TipoIOFeedHold");
  p.m_sNomeIOFeedHold = testo("NomeIOFeedHold", "");
  p.m_iTipoIOHold = numero("TipoIOHold");
  p.m_sNomeIOHold = testo("NomeIOHold", "");
  p.m_sScrittaNonAttivaStatoPLC = scrittaStato("ScrittaNonAttivaStatoPLC", 55, &presente);
  if (!presente) p.m_bTestiPLC = false;
  // This test must come before numero reads the same key: numero writes "0" for a missing key,
  // after which it would no longer look absent.
  if (file.Leggi(kSezione, "GlobaleComandoPLC", kAssente) == kAssente) p.m_bTestiPLC = false;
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
