#pragma once
// The lathe page's form: its controls by id, kind, text and rectangle in dialog units (MS Sans
// Serif 8: 6 x 13 base units), the plotter's window 1022 on top, the axis rows for six slots.
#include <vector>

#include "hmibase/pagina_processo.h"
#include "platform/mfc/mem_dc.h"

class QWidget;

enum class TipoControlloTornio { Testo, Gruppo, Barra };
enum class AllineamentoTornio { Sinistra, Destra, Centro };

struct ControlloTornio {
  int id;  // -1: a frame without id
  TipoControlloTornio tipo;
  const char* testo;
  int x, y, w, h;  // dialog units
  AllineamentoTornio allineamento;
  bool centratoVerticale;
  bool incassato;
};

const std::vector<ControlloTornio>& ControlliTornio();

// Dialog units to page-client pixels.
mfc::CRect RettangoloPixel(int x, int y, int w, int h);

inline constexpr int kIdPlotter = 1022;
inline constexpr int kIdGruppoPosizioniTornio = 5059;
// The plotter's window and the listing's rectangle, in page-client pixels.
inline const mfc::CRect kRettangoloPlotter = RettangoloPixel(7, 7, 594, 207);
inline constexpr mfc::CRect kRettangoloListatoTornio{11, 10, 902, 345};

// The pixel height of a control's font; 0 keeps the page's.
int AltezzaFontTornio(int id);

// Creates every control of the table on the page; each is a direct child with its id.
void CreaFormTornio(QWidget* pagina, const FontProcesso& font);
