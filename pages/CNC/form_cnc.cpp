/*
 * Builds the CNC page's controls from a single table. Tabella computes the regular rows of axes
 * and distances and appends the ones placed by hand, ControlliCNC keeps the result, and
 * CreaFormCNC turns each row into a widget with its id, place and font. The page later finds the
 * widgets by these ids to connect and colour them, so an id changed here must change there too.
 */
#include "pages/CNC/form_cnc.h"

#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include "platform/mfc/controls.h"

namespace {

using T = TipoControllo;
// Pixel heights that must equal a size present in FontCNC, since CreaFormCNC picks the font by
// exact match.
constexpr int kF44 = 44, kF22 = 22, kF20 = 20, kF16 = 16;

// The positions (a frame of five large and four small rows), the distances (three columns of
// three), feed, spindle and load on the left; the process, the block and the modal codes above
// the listing on the right.
std::vector<ControlloCNC> Tabella() {
  // Rows are created in table order and Qt puts a later sibling above an earlier one, so a frame
  // has to come before the controls that stand inside it.
  std::vector<ControlloCNC> t = {
      {kIdGruppoPosizioni, T::Gruppo, "Posizione attuale (mm)", 5, 5, 390, 345, 0},
      {5060, T::Gruppo, "Distanza finale (mm)", 5, 355, 390, 102, 0},
  };
  // Entry i of the three arrays describes the same axis. The ids are listed because they do not
  // run on: the fifth axis has 5077 and 5078.
  const int grandiNomi[] = {5001, 5002, 5003, 5004, 5077};
  const int grandiValori[] = {5007, 5008, 5009, 5010, 5078};
  const char* grandiTesti[] = {"X", "Y", "Z", "A", "B"};
  for (int i = 0; i < 5; ++i) {
    // Large rows are 46 pixels apart: the last one, i = 4, starts at 22 + 184 = 206 and ends at
    // 252, just above the small rows that begin at 256.
    t.push_back({grandiNomi[i], T::Testo, grandiTesti[i], 12, 22 + i * 46, 60, 46, kF44});
    t.push_back({grandiValori[i], T::Testo, "-000.000", 75, 22 + i * 46, 310, 46, kF44, true});
  }
  const int piccoliNomi[] = {5005, 5006, 5073, 5074};
  const int piccoliValori[] = {5011, 5012, 5075, 5076};
  const char* piccoliTesti[] = {"C", "U", "V", "W"};
  for (int i = 0; i < 4; ++i) {
    // The last small row starts at 256 + 66 = 322 and ends at 344, inside the frame, whose lower
    // edge is at 5 + 345 = 350. A taller row would need a taller frame.
    t.push_back({piccoliNomi[i], T::Testo, piccoliTesti[i], 12, 256 + i * 22, 60, 22, kF20});
    t.push_back({piccoliValori[i], T::Testo, "-000.000", 75, 256 + i * 22, 310, 22, kF20, true});
  }
  // The gaps in these ids are taken by other controls: 5017 and 5018, for example, belong to the
  // spindle row.
  const int distanzeNomi[] = {5013, 5014, 5015, 5019, 5020, 5021, 5086, 5087, 5088};
  const int distanzeValori[] = {5016, 5022, 5023, 5024, 5025, 5026, 5089, 5090, 5091};
  const char* distanzeTesti[] = {"X", "Y", "Z", "A", "B", "C", "U", "V", "W"};
  for (int k = 0; k < 9; ++k) {
    // Filled column by column: k / 3 is the column and k % 3 the row. For C, k = 5 gives x = 12 +
    // 126 = 138 and y = 373 + 52 = 425.
    const int x = 12 + (k / 3) * 126, y = 373 + (k % 3) * 26;
    t.push_back({distanzeNomi[k], T::Testo, distanzeTesti[k], x, y, 24, 24, kF16});
    t.push_back({distanzeValori[k], T::Testo, "-000.000", x + 24, y, 98, 24, kF16, true});
  }
  // These rows follow no common step, so each has its own rectangle; moving one means checking its
  // neighbours by hand.
  const std::vector<ControlloCNC> resto = {
      // Feed, spindle and load, each with its bar (the scale picture under feed and spindle).
      {5027, T::Testo, "F (mm/min)", 5, 462, 130, 26, kF22},
      {5028, T::Testo, "0", 135, 462, 75, 26, kF22, true},
      {5031, T::Barra, "", 215, 464, 120, 14, 0},
      {5129, T::Immagine, "", 215, 478, 120, 12, 0},
      {5032, T::Testo, "0 %", 340, 462, 55, 26, kF16, true},
      {5017, T::Testo, "S (RPM)", 5, 500, 130, 26, kF22},
      {5018, T::Testo, "0", 135, 500, 75, 26, kF22, true},
      {5029, T::Barra, "", 215, 502, 120, 14, 0},
      {5127, T::Immagine, "", 215, 516, 120, 12, 0},
      {5030, T::Testo, "0 %", 340, 500, 55, 26, kF16, true},
      {5065, T::Testo, "Coppia (%)", 5, 538, 110, 22, 0},
      {5071, T::Barra, "", 215, 541, 120, 14, 0},
      {5072, T::Testo, "0 %", 340, 538, 55, 22, kF16, true},
      // The process and its program.
      {5067, T::Testo, "Nome processo:", 400, 5, 105, 24, 0},
      {5045, T::Testo, "Processo", 508, 5, 152, 24, kF20},
      {5068, T::Testo, "Esecuzione:", 400, 32, 105, 18, 0},
      {5062, T::Testo, "AUTOMATICA", 508, 32, 152, 18, 0},
      {5069, T::Testo, "Funzionamento:", 400, 52, 105, 18, 0},
      {5063, T::Testo, "CNC", 508, 52, 152, 18, 0},
      {5070, T::Testo, "Inizio bl.", 400, 72, 105, 18, 0},
      {5064, T::Testo, "0", 508, 72, 152, 18, kF16},
      {5061, T::Testo, "Programma:", 400, 92, 105, 18, 0},
      {5044, T::Testo, "", 508, 92, 152, 18, kF16},
      {5048, T::Testo, "Tempo esec.", 400, 112, 105, 18, kF16},
      {5057, T::Testo, "00:00:00", 508, 112, 72, 18, kF16},
      {5066, T::Testo, "(00:00:00)", 580, 112, 84, 18, kF16},
      // PLC and machine state.
      {5120, T::Testo, "", 400, 140, 125, 22, 0},
      {5121, T::Testo, "", 530, 140, 125, 22, 0},
      {5122, T::Testo, "", 665, 134, 240, 22, 0},
      // The watched variables.
      {5111, T::Testo, "Variabile  P", 400, 170, 105, 18, 0},
      {5110, T::Testo, "0", 508, 170, 152, 18, 0},
      {5112, T::Testo, "Variabile G", 400, 190, 105, 18, 0},
      {5113, T::Testo, "0000.0000", 508, 190, 152, 18, 0},
      // The block in execution: two columns of a caption and a value, then feed and spindle
      // speed a row each, the widest values whole (N 99999, CL -9999.999, F 99999).
      {5034, T::Testo, "N bl.", 665, 5, 46, 20, kF16},
      {5046, T::Testo, "0", 711, 5, 84, 20, kF16},
      {5039, T::Testo, "T", 797, 5, 24, 20, kF16},
      {5047, T::Testo, "0", 821, 5, 84, 20, kF16},
      {5033, T::Testo, "O", 665, 25, 46, 20, kF16},
      {5040, T::Testo, "0", 711, 25, 84, 20, kF16},
      {5050, T::Testo, "D", 797, 25, 24, 20, kF16},
      {5058, T::Testo, "0", 821, 25, 84, 20, kF16},
      {5041, T::Testo, "CL", 665, 45, 46, 20, kF16},
      {5049, T::Testo, "-000.000", 711, 45, 84, 20, kF16},
      {5035, T::Testo, "CR", 797, 45, 24, 20, kF16},
      {5055, T::Testo, "-000.000", 821, 45, 84, 20, kF16},
      {5043, T::Testo, "Piano", 665, 65, 46, 20, kF16},
      {5056, T::Testo, "X-Y", 711, 65, 84, 20, kF16},
      {5036, T::Testo, "F (mm/min)", 665, 85, 100, 20, kF16},
      {5051, T::Testo, "0", 765, 85, 70, 20, kF16},
      {5042, T::Testo, "S (RPM)", 665, 105, 100, 20, kF16},
      {5052, T::Testo, "0", 765, 105, 70, 20, kF16},
      // The modal codes, nine of each at most, across the listing's width below the watched
      // variables.
      {5126, T::Gruppo, "G e M modali", 400, 210, 505, 56, 0},
      {5038, T::Testo, "G", 407, 224, 16, 20, kF16},
      {5124, T::Testo, "", 425, 224, 24, 20, kF16},
      {5053, T::Testo, "0", 452, 224, 448, 20, kF16},
      {5037, T::Testo, "M", 407, 244, 16, 20, kF16},
      {5125, T::Testo, "", 425, 244, 24, 20, kF16},
      {5054, T::Testo, "0", 452, 244, 448, 20, kF16},
      // The two views over the listing's rectangle.
      {kIdMostraGrafica, T::Pulsante, "G", 840, 268, 30, 26, 0},
      {kIdMostraListato, T::Pulsante, "E", 875, 268, 30, 26, 0},
  };
  t.insert(t.end(), resto.begin(), resto.end());
  return t;
}

// Bitmap 5000: the scale under a percentage bar, a tick every tenth.
QPixmap Scala(int w, int h) {
  QPixmap p(w, h);
  // A new pixmap has undefined content, so it is cleared before the ticks are drawn.
  p.fill(Qt::transparent);
  QPainter painter(&p);
  painter.setPen(Qt::black);
  for (int k = 0; k <= 10; ++k) {
    // Multiplying before dividing spreads the ticks over the width and keeps the last one inside:
    // with w = 120, k = 3 gives 357 / 10 = 35 and k = 10 gives 119.
    const int x = k * (w - 1) / 10;
    // Ticks 0, 5 and 10 take the full height, the others stop halfway: 11 and 6 for a height of
    // 12.
    painter.drawLine(x, 0, x, k % 5 == 0 ? h - 1 : h / 2);
  }
  return p;
}

}  // namespace

