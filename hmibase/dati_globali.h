#pragma once
// The one global data object of the station, handed to every page.
#include <functional>
#include <list>
#include <optional>
#include <vector>

#include "hmibase/tavix.h"
#include "hmibase/voce_errore.h"

class CVisualizzatoreMsg;
class CPagina;

// A node of the active-message list; null (nullopt) for none.
using CListaMessaggi = std::list<CVoceErrore*>;
using POSITION = std::optional<CListaMessaggi::iterator>;

// The server's registry key, under HKEY_LOCAL_MACHINE.
inline constexpr const char* kChiaveServer = "SOFTWARE\\Orvo\\VelomarchSRV";
inline constexpr const char* kSezioneGenerale = "ParametriGenerali";

class CDatiGlobali {
 public:
  CDatiGlobali();
  virtual ~CDatiGlobali();
  CDatiGlobali(const CDatiGlobali&) = delete;
  CDatiGlobali& operator=(const CDatiGlobali&) = delete;

  // Paths, alarm-count variable and language; loads the library's language resources.
  // false when a required registry value is missing.
  bool CaricaParametri();

  CVisualizzatoreMsg* m_pVisualizzatoreMsg = nullptr;
  IVelomarch* m_pServer = nullptr;
  std::vector<CPagina*> m_arrayPagine;
  CString m_strPathPartProgramAWL;
  CString m_strPathPartProgramCNC;
  CString m_strPathPartProgramGP;
  CString m_strPathUtente;
  CString m_strPathSistema;
  CString m_strPathPunti;
  CString m_strPathLogErrori;
  CString m_strPathFileErrori;
  CString m_strPathDefault;
  CString m_strFileSistemaCNF;
  CString m_strFileGlobali;
  CString m_strFileUtente;
  CString m_strLingua;
  bool m_bSpegnimentoWindows = false;
  CListaMessaggi m_listMessaggi;  // newest at the front; entries not owned
  POSITION m_posMessaggioCorrente;
  int m_nLivelloUtente = 0;
  int m_nLivelloMassimo = 0;
  int m_nGlobaleNumeroAllarmi = -1;
  int m_nNumeroAllarmi = 0;
  bool m_bDialogoAperto = false;
  // The machine's hold (the server's hold state) as the frame read it last.
  bool m_bMacchinaInHold = false;
  // Host folder of the modules and their language files (PathModuli of ParametriGenerali;
  // empty there: the installation's module folder). Set by CaricaParametri.
  CString m_strPathModuli;
  // The station's on-screen keyboard: raised when it runs, else started. Empty outside the
  // station (the pages' keyboard buttons then do nothing).
  std::function<void()> m_apriTastieraVideo;
};

// "English", "French", "Spanish", "German" for "ENG", "FRA", "SPA", "GER"; "" otherwise.
const char* NomeLingua(const CString& lingua);
// The language's module name: its name inserted before the first "." of the file name (in
// front of a name without "."); the module itself for "ITA" and unknown codes.
CString NomeModuloLingua(const CString& lingua, const CString& modulo);
// The language file looked for in the module folder: the file part of that name with
// extension ".rcc".
std::string FileLinguaRcc(const CString& nomeModuloLingua);
// The module folder of the settings (empty: the installation's).
std::string CartellaModuli(const CString& pathModuli);
