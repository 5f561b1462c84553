/*
 * Lays out a form of axis positions, program state and percentages from one table, and turns each
 * row into a Qt widget on the page. CreaFormTornio walks the table in order, builds the label,
 * frame or bar the row asks for, sets its id, converts its rectangle to pixels and picks its font
 * through AltezzaFontTornio. The control id links the table to the fonts and to the bar's special
 * case, so a renumbered row must be changed in those places too.
 */
#include "pages/Tornio/form_tornio.h"

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>

#include "platform/mfc/controls.h"

namespace {
using T = TipoControlloTornio;
using A = AllineamentoTornio;

// Positions and sizes are in form units, which RettangoloPixel converts. An id of -1 marks a
// control that gets no id and may repeat; the other ids are unique, though neither sorted nor
// contiguous.
std::vector<ControlloTornio> Tabella() {
  // The order of the rows matters where controls overlap, because Qt stacks later siblings above
  // earlier ones. Frame 5126, for one, is created after labels 5053 and 5054, which lie inside it,
  // so a frame that painted its background would hide them.
  return {
      {-1, T::Gruppo, "", 507, 216, 94, 123, A::Sinistra, false, false},
      {5017, T::Testo, "S", 512, 264, 14, 15, A::Sinistra, true, false},
      {5018, T::Testo, "0", 539, 264, 55, 15, A::Destra, true, false},
      {5027, T::Testo, "F", 512, 225, 14, 15, A::Sinistra, true, false},
      {5028, T::Testo, "0", 539, 225, 55, 15, A::Destra, true, false},
      {5029, T::Barra, "", 512, 281, 83, 8, A::Sinistra, false, false},
      {5030, T::Testo, "0 %", 545, 291, 32, 10, A::Sinistra, true, false},
      {5031, T::Barra, "", 512, 242, 83, 8, A::Sinistra, false, false},
      {5032, T::Testo, "0 %", 545, 252, 32, 10, A::Sinistra, true, false},
      {5065, T::Testo, "Coppia (%)", 512, 303, 71, 11, A::Sinistra, true, false},
      {5071, T::Barra, "", 512, 316, 83, 8, A::Sinistra, false, false},
      {5072, T::Testo, "0 %", 545, 326, 32, 10, A::Sinistra, true, false},
      {5059, T::Gruppo, "Posizione attuale (mm)", 7, 216, 203, 123, A::Centro, false, false},
      {5060, T::Gruppo, "Distanza finale (mm)", 209, 216, 97, 123, A::Centro, false, false},
      {5001, T::Testo, "X", 14, 235, 35, 18, A::Sinistra, true, false},
      {5002, T::Testo, "Z", 14, 262, 35, 18, A::Sinistra, true, false},
      {5003, T::Testo, "C", 14, 289, 35, 18, A::Sinistra, true, false},
      {5004, T::Testo, "Y", 14, 319, 8, 10, A::Sinistra, true, false},
      {5005, T::Testo, "W", 79, 319, 8, 10, A::Sinistra, true, false},
      {5006, T::Testo, "U", 143, 319, 8, 10, A::Sinistra, true, false},
      {5007, T::Testo, "-000.000", 46, 235, 156, 18, A::Destra, true, false},
      {5008, T::Testo, "-000.000", 46, 262, 156, 18, A::Destra, true, false},
      {5009, T::Testo, "-000.000", 46, 289, 156, 18, A::Destra, true, false},
      {5010, T::Testo, "-000.000", 25, 319, 48, 10, A::Destra, true, false},
      {5011, T::Testo, "-000.000", 89, 319, 48, 10, A::Destra, true, false},
      {5012, T::Testo, "-000.000", 154, 319, 48, 10, A::Destra, true, false},
      {5013, T::Testo, "X", 213, 229, 25, 10, A::Sinistra, true, false},
      {5014, T::Testo, "Z", 213, 244, 25, 10, A::Sinistra, true, false},
      {5015, T::Testo, "C", 213, 259, 25, 10, A::Sinistra, true, false},
      {5016, T::Testo, "-000.000", 242, 229, 57, 10, A::Destra, true, false},
      {5019, T::Testo, "Y", 213, 274, 25, 10, A::Sinistra, true, false},
      {5020, T::Testo, "W", 213, 289, 25, 10, A::Sinistra, true, false},
      {5021, T::Testo, "U", 213, 304, 25, 10, A::Sinistra, true, false},
      {5022, T::Testo, "-000.000", 242, 244, 57, 10, A::Destra, true, false},
      {5023, T::Testo, "-000.000", 242, 259, 57, 10, A::Destra, true, false},
      {5024, T::Testo, "-000.000", 242, 274, 57, 10, A::Destra, true, false},
      {5025, T::Testo, "-000.000", 242, 289, 57, 10, A::Destra, true, false},
      {5026, T::Testo, "-000.000", 242, 304, 57, 10, A::Destra, true, false},
      {-1, T::Gruppo, "", 209, 334, 243, 19, A::Sinistra, false, false},
      {5044, T::Testo, "", 254, 341, 130, 10, A::Sinistra, true, false},
      {-1, T::Gruppo, "", 7, 334, 203, 19, A::Sinistra, false, false},
      {5061, T::Testo, "Programma:", 213, 341, 38, 10, A::Sinistra, true, false},
      {5068, T::Testo, "Esecuzione:", 13, 341, 40, 10, A::Sinistra, false, false},
      {5062, T::Testo, "AUTOMATICA", 53, 341, 52, 10, A::Centro, true, false},
      {5069, T::Testo, "Funzionamento:", 114, 341, 53, 10, A::Sinistra, false, false},
      {-1, T::Gruppo, "", 109, 334, 101, 19, A::Sinistra, false, false},
      {5063, T::Testo, "CNC", 168, 341, 38, 10, A::Centro, true, false},
      {5070, T::Testo, "Inizio bl.", 390, 341, 26, 10, A::Sinistra, true, false},
      {5064, T::Testo, "0", 417, 341, 29, 10, A::Centro, true, false},
      {-1, T::Gruppo, "", 209, 315, 97, 24, A::Sinistra, false, false},
      {5120, T::Testo, "", 242, 323, 31, 11, A::Centro, true, true},
      {5121, T::Testo, "", 274, 323, 29, 11, A::Centro, true, true},
      {5122, T::Testo, "", 212, 323, 29, 11, A::Centro, true, true},
      {-1, T::Gruppo, "", 451, 334, 150, 19, A::Sinistra, false, false},
      {5045, T::Testo, "Processo", 513, 341, 82, 10, A::Sinistra, true, false},
      {5067, T::Testo, "Nome processo:", 456, 341, 55, 10, A::Sinistra, true, false},
      {-1, T::Gruppo, "", 305, 230, 103, 53, A::Sinistra, false, false},
      {5033, T::Testo, "O", 311, 248, 25, 10, A::Sinistra, true, false},
      {5034, T::Testo, "N bl.", 311, 224, 14, 10, A::Sinistra, true, false},
      {5035, T::Testo, "CR", 412, 259, 25, 10, A::Sinistra, true, false},
      {5036, T::Testo, "F (mm/min)", 312, 270, 51, 10, A::Sinistra, true, false},
      {5037, T::Testo, "M", 312, 306, 8, 10, A::Sinistra, true, false},
      {5038, T::Testo, "G", 312, 294, 8, 10, A::Sinistra, true, false},
      {5039, T::Testo, "T", 311, 237, 25, 10, A::Sinistra, true, false},
      {5041, T::Testo, "CL", 311, 259, 25, 10, A::Sinistra, true, false},
      {5042, T::Testo, "S (RPM)", 412, 270, 51, 10, A::Sinistra, true, false},
      {-1, T::Gruppo, "", 305, 278, 203, 42, A::Sinistra, false, false},
      {5043, T::Testo, "Piano", 412, 248, 35, 10, A::Sinistra, true, false},
      {5048, T::Testo, "Tempo esec.", 375, 224, 42, 10, A::Sinistra, true, false},
      {-1, T::Gruppo, "", 407, 230, 101, 53, A::Sinistra, false, false},
      {5050, T::Testo, "D", 412, 237, 25, 10, A::Sinistra, true, false},
      {5040, T::Testo, "0", 354, 248, 46, 10, A::Destra, true, false},
      {5046, T::Testo, "0", 332, 224, 35, 10, A::Centro, true, false},
      {5047, T::Testo, "0", 354, 237, 46, 10, A::Destra, true, false},
      {5049, T::Testo, "-000.000", 354, 259, 46, 10, A::Destra, true, false},
      {5051, T::Testo, "0", 362, 270, 38, 10, A::Destra, true, false},
      {5052, T::Testo, "0", 462, 270, 38, 10, A::Destra, true, false},
      {5053, T::Testo, "0", 340, 294, 167, 10, A::Sinistra, true, false},
      {5054, T::Testo, "0", 340, 306, 167, 10, A::Sinistra, true, false},
      {5055, T::Testo, "-000.000", 454, 259, 46, 10, A::Destra, true, false},
      {5056, T::Testo, "X-Y", 454, 248, 46, 10, A::Destra, true, false},
      {5057, T::Testo, "00:00:00", 465, 224, 35, 10, A::Destra, true, false},
      {5058, T::Testo, "0", 454, 237, 46, 10, A::Destra, true, false},
      {-1, T::Gruppo, "", 305, 315, 103, 24, A::Sinistra, false, false},
      {5111, T::Testo, "Variabile  L", 311, 324, 48, 10, A::Centro, false, false},
      {5110, T::Testo, "0", 361, 323, 43, 11, A::Destra, true, true},
      {-1, T::Gruppo, "", 407, 315, 101, 24, A::Sinistra, false, false},
      {5112, T::Testo, "Variabile E", 412, 324, 48, 10, A::Centro, false, false},
      {5113, T::Testo, "0000.0000", 461, 323, 43, 11, A::Destra, true, true},
      {5124, T::Testo, "", 321, 294, 15, 10, A::Centro, true, true},
      {5125, T::Testo, "", 321, 306, 15, 10, A::Centro, true, true},
      {5126, T::Gruppo, "G e M modali", 337, 283, 171, 37, A::Sinistra, false, false},
      {5066, T::Testo, "(00:00:00)", 421, 222, 39, 11, A::Sinistra, true, false},
      {-1, T::Gruppo, "", 305, 216, 203, 19, A::Sinistra, false, false},
      {-1, T::Gruppo, "", 305, 216, 67, 19, A::Sinistra, false, false},
  };
}

// Both ends are included: Tra(id, 5001, 5003) accepts three ids.
bool Tra(int id, int da, int a) { return id >= da && id <= a; }
}  // namespace

