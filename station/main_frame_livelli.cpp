// The frame's user levels: the login, the user management and the application of a level.
#include <algorithm>

#include "platform/mfc/messages.h"
#include "station/dialoghi_utenti.h"
#include "station/logo_filtro.h"
#include "station/main_frame.h"
#include "station/stato_stazione.h"
#include "station/stringhe.h"
#include "station/utenti.h"

// Applies a user level: it publishes the number, rebuilds the outlook bar from the environments
// and pages that level may open, then goes to the first folder or, with no page allowed, to the
// main view. OnCambiaUtente calls it after a successful login, OnGestioneUtenti after the minimum
// levels may have changed. m_strUtente must already hold the current name, because the status bar
// text is built from it. The bar's folders and m_arrayAmbientiVisualizzati are rebuilt together
// and must keep holding the same environments.
void CMainFrame::ApplicaLivelloUtente(int livello) {
  CStatoStazione& app = *m_pApp;
  app.m_nLivelloUtente = static_cast<WORD>(livello);
  app.m_pDatiGlobali->m_nLivelloUtente = livello;
  std::string user = app.CaricaStringa(IDS_UTENTE_LIVELLO).Str();
  if (const size_t at = user.find("%s"); at != std::string::npos)
    user.replace(at, 2, m_strUtente.IsEmpty() ? std::string("-") : m_strUtente.Str());
  if (const size_t at = user.find("%d"); at != std::string::npos)
    user.replace(at, 2, std::to_string(livello));
  m_wndStatusBar->SetUtente(user);
  if (app.m_nGlobaleLivelloUtente > 0)
    app.ScriviGlobale(static_cast<int>(app.m_nGlobaleLivelloUtente), livello);

  while (m_wndOutlookBar->GetFolderCount() > 0) m_wndOutlookBar->RemoveFolder(0);
  app.m_arrayAmbientiVisualizzati.clear();
  int icon = 0;
  bool anyPage = false;
  for (const auto& env : app.m_arrayAmbienti) {
    env->m_nPaginaCorrente = 0;
    const bool allowed = livello >= env->m_nLivelloMinimo;
    int folder = -1;
    if (allowed) {
      folder = m_wndOutlookBar->AddFolder(Traduci(env->m_strNome));
      env->m_arrayPagineVisualizzate.clear();
    }
    for (const auto& voce : env->m_arrayPagine) {
      if (allowed && livello >= voce->m_nLivelloMinimo) {
        env->m_arrayPagineVisualizzate.push_back(voce.get());
        m_wndOutlookBar->InsertItem(folder, m_wndOutlookBar->GetItemCount(folder),
                                    Traduci(voce->Titolo()), icon);
      }
      // Hidden pages count too, to match the one icon per loaded page: with the second of three
      // pages hidden, the others keep icons 0 and 2.
      ++icon;
    }
    if (!allowed) continue;
    if (env->m_arrayPagineVisualizzate.empty()) {
      m_wndOutlookBar->RemoveFolder(folder);
    } else {
      app.m_arrayAmbientiVisualizzati.push_back(env.get());
      anyPage = true;
    }
  }
  if (anyPage) {
    // Takes no page argument, so it runs while m_pPaginaCorrente is still set.
    app.DisattivaPaginaCorrente();
    app.m_pPaginaCorrente = nullptr;
    app.m_nAmbienteCorrente = 0;
    m_wndOutlookBar->SetSelFolder(0);
  } else {
    app.MostraVistaPrincipale();
    update();
  }
  if (app.m_bBloccaTastiWindows) {
    // With a highest level of 5, level 4 locks and level 5 unlocks.
    const bool lock = livello < app.m_pDatiGlobali->m_nLivelloMassimo;
    AbilitaFiltroTastiera(lock);
    // Qt hides a window when its flags change, so the visibility is read first and restored by
    // show().
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, lock);
    if (visible) show();
  }
}

void CMainFrame::OnCambiaUtente() {
  CDlgLogin login(this, m_pApp->Servizi().avviaProcesso);
  if (login.DoModal() != mfc::IDOK) return;
  const RisultatoLogin result = VerificaLogin(login.m_strUtente, login.m_strPassword);
  switch (result.esito) {
    case EsitoLogin::UtenteAssente:
    case EsitoLogin::PasswordErrata:
      mfc::MessageBox(this, m_pApp->CaricaStringa(IDS_UTENTE_PASSWORD), "VelomarchStation",
                      mfc::MB_OK);
      return;
    case EsitoLogin::ChiaveNonValida:
      mfc::MessageBox(this, m_pApp->CaricaStringa(IDS_CHIAVE_REGISTRO), "VelomarchStation",
                      mfc::MB_OK);
      return;
    case EsitoLogin::Ok:
      break;
  }
  // Set only after a good login; a cancelled or refused one keeps the old user and level.
  m_strUtente = login.m_strUtente;
  ApplicaLivelloUtente(result.livello);
  CString line;
  line.Format("VelomarchStation: utente cambiato (%s)", login.m_strUtente.GetString());
  ScriviLog(line);
}

void CMainFrame::OnGestioneUtenti() {
  if (m_pApp->m_nLivelloUtente < m_pApp->m_pDatiGlobali->m_nLivelloMassimo) return;
  CDlgGestioneUtenti dialog(this);
  // The result is not looked at: the levels are read back however the dialog closes.
  dialog.DoModal();
  // What the dialog stored applies now: the pages' levels and the highest user level.
  CStatoStazione& app = *m_pApp;
  for (const auto& env : app.m_arrayAmbienti) {
    WORD level = 0;
    // Page 0 asks for the environment's own level; a failed read keeps the level in memory.
    if (LeggiLivelloMinimo(env->m_nIndice, 0, &level)) env->m_nLivelloMinimo = level;
    for (const auto& voce : env->m_arrayPagine) {
      if (LeggiLivelloMinimo(env->m_nIndice, voce->m_nIndice, &level))
        voce->m_nLivelloMinimo = level;
    }
  }
  // The highest level can only rise here: 5 stays 5 when the stored users reach just 3.
  app.m_pDatiGlobali->m_nLivelloMassimo =
      std::max(app.m_pDatiGlobali->m_nLivelloMassimo, LivelloMassimoUtenti());
  ApplicaLivelloUtente(app.m_nLivelloUtente);
}
