// The frame's user levels: the login, the user management and the application of a level.
#include "platform/mfc/messages.h"
#include "station/app_stazione.h"
#include "station/dialoghi_utenti.h"
#include "station/logo_filtro.h"
#include "station/main_frame.h"
#include "station/stringhe.h"
#include "station/utenti.h"

void CMainFrame::ApplicaLivelloUtente(int livello) {
  CAppStazione& app = *m_pApp;
  app.m_nLivelloUtente = static_cast<WORD>(livello);
  app.m_pDatiGlobali->m_nLivelloUtente = livello;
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
    app.DisattivaPaginaCorrente();
    app.m_pPaginaCorrente = nullptr;
    app.m_nAmbienteCorrente = 0;
    m_wndOutlookBar->SetSelFolder(0);
  } else {
    app.MostraVistaPrincipale();
    update();
  }
  if (app.m_bBloccaTastiWindows) {
    const bool lock = livello < app.m_pDatiGlobali->m_nLivelloMassimo;
    AbilitaFiltroTastiera(lock);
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
  ApplicaLivelloUtente(result.livello);
  CString line;
  line.Format("VelomarchStation: utente cambiato (%s)", login.m_strUtente.GetString());
  ScriviLog(line);
}

void CMainFrame::OnGestioneUtenti() {
  if (m_pApp->m_nLivelloUtente < m_pApp->m_pDatiGlobali->m_nLivelloMassimo) return;
  CDlgGestioneUtenti dialog(this);
  dialog.DoModal();
}