// The table is built on the first call and shared by later ones, so the reference stays good after
// the return and callers need no copy.
const std::vector<ControlloTornio>& ControlliTornio() {
  static const std::vector<ControlloTornio> t = Tabella();
  return t;
}

mfc::CRect RettangoloPixel(int x, int y, int w, int h) {
  // Multiplied before dividing, as 3 / 2 alone is 1 in integers. The remainder is dropped: y 225
  // gives 2925 / 8 = 365.
  const int l = x * 3 / 2, t = y * 13 / 8;
  // The far edges are converted from x + w and y + h, not from the size, so rectangles that share
  // an edge in the table share it in pixels. With x 7 and w 203 the left is 10 and the right 315,
  // a width of 305; converting 203 by itself would give 304 and end one pixel short.
  return {l, t, (x + w) * 3 / 2, (y + h) * 13 / 8};
}

// Gives the font height in pixels for a control id, or 0 for a control that keeps its default
// font. A new row in the table stays at the default until its id is listed here.
int AltezzaFontTornio(int id) {
  // The letters X, Z and C with their current positions; Y, W and U with theirs come next, in a
  // smaller size.
  if (Tra(id, 5001, 5003) || Tra(id, 5007, 5009)) return 44;
  if (Tra(id, 5004, 5006) || Tra(id, 5010, 5012) || id == 5045) return 20;
  if (id == 5017 || id == 5018 || id == 5027 || id == 5028) return 22;
  // The ranges step over 5017 and 5018, the S and its figure, which have their height from the
  // line above. Together they cover the letters and figures inside the frame "Distanza finale
  // (mm)".
  if (Tra(id, 5013, 5016) || Tra(id, 5019, 5026)) return 16;
  // The block, the program and the bars' percentages, as on the CNC page.
  for (int k : {5030, 5032, 5072, 5064, 5044, 5048, 5057, 5066, 5034, 5046, 5039,
                5047, 5033, 5040, 5050, 5058, 5041, 5049, 5035, 5055, 5043, 5056,
                5036, 5051, 5042, 5052, 5038, 5124, 5053, 5037, 5125, 5054})
    if (id == k) return 16;
  // Frames, bars and plain captions such as 5061 end here. 0 matches no font, as Qt refuses a
  // pixel size of 0 and reports -1 for a font sized in points.
  return 0;
}

