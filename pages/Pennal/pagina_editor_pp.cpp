/*
 * Follows up the saving of a part program: asks the server whether that program is running, lets
 * the operator choose how to close it if so, then notifies the other pages. That notice goes out
 * even without a server or after Cancel.
 */
#include "pages/Pennal/pagina_editor_pp.h"

#include <string>

#include "hmibase/dati_globali.h"
#include "platform/mfc/messages.h"

namespace {
constexpr int kSottosistemaGP = 1;
constexpr int kTitoloInCiclo = 8630, kDomandaInCiclo = 8635;
}  // namespace

void CPaginaEditorPP::Salvato(const CString& nome) {
  if (IVelomarch* server = m_pDatiGlobali->m_pServer) {
    const BSTR cartella = BSTR::FromCp1252(m_pDatiGlobali->m_strPathPartProgramGP.Str());
    const BSTR programma = BSTR::FromCp1252(nome.Str());
    int valori = 0, errore = 0;
    // Only S_OK counts as running; with any other result CLOSEPROGRAM is sent without asking.
    VARIANT risposta;
    // A program counter answered: the program runs.
    const bool inCiclo = server->GetSubSystemProcessParameters(
                             kSottosistemaGP, cartella, programma, BSTR("PROGRAMCOUNTER"), 1, 1, 4,
                             &valori, &risposta, &errore) == com::S_OK;
    const char* comando = "CLOSEPROGRAM";
    if (inCiclo) {
      const int risposta = mfc::MessageBox(this, Testo(kDomandaInCiclo), Testo(kTitoloInCiclo),
                                           mfc::MB_YESNOCANCEL | mfc::MB_ICONWARNING);
      // Any answer but Yes or No, such as Cancel, gives null, and no command is sent.
      comando = risposta == mfc::IDYES  ? "CLOSE_START_PROGRAM"
                : risposta == mfc::IDNO ? "CLOSEPROGRAM"
                                        : nullptr;
    }
    if (comando) {
      VARIANT nessuno;
      server->SetSubSystemProcessParameters(kSottosistemaGP, cartella, programma, BSTR(comando), 0,
                                            0, 0, 0, &nessuno, &errore);
    }
  }
  // The debugger and the automaton page reload the program they show.
  std::string copia = nome.Str();
  // The pointer travels as a long and refers to a local string, so it is valid only until Salvato
  // returns.
  ChiamaPagine(5, 0, reinterpret_cast<long>(copia.c_str()));
}
