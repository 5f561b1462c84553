// The CNC page's server events and page calls: the keys' reset, the start-of-work request of
// a restart point, the toolpath of the shown head, the axis colours a part program asks
// for, the listing's reload, the events the open jog dialog takes, and the variable labels.
#include <QApplication>
#include <QMouseEvent>

#include "hmibase/dati_globali.h"
#include "hmibase/elementi_percorso.h"
#include "hmibase/super_edit.h"
#include "pages/CNC/dlg_inizio_lavorazione.h"
#include "pages/CNC/dlg_jog.h"
#include "pages/CNC/dlg_variabile.h"
#include "pages/CNC/form_cnc.h"
#include "pages/CNC/pagina_cnc.h"
#include "platform/mfc/messages.h"

namespace {
constexpr uint32_t kMsgInizioLavorazione = mfc::WM_USER + 1;
constexpr int kEventoComando = 1;
constexpr int kEventoInizioLavorazione = 10;
constexpr int kChiaveInizioLavorazione = -9696;
constexpr int kCodiceProgrammaSalvato = 2;
constexpr int kIdVariabileP = 5111;
constexpr int kIdVariabileG = 5112;
}  // namespace

void CPaginaCNC::Evento(short codice, CString messaggio, double valore) {
  if (m_pDialogoJog) m_pDialogoJog->Evento(codice, messaggio, valore);
  if (codice == kEventoComando && messaggio == CString("RESET")) {
    // Clears the key indexes 0 to 9, and only when both the event code and the text match.
    for (int k = 0; k < 10; ++k) m_TastiConfigurati.ResetTasto(k);
  }
}

// The start-of-work dialog opens from the message loop, never inside the event's call.
void CPaginaCNC::EventoDoppio(short codice, CString, double, double) {
  if (codice == kEventoInizioLavorazione) mfc::PostMessage(this, kMsgInizioLavorazione, 0, 0);
}

bool CPaginaCNC::event(QEvent* e) {
  if (e->type() == mfc::MessageEvent::Kind()) {
    // A posted message with another number is also reported as handled, so it does not reach the
    // base page.
    if (static_cast<mfc::MessageEvent*>(e)->Message() == kMsgInizioLavorazione)
      OnInizioLavorazione();
    return true;
  }
  return CPagina::event(e);
}

void CPaginaCNC::OnInizioLavorazione() {
  int risultato = mfc::IDCANCEL;
  {
    // The inner block destroys the dialog before the answer goes to the server.
    CDlgInizioLavorazione dialogo(this);
    risultato = EseguiDialogo(dialogo, false);
  }
  tagELEMENTS elementi;
  // Whatever is not OK is answered with -1.0, so a cancel reaches the server as well and is told
  // apart from a confirmation.
  elementi.dElements[0] = risultato == mfc::IDOK ? 1.0 : -1.0;
  int errore = 0;
  if (IVelomarch* server = m_pDatiGlobali->m_pServer) {
    server->WriteServiceElementAndContinue(2, BSTR("EVENTO_INIZIO_LAVORAZIONE"),
                                           kChiaveInizioLavorazione, kChiaveInizioLavorazione, 1,
                                           &elementi, &errore);
  }
}

void CPaginaCNC::OnCompleteCommand(CString messaggio, int p1, int p2, int numero, VARIANT* valori) {
  if (m_pDialogoJog) m_pDialogoJog->OnCompleteCommand(messaggio, p1, p2, numero, valori);
}

void CPaginaCNC::OnCompleteElement(CString, int, int p2, int, tagELEMENTS* elementi) {
  // Only records with the toolpath key are taken, and below only those whose element 0 is the
  // shown head's number, so the moves of another head do not enter this trail.
  if (p2 != kChiaveElementiPercorso || !elementi || !ProcessoAttivo) return;
  if (elementi->dElements[0] != ProcessoAttivo->NumeroTesta) return;
  m_traccia.Annuncia(*elementi, m_Grafica);
}

void CPaginaCNC::OnRequestServiceEventElement(CString messaggio, CString funzione, int p1, int p2,
                                              int, tagELEMENTS* elementi) {
  if (!(messaggio == CString("CNC")) || !(funzione == CString("ChangeAxisColor"))) return;
  if (elementi) {
    const double* e = elementi->dElements;
    for (int i = 0; i < NumeroProcessi; ++i) {
      CProcessCNC* p = Processo(i);
      if (p->NumeroTesta != e[0]) continue;
      // Element 0 names the head, element 1 the axis counted from 1, element 2 the colour. An axis
      // of 3.0 gives index 2, while 0 gives -1 and is refused by the range test.
      const int asse = Troncato(e[1]) - 1;
      if (asse >= 0 && asse < kAssiProcesso) {
        const int32_t colore = Troncato(e[2]);
        int32_t& attuale = p->ColoreAsse[static_cast<size_t>(asse)];
        // Repainting goes over the whole form, so it is done only when the colour really changes.
        if (attuale != colore) {
          attuale = colore;
          ApplicaColori();
        }
      }
      // The first process with that head ends the search, even when the axis was out of range.
      break;
    }
  }
  // Found or not, the part program waits for an answer.
  tagELEMENTS zeri;
  int errore = 0;
  if (IVelomarch* server = m_pDatiGlobali->m_pServer)
    server->WriteServiceElementAndContinue(1, BSTR(messaggio.Str()), p1, p2, 0, &zeri, &errore);
}

long CPaginaCNC::ChiamataDaAmbiente(short codice, unsigned int, long) {
  if (codice != kCodiceProgrammaSalvato || !m_pLista) return 0;
  // Qt stacks override cursors, so each path from here must reach the restore below or the wait
  // cursor stays on.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // With no program path there is no file to read, so the listing is given Nuovo instead.
  if (m_stato.percorsoProgramma.empty())
    m_pLista->Nuovo();
  else
    m_pLista->LeggiFile(m_stato.percorsoProgramma.c_str());
  QApplication::restoreOverrideCursor();
  return 0;
}

void CPaginaCNC::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) OnLButtonDown(e->position().toPoint());
  CPagina::mousePressEvent(e);
}

void CPaginaCNC::OnLButtonDown(QPoint punto) {
  // The click and the labels are compared in screen coordinates, so the test does not depend on
  // which widget is a label's parent.
  const QPoint schermo = mapToGlobal(punto);
  int scelta = 0;
  for (auto [id, variabile] : {std::pair{kIdVariabileP, 1}, std::pair{kIdVariabileG, 2}}) {
    QWidget* w = DammiDlgItem(id);
    if (w && QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).contains(schermo)) {
      scelta = variabile;
      break;
    }
  }
  // A click outside both labels, a dialog already open or a list without processes ends here; the
  // dialog needs an active process for its ini section.
  if (scelta == 0 || m_pDatiGlobali->m_bDialogoAperto || NumeroProcessi == 0) return;
  // Set before the dialog runs, because the dialog reads it to choose between P and G.
  m_iVariabileScelta = scelta;
  CDlgDatiVariabile dialogo(this);
  EseguiDialogo(dialogo, true);
}
