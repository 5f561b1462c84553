/*
 * Draws a message band that can blink, and on a click opens a dialog for removing active messages.
 * Blinking moves the text between m_strMessaggio and m_strSalvato, and m_bNascosto tells which of
 * the two holds it. The click hands the current entry to CDlgVisualizzaErrore, whose OnOK leaves
 * the choice in m_nRimozione. OnClicked then updates the list, position and count shared through
 * CDatiGlobali, shows what remains and writes the count to the server when a variable is assigned
 * to it.
 */
#include "hmibase/visualizzatore_msg.h"

#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QTextBrowser>
#include <QTreeWidget>

#include "hmibase/dati_globali.h"
#include "hmibase/library_resources.h"
#include "platform/mfc/sys_colors.h"
#include "platform/win32/path_map.h"

namespace {

// Means "no colour chosen" and is resolved only when painting. RGB() leaves the top byte 0, so no
// real colour equals it.
constexpr COLORREF kDefault = static_cast<COLORREF>(-1);
constexpr int kTimerLampeggio = 1;
constexpr int kIconaPiccola = 16;  // SM_CXSMICON

// Changes a copy of the palette and sets it back, so the widget's other colours are kept.
void Colore(QWidget* widget, COLORREF colore) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, mfc::ToQColor(colore));
  widget->setPalette(palette);
}

}  // namespace

CVisualizzatoreMsg::CVisualizzatoreMsg(QWidget* parent)
    : QWidget(parent),
      m_font(mfc::MakeFont("Arial", 20, 700)),
      m_timer([this](int id) { OnTimer(id); }) {}

mfc::CRect CVisualizzatoreMsg::RettangoloTesto() const {
  mfc::CRect r{0, 0, width(), height()};
  r.DeflateRect(6, 6);
  const int altezza = mfc::GetTextExtent(m_font, m_strMessaggio).height();
  mfc::CRect t = r;
  t.OffsetRect(10, 0);
  t.top = (r.Height() - altezza) / 2;
  t.bottom = t.top + altezza;
  t.right = r.right - kIconaPiccola - 5;
  return t;
}

void CVisualizzatoreMsg::paintEvent(QPaintEvent*) {
  // Everything is drawn off screen and copied in one step, so a blinking line does not flicker
  // through half-painted states.
  CMemDC dc;
  if (!dc.Create(nullptr, width(), height())) return;
  mfc::CRect r{0, 0, width(), height()};
  const COLORREF ombra = mfc::GetSysColor(mfc::COLOR_BTNSHADOW);
  const COLORREF luce = mfc::GetSysColor(mfc::COLOR_BTNHIGHLIGHT);
  dc.FillSolidRect(r, mfc::GetSysColor(mfc::COLOR_BTNFACE));  // the band between the frames
  dc.Draw3dRect(r, ombra, luce);
  r.DeflateRect(1, 1);
  // The two colours change places here: the outer edge looks sunken, the inner one raised.
  dc.Draw3dRect(r, luce, ombra);
  // With the 1 above this makes an inset of 6, the same as in RettangoloTesto; change both
  // together.
  r.DeflateRect(5, 5);
  // The default is looked up at each paint, so the line follows a change of the system colours.
  dc.FillSolidRect(r, m_coloreSfondo == kDefault ? ombra : m_coloreSfondo);
  dc.DrawTextEndEllipsis(RettangoloTesto(), m_strMessaggio, m_font,
                         m_coloreTesto == kDefault ? RGB(255, 255, 255) : m_coloreTesto);
  QPainter screen(this);
  dc.BitBlt(screen, 0, 0);
}

void CVisualizzatoreMsg::VisualizzaMessaggio(const char* testo) {
  const CString nuovo(testo);
  // A reference, not a copy: it must be compared before either string is changed.
  const CString& attuale = m_bNascosto ? m_strSalvato : m_strMessaggio;
  // Showing the same message again must not restart its blinking or drop its colours.
  if (nuovo == attuale) return;
  m_strMessaggio = nuovo;
  AbilitaLampeggio(false);
  // Stopping may have put the hidden text back: the new one stands.
  m_strMessaggio = nuovo;
  // With kDefault, SetColori cannot take its early exit, so this call also brings the repaint the
  // new text needs.
  SetColori(kDefault, kDefault);
}

void CVisualizzatoreMsg::SetColori(COLORREF testo, COLORREF sfondo) {
  // Skips the repaint when nothing changes, but only for two real colours; a default on either
  // side goes through to update().
  if (testo != kDefault && sfondo != kDefault && testo == m_coloreTesto &&
      sfondo == m_coloreSfondo) {
    return;
  }
  m_coloreTesto = testo;
  m_coloreSfondo = sfondo;
  update();
}