const std::vector<ControlloCNC>& ControlliCNC() {
  // Built at the first call and kept for the life of the program, so callers may hold the
  // reference.
  static const std::vector<ControlloCNC> t = Tabella();
  return t;
}

void CreaFormCNC(QWidget* pagina, const FontCNC& font) {
  for (const ControlloCNC& c : ControlliCNC()) {
    QWidget* w = nullptr;
    const QString testo = QString::fromUtf8(c.testo);
    switch (c.tipo) {
      case T::Testo: {
        auto* label = new QLabel(testo, pagina);
        label->setAlignment((c.destra ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        w = label;
        break;
      }
      case T::Gruppo: {
        w = CreaCornice(testo, pagina, false);
        break;
      }
      case T::Barra: {
        // The bar beside the torque caption is the one created with 150; the others get 100.
        w = CreaBarra(pagina, c.id == 5071 ? 150 : 100);
        break;
      }
      case T::Pulsante:
        w = new QPushButton(testo, pagina);
        break;
      case T::Immagine: {
        auto* image = new QLabel(pagina);
        // Drawn at the row's own size; the scales are 120 pixels wide like the bars above them, so
        // the ticks line up with the bar.
        image->setPixmap(Scala(c.w, c.h));
        w = image;
        break;
      }
    }
    // Each kind in the enum has its case above, so w is set here; a new kind without one would
    // arrive as null.
    mfc::SetDlgCtrlID(w, c.id);
    w->setGeometry(c.x, c.y, c.w, c.h);
    for (size_t i = 0; i < font.righe.size(); ++i) {
      // A row with height 0 finds no font of that size and keeps the one it inherits from the
      // page.
      if (font.righe[i].pixelSize() == c.font) w->setFont(font.righe[i]);
    }
    // Qt leaves a child hidden when it is added to a parent already on screen, so each widget is
    // shown explicitly.
    w->show();
  }
}
