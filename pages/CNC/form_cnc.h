#pragma once
// The CNC page's form: its 98 controls by id, kind and text, laid out in pixels around the
// listing's rectangle (which the set-up fills), with the fonts of their rows.
#include <QFont>
#include <array>
#include <vector>

#include "hmibase/pagina_processo.h"
#include "platform/mfc/mem_dc.h"

class QWidget;

enum class TipoControllo { Testo, Gruppo, Barra, Pulsante, Immagine };

struct ControlloCNC {
  int id;
  TipoControllo tipo;
  const char* testo;
  int x, y, w, h;
  int font;  // pixel height of the row's Arial font; 0 keeps the page's font
  bool destra = false;
};

const std::vector<ControlloCNC>& ControlliCNC();

// Where the listing and the toolpath view stand, in page-client pixels.
inline constexpr mfc::CRect kRettangoloListato{400, 298, 900, 577};
inline constexpr int kIdGruppoPosizioni = 5059;
inline constexpr int kIdMostraGrafica = 5132;
inline constexpr int kIdMostraListato = 5133;

using FontCNC = FontProcesso;
inline FontCNC CreaFontCNC() { return CreaFontProcesso(); }

// Creates every control of the table on the page; each is a direct child with its id.
void CreaFormCNC(QWidget* pagina, const FontCNC& font);
