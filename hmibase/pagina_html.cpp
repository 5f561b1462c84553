/*
 * Shows local documents in a text browser that starts hidden; Navigate reduces the address to a
 * host path, checks that it can be read and either loads it or shows the address as plain text.
 */
#include "hmibase/pagina_html.h"

#include <QFileInfo>
#include <QUrl>

#include "hmibase/log.h"
#include "platform/mfc/controls.h"
#include "platform/win32/path_map.h"

CPaginaHTML::CPaginaHTML() {
  hide();
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);  // client edge, no border
  setOpenLinks(true);
  setOpenExternalLinks(false);
  mfc::SetDlgCtrlID(this, mfc::AFX_IDW_PANE_HIDDEN);
}

CPaginaHTML::~CPaginaHTML() { m_hIcona = QIcon(); }

void CPaginaHTML::Attiva() {
  mfc::SetDlgCtrlID(this, mfc::AFX_IDW_PANE_FIRST);
  show();
  if (parentWidget()) parentWidget()->updateGeometry();
  setFocus(Qt::OtherFocusReason);
}

void CPaginaHTML::Disattiva() {
  mfc::SetDlgCtrlID(this, mfc::AFX_IDW_PANE_HIDDEN);
  hide();
}

bool CPaginaHTML::Navigate(const CString& url) {
  const QString testo = mfc::ToQString(url.Str());
  const QUrl indirizzo(testo);
  std::string locale;
  if (indirizzo.isLocalFile()) {
    locale = indirizzo.toLocalFile().toStdString();
  } else if (testo.size() >= 2 && testo[1] == ':') {
    locale = win32::MapWindowsPath(url.Str()).hostPath;
  }
  if (locale.empty() || !QFileInfo(QString::fromStdString(locale)).isReadable()) {
    tavix::LogOnce("html:" + url.Str(), "page " + url.Str() + " is not a local document");
    setPlainText(testo);
    return false;
  }
  setSource(QUrl::fromLocalFile(QString::fromStdString(locale)));
  return true;
}