// To be called once for a page: a second call would lay another full set of controls over the
// first. The labels are children of pagina, which deletes them, so no pointer is kept here.
void CreaFormTornio(QWidget* pagina, const FontProcesso& font) {
  for (const ControlloTornio& c : ControlliTornio()) {
    QWidget* w = nullptr;
    const QString testo = QString::fromUtf8(c.testo);
    switch (c.tipo) {
      case T::Testo: {
        auto* label = new QLabel(testo, pagina);
        Qt::Alignment a = c.allineamento == A::Destra   ? Qt::AlignRight
                          : c.allineamento == A::Centro ? Qt::AlignHCenter
                                                        : Qt::AlignLeft;
        // setAlignment replaces both directions at once, so the horizontal and vertical flags go
        // in together; a second call with the vertical flag alone would drop the horizontal one.
        label->setAlignment(a | (c.centratoVerticale ? Qt::AlignVCenter : Qt::AlignTop));
        if (c.incassato) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        w = label;
        break;
      }
      case T::Gruppo: {
        // A frame's title is either centred or not, so Destra in a Gruppo row would count as
        // Sinistra; the table has no such row.
        w = CreaCornice(testo, pagina, c.allineamento == A::Centro);
        break;
      }
      case T::Barra: {
        // Bar 5071, under the caption "Coppia (%)", is given 150; the other two, 5029 and 5031,
        // get 100.
        w = CreaBarra(pagina, c.id == 5071 ? 150 : 100);
        break;
      }
    }
    // Each of the three kinds has set w by now. A kind added without a case of its own would
    // arrive here with a null pointer, which the lines below dereference.
    if (c.id != -1) mfc::SetDlgCtrlID(w, c.id);
    const mfc::CRect r = RettangoloPixel(c.x, c.y, c.w, c.h);
    w->setGeometry(r.left, r.top, r.Width(), r.Height());
    const int altezza = AltezzaFontTornio(c.id);
    // The font is found by its pixel size. If the set has none of the height wanted, the widget
    // keeps the font it has; if several match, the last one stays.
    for (const QFont& f : font.righe)
      if (f.pixelSize() == altezza) w->setFont(f);
    // Qt leaves a child hidden when it is added to a parent already on screen, so without this
    // call a form built on a visible page would not appear.
    w->show();
  }
}