void CVisualizzatoreMsg::AbilitaLampeggio(bool abilita) {
  if (abilita) {
    // A running timer is replaced, so the visible half starts again at its full length.
    if (m_nTimer) m_timer.KillTimer(m_nTimer);
    m_bNascosto = false;
    // Each half lasts 500 ms, a full blink one second. A non-zero m_nTimer is the mark that
    // blinking is on.
    m_nTimer = m_timer.SetTimer(kTimerLampeggio, 500);
    return;
  }
  if (m_nTimer) m_timer.KillTimer(m_nTimer);
  m_nTimer = 0;
  // Stopped in the hidden half, the text would stay invisible, as no tick is left to restore it.
  if (m_bNascosto) {
    m_strMessaggio = m_strSalvato;
    m_bNascosto = false;
    update();
  }
}

void CVisualizzatoreMsg::OnTimer(int) {
  if (m_bNascosto) {
    m_strMessaggio = m_strSalvato;
    m_bNascosto = false;
  } else {
    // Saved before it is emptied; until the next tick this is the sole copy of the message.
    m_strSalvato = m_strMessaggio;
    m_strMessaggio.Empty();
    m_bNascosto = true;
  }
  update();
}

void CVisualizzatoreMsg::mouseReleaseEvent(QMouseEvent* event) {
  // A button released outside the line does nothing, so the user can still drag away.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    OnClicked();
  }
}

void CVisualizzatoreMsg::OnClicked() {
  CDatiGlobali* dati = m_pDatiGlobali;
  // The position is optional and is dereferenced below, so it has to be tested first.
  if (dati == nullptr || !dati->m_posMessaggioCorrente) return;
  CDlgVisualizzaErrore dialogo(this);
  dialogo.m_pDatiGlobali = dati;
  // One star opens the optional, the other the list iterator, which leaves the pointer to the
  // entry.
  dialogo.m_pVoce = **dati->m_posMessaggioCorrente;
  // Cancelling returns before the list, the count or the server is touched.
  if (dialogo.DoModal() != mfc::IDOK) return;
  if (dialogo.m_nRimozione == 1) {
    dati->m_listMessaggi.clear();
    dati->m_posMessaggioCorrente.reset();
    VisualizzaMessaggio("");
    dati->m_nNumeroAllarmi = 0;
  } else {
    dati->m_listMessaggi.erase(*dati->m_posMessaggioCorrente);
    // The erase made the stored iterator invalid, so it is dropped at once and set again only if a
    // message remains.
    dati->m_posMessaggioCorrente.reset();
    if (!dati->m_listMessaggi.empty()) {
      dati->m_posMessaggioCorrente = dati->m_listMessaggi.begin();
      const CVoceErrore* voce = dati->m_listMessaggi.front();
      // The text goes first, because a new text resets the colours and the blinking that the next
      // lines apply.
      VisualizzaMessaggio(voce->m_strMessaggio);
      SetColori(voce->m_coloreTesto, voce->m_coloreSfondo);
      if (voce->m_bLampeggio) AbilitaLampeggio(true);
    } else {
      VisualizzaMessaggio("");
    }
    // The count never goes below the messages there are.
    if (dati->m_nNumeroAllarmi > 0) --dati->m_nNumeroAllarmi;
  }
  // A negative number means that no variable receives the count. Otherwise it is written after the
  // change: removing one of two messages sends 1.0.
  if (dati->m_nGlobaleNumeroAllarmi >= 0) {
    SetGVar(dati->m_nGlobaleNumeroAllarmi, static_cast<double>(dati->m_nNumeroAllarmi));
  }
}

void CVisualizzatoreMsg::SetGVar(int numero, double valore) {
  if (m_pDatiGlobali == nullptr || m_pDatiGlobali->m_pServer == nullptr) return;
  // The server takes an array even for one value, so the range runs from numero to numero with a
  // count of 1.
  VARIANT valori = com::Variant::Array(com::SafeArray::FromDoubles({valore}));
  int errore = 0;
  m_pDatiGlobali->m_pServer->SetSubSystemRegistry(1, BSTR("Global"), numero, numero, 1, &valori,
                                                  &errore);
}

void CVisualizzatoreMsg::GetGVar(int numero, double* valore) {
  double letto = 0.0;
  if (m_pDatiGlobali && m_pDatiGlobali->m_pServer) {
    int conteggio = 0, errore = 0;
    VARIANT valori;
    m_pDatiGlobali->m_pServer->GetSubSystemRegistry(1, BSTR("Global"), numero, numero, &conteggio,
                                                    &valori, &errore);
    const com::SafeArray* array = valori.ArrayValue();
    // The count, the array, its type and its length are all tested before front() is read; if one
    // fails the result stays 0.0.
    if (conteggio != 0 && array && array->Doubles() && !array->Doubles()->empty()) {
      letto = array->Doubles()->front();
    }
  }
  // The caller may pass null. It cannot tell a stored 0 from a failed read, as both give 0.0.
  if (valore) *valore = letto;
}

