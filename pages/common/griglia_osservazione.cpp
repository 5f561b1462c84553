/*
 * Sets up and fills the read-only tables in which pages show numbered points. A grid is prepared
 * for its look first, then its cells are written through helpers that fix the alignment, and later
 * updates compare before they write. Column 0 ties the helpers together: it holds the number that
 * is read back, and the first row where it is empty ends the filled part.
 */
#include "pages/common/griglia_osservazione.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <cstdlib>
#include <string>

#include "platform/mfc/controls.h"
#include "platform/mfc/device_context.h"

namespace osservazione {

mfc::GridCtrl* CreaGriglia(QWidget* pagina, int id, const QRect& rettangolo, COLORREF sfondo) {
  auto* griglia = new mfc::GridCtrl(pagina);
  PreparaGriglia(griglia, id, rettangolo, sfondo);
  return griglia;
}

void PreparaGriglia(mfc::GridCtrl* griglia, int id, const QRect& rettangolo, COLORREF sfondo) {
  mfc::SetDlgCtrlID(griglia, id);
  // The rectangle is given by its corners, right and bottom outside.
  griglia->setGeometry(rettangolo.left(), rettangolo.top(), rettangolo.right() - rettangolo.left(),
                       rettangolo.bottom() - rettangolo.top());
  griglia->setFrameShape(QFrame::StyledPanel);
  griglia->setFrameShadow(QFrame::Sunken);
  griglia->SetEditable(false);
  griglia->setTabKeyNavigation(false);
  griglia->SetBackground(mfc::ToQColor(sfondo));
  // The form's face, 8 points, and rows a line of it high.
  QFont font = griglia->font();
  font.setPointSize(8);
  griglia->setFont(font);
  // Six pixels above the font's height leave room around the text: a font 12 pixels high gives
  // rows of 18.
  griglia->verticalHeader()->setDefaultSectionSize(QFontMetrics(font).height() + 6);
  griglia->show();
}

void ScriviCentrata(mfc::GridCtrl& griglia, int riga, int colonna, const CString& testo) {
  griglia.SetItemText(riga, colonna, testo, mfc::DT_CENTER | mfc::DT_VCENTER | mfc::DT_SINGLELINE);
}

void ScriviASinistra(mfc::GridCtrl& griglia, int riga, int colonna, const CString& testo) {
  griglia.SetItemText(riga, colonna, testo, mfc::DT_LEFT | mfc::DT_VCENTER | mfc::DT_SINGLELINE);
}

int NumeroRiga(const mfc::GridCtrl& griglia, int riga) {
  return std::atoi(griglia.GetItemText(riga, 0).Str().c_str());
}

bool AggiornaCella(mfc::GridCtrl& griglia, int riga, int colonna, const CString& testo,
                   unsigned formato) {
  // Equal text returns before any write, so repeated calls do not repaint unchanged cells.
  if (griglia.GetItemText(riga, colonna) == testo) return false;
  griglia.SetItemText(riga, colonna, testo, formato | mfc::DT_VCENTER | mfc::DT_SINGLELINE);
  griglia.RedrawCell(riga, colonna);
  return true;
}

int RiempiCoppie(mfc::GridCtrl& griglia, const std::vector<std::string>& testi, int r,
                 const std::function<std::string(const std::string& nome)>& descrizione) {
  // Even entries are numbers and odd ones names, so r moves on only after a name: {"3", "X"} from
  // r = 1 fills row 1 and returns 2.
  for (size_t i = 0; i < testi.size() && r < griglia.rowCount(); ++i) {
    if (i % 2 == 0) {
      ScriviCentrata(griglia, r, 0, CString(std::to_string(std::atoi(testi[i].c_str()))));
      continue;
    }
    ScriviASinistra(griglia, r, 1, CString(testi[i]));
    ScriviASinistra(griglia, r, 2, CString(descrizione(testi[i])));
    ++r;
  }
  return r;
}

int RigheRiempite(const mfc::GridCtrl& griglia) {
  // Row 0 is the header. With rows 1 to 3 filled r stops at 4, and the result is 3.
  int r = 1;
  while (r < griglia.rowCount() && griglia.GetItemText(r, 0).GetLength() > 0) ++r;
  return r - 1;
}

}  // namespace osservazione
