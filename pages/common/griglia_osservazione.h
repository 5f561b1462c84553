#pragma once
// The watch pages' grids (digital points, axes and spindles, analog points): one header row,
// one fixed column of numbers, read-only, a text background of their own, each point a row.
#include <QRect>
#include <functional>
#include <string>
#include <vector>

#include "hmibase/tavix.h"
#include "platform/mfc/grid.h"

namespace osservazione {

// A grid of the family at rect (left, top, right, bottom in page pixels) of the page, with id.
mfc::GridCtrl* CreaGriglia(QWidget* pagina, int id, const QRect& rettangolo, COLORREF sfondo);
// The same on a grid the page made (a grid class of its own), a child of the page.
void PreparaGriglia(mfc::GridCtrl* griglia, int id, const QRect& rettangolo, COLORREF sfondo);

// Header and number cells centred, names and descriptions left.
void ScriviCentrata(mfc::GridCtrl& griglia, int riga, int colonna, const CString& testo);
void ScriviASinistra(mfc::GridCtrl& griglia, int riga, int colonna, const CString& testo);

// The number of a row, its column 0 read as atoi does (0 for an empty row).
int NumeroRiga(const mfc::GridCtrl& griglia, int riga);
// Writes a value into the cell in its format (DT_RIGHT, DT_CENTER) when the cell shows another
// text, and redraws the cell; true when it wrote.
bool AggiornaCella(mfc::GridCtrl& griglia, int riga, int colonna, const CString& testo,
                   unsigned formato);

// A list of number-then-name pairs into rows from r: the number centred in column 0, the name
// left in column 1, its description left in column 2; the next row.
int RiempiCoppie(mfc::GridCtrl& griglia, const std::vector<std::string>& testi, int r,
                 const std::function<std::string(const std::string& nome)>& descrizione);

// Rows from 1 while column 0 is not empty.
int RigheRiempite(const mfc::GridCtrl& griglia);

}  // namespace osservazione