CDlgVisualizzaErrore::CDlgVisualizzaErrore(QWidget* parent) : mfc::Dialog(1999, parent) {}

int CDlgVisualizzaErrore::DoModal() { return DoModalLibreria(*this); }

void CDlgVisualizzaErrore::BuildForm() {
  SetFormSize(265, 311, "Errore");
  AddStatic(-1, "Errore:", 7, 7, 40, 8);
  Colore(AddStatic(1000, "", 50, 7, 208, 24), RGB(255, 0, 0));
  AddStatic(-2, "Data:", 7, 35, 30, 8);
  Colore(AddStatic(1001, "", 40, 35, 80, 8), RGB(0, 0, 255));
  AddStatic(-3, "Ora:", 130, 35, 30, 8);
  Colore(AddStatic(1004, "", 160, 35, 80, 8), RGB(0, 0, 255));
  m_listaErrori = AddReportList(1006, 7, 144, 251, 85);
  AddRadio(1002, "Rimuovi errore", 7, 239, 120, 10);
  AddRadio(1003, "Rimuovi tutti gli errori", 140, 239, 118, 10);
  AddButton(mfc::IDOK, "OK", 7, 290, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Annulla", 208, 290, 50, 14, false);
  m_pWebBrowser = new QTextBrowser(this);
  // In pixels, unlike the form units above. Both corners belong to the rectangle, so it is 377 by
  // 138.
  m_pWebBrowser->setGeometry(QRect(QPoint(11, 82), QPoint(387, 219)));
  mfc::SetDlgCtrlID(m_pWebBrowser, mfc::AFX_IDW_PANE_FIRST);
}

bool CDlgVisualizzaErrore::OnInitDialog() {
  // Removing a single message is the default, so a quick OK cannot empty the whole list.
  Item<QRadioButton>(1002)->setChecked(true);
  if (m_pVoce) {
    Item<QLabel>(1000)->setText(mfc::ToQString(m_pVoce->m_strMessaggio.Str()));
    Item<QLabel>(1001)->setText(mfc::ToQString(m_pVoce->m_strData.Str()));
    Item<QLabel>(1004)->setText(mfc::ToQString(m_pVoce->m_strOra.Str()));
    bool shown = false;
    if (!m_pVoce->m_strFileAiuto.IsEmpty() && m_pDatiGlobali) {
      const win32::MappedPath path = win32::MapWindowsPath(
          (m_pDatiGlobali->m_strPathFileErrori + m_pVoce->m_strFileAiuto).Str());
      QFile file(QString::fromStdString(path.hostPath));
      // The mapping's result is tested before opening, so a path that did not map counts as a
      // missing page.
      if (path.ok && file.open(QIODevice::ReadOnly)) {
        m_pWebBrowser->setSource(QUrl::fromLocalFile(QString::fromStdString(path.hostPath)));
        shown = true;
      }
    }
    if (!shown) m_pWebBrowser->clear();  // about:blank
  }
  QStringList titles;
  for (int id = 6; id <= 9; ++id) titles << mfc::ToQString(mfc::LoadString(id, 35));
  m_listaErrori->setHeaderLabels(titles);
  const int widths[] = {30, 50, 140, 130};
  for (int c = 0; c < 4; ++c) m_listaErrori->setColumnWidth(c, widths[c]);
  // Removes rows but keeps the header labels, so it may follow setHeaderLabels.
  m_listaErrori->clear();
  if (m_pDatiGlobali) {
    int j = 0;
    // New messages enter at the front, so walking from the back gives row 1 to the oldest.
    for (auto it = m_pDatiGlobali->m_listMessaggi.rbegin();
         it != m_pDatiGlobali->m_listMessaggi.rend(); ++it, ++j) {
      const CVoceErrore* voce = *it;
      // Passing the tree to the constructor adds the row and makes the tree its owner.
      auto* row = new QTreeWidgetItem(m_listaErrori);
      row->setText(0, QString::number(j + 1));
      row->setText(1, QString::number(voce->m_nNumero));
      row->setText(2, mfc::ToQString(voce->m_strMessaggio.Str()));
      row->setText(3, mfc::ToQString((voce->m_strData + " / " + voce->m_strOra).Str()));
    }
  }
  return true;
}

void CDlgVisualizzaErrore::OnOK() {
  // Read while the dialog is still open: 0 removes the current message, 1 all of them. OnClicked
  // uses it only after IDOK.
  m_nRimozione = Item<QRadioButton>(1002)->isChecked() ? 0 : 1;
  EndDialog(mfc::IDOK);
}
