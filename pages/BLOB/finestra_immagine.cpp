/*
 * Composes each view of the vision page in an off-screen bitmap and copies it to the screen.
 * Inizializza has to run first: it builds the bitmap, opens the grabber and the four slots, and
 * sets aperta_, without which the views return at once. A view then clears the bitmap, fills the
 * active slot, runs library calls on the area given by RegioneInteresse, draws the slot with Metti
 * and ends in DisegnaCornice, which holds the only blit. The slot buffers and picture size live in
 * the shared StatoVisione, while the drag offsets and the acquisition window are kept here and
 * have to move together.
 */
#include "pages/BLOB/finestra_immagine.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "hmibase/pagina.h"

namespace visione {

namespace {

constexpr COLORREF kBianco = RGB(255, 255, 255);
constexpr COLORREF kPennaCroce = RGB(0, 255, 0);
constexpr COLORREF kPennaCornice = RGB(128, 0, 0);
constexpr int kLarghezzaCornice = 3;

// Halves away from zero, as the offsets enter pixel arithmetic.
int Arrotonda(double v) {
  // NaN and infinity have no int value, so such an offset counts as no offset.
  if (!std::isfinite(v)) return 0;
  return Intero(v < 0 ? v - 0.5 : v + 0.5);
}

}  // namespace

// Blobs are numbered from 1, so the first takes entry 1 and the tenth wraps to entry 0. The second
// modulo keeps negative numbers inside the table: -3 % 10 is -3, plus 10 is 7.
pixora::ColourRef ColoreBlob(int i) {
  static constexpr pixora::ColourRef kColori[10] = {
      RGB(128, 0, 0), RGB(0, 128, 0),   RGB(0, 0, 128),   RGB(64, 64, 0),   RGB(0, 255, 0),
      RGB(0, 64, 64), RGB(128, 128, 0), RGB(255, 255, 0), RGB(0, 128, 128), RGB(0, 255, 255)};
  return kColori[((i % 10) + 10) % 10];
}

// Both references are kept, not copied, and the destructor still uses them through Rilascia, so
// the library and the state must outlive the window.
CFinestraImmagine::CFinestraImmagine(const LibreriaVisione& lib, StatoVisione& stato,
                                     QWidget* parent)
    : mfc::BackedWindow(parent), lib_(lib), stato_(stato) {
  // The paint copies the backing image only: every view has blitted into it already.
  SetPaintHandler([](mfc::DeviceContext&, const mfc::CRect&) {});
}

// Rilascia returns early when it has already run, so an explicit call before destruction does no
// harm.
CFinestraImmagine::~CFinestraImmagine() { Rilascia(); }

// Overwrites the region rectangle, the automatic threshold, its corrector and the gap in blob, so
// values meant for those fields have to be set after this call. The other blob fields keep what
// they hold.
void CFinestraImmagine::Inizializza(CPagina* pagina, const ParametriFFT& impostazioniFFT) {
  pagina_ = pagina;
  fft = impostazioniFFT;
  blob.FlagRettangolo = 0;
  blob.Xiniziale = blob.Yiniziale = blob.Xfinale = blob.Yfinale = 0;
  blob.SogliaAutomatica = 0;
  blob.Gap = 0;
  blob.SogliaCorrettoreAutomatica = 0.9;

  const int cw = width(), ch = height();
  finestra_ = pixora::WindowRef{cw, ch};
  // The bitmap is at least one pixel each way even if the widget has no size yet. The device
  // context draws on this bitmap and the canvas on the context, hence the order of the three.
  memoria_.Create(std::max(1, cw), std::max(1, ch));
  dc_ = std::make_unique<mfc::DeviceContext>(memoria_);
  canvas_ = std::make_unique<pixora::DeviceCanvas>(*dc_);
  dc_->FillRect({0, 0, cw, ch}, kBianco);
  dc_->SelectPen(kPennaCroce);
  dc_->SetBkTransparent(false);
  dc_->SetBkColor(RGB(0, 0, 0));
  dc_->SetTextColor(RGB(0, 255, 0));
  // The offsets hold where the picture's centre falls in the window. Cornice and Croce start from
  // them and Trascina moves them.
  spostamentoX_ = cw / 2;
  spostamentoY_ = ch / 2;
  if (pagina_) {
    cursoreNormale_ = pagina_->CaricaCursore(22901);
    cursoreTrascina_ = pagina_->CaricaCursore(204);
    setCursor(cursoreNormale_);
  }

  // A grabber that does not open leaves the page on its test pictures at the grabber's size.
  stato_.LarghezzaImmagine = 768;
  stato_.AltezzaImmagine = 575;
  // A return of 0 means failure. With the camera count at 0 each slot is below the Slot() + 1 test
  // in Prepara, so the views load test pictures. The size must be settled here, as the slots below
  // are opened with it.
  if (lib_.OpenFrameGrabber(stato_.NumeroTelecamere, stato_.SchedaDoppia, stato_.Progressiva,
                            &stato_.LarghezzaImmagine, &stato_.AltezzaImmagine) == 0) {
    stato_.NumeroTelecamere = 0;
  } else {
    grabberAperto_ = true;
  }
  // As used below, entries 0 and 1 are the width and height of the shown part, and 2 and 5 its
  // left and top in the picture. Entries 4 and 3 shift along with 2 and 5 when the picture is
  // dragged.
  lib_.GetGlobals(&finestra_, 0, &acquisizione_[0], &acquisizione_[1], &acquisizione_[2],
                  &acquisizione_[3], &acquisizione_[4], &acquisizione_[5]);
  for (int slot = 0; slot < 4; ++slot) {
    // Success is remembered per slot so that Rilascia closes exactly the slots opened here.
    slotAperti_[static_cast<size_t>(slot)] =
        lib_.OpenCPixora(stato_.LarghezzaImmagine, stato_.AltezzaImmagine,
                         &stato_.BufferImmagine[static_cast<size_t>(slot)], slot, nullptr) != 0;
  }
  lib_.SetWindowParameters(&finestra_, 0, 0, RGB(128, 0, 0), RGB(255, 0, 128), RGB(0, 128, 0),
                           stato_.SlotFinestra, RGB(255, 0, 0), RGB(255, 0, 0));
  if (stato_.NumeroTelecamere < 1) CaricaImmagineTest(lib_, stato_, stato_.TelecameraAttiva);
  // Set last: until this point the views refuse to draw and Rilascia has nothing to do.
  aperta_ = true;
}

void CFinestraImmagine::Rilascia() {
  if (!aperta_) return;
  // Cleared before anything is freed, so a second call returns at the top and nothing is closed
  // twice.
  aperta_ = false;
  if (grabberAperto_) lib_.CloseFrameGrabber();
  grabberAperto_ = false;
  // One close per open: the library frees its slots on the last one.
  for (int slot = 3; slot >= 0; --slot) {
    if (slotAperti_[static_cast<size_t>(slot)]) lib_.CloseCPixora(slot);
    slotAperti_[static_cast<size_t>(slot)] = false;
    // The state outlives the window, so its pointers must not go on pointing at freed slots.
    stato_.BufferImmagine[static_cast<size_t>(slot)] = nullptr;
  }
  // Reverse of the order of creation: the canvas refers to the context, and the context to the
  // bitmap.
  canvas_.reset();
  dc_.reset();
  memoria_.Destroy();
}

// Turns window pixels, y down, into coordinates with the origin at the picture's centre and y up.
// For a 768 x 575 picture with the shown part starting at (64, 47), the window's corner becomes 64
// - 384 = -320 and 287 - 47 = 240. A rectangle starting at Xiniziale 100 gets x = 100 + 64 - 384 =
// -220.
Regione CFinestraImmagine::RegioneInteresse(bool applicaCerchio) const {
  const int W = stato_.LarghezzaImmagine, H = stato_.AltezzaImmagine;
  const int cw = acquisizione_[0], ch = acquisizione_[1];
  const int x0 = acquisizione_[2], y0 = acquisizione_[5];
  Regione r;
  if (!blob.FlagRettangolo) {
    r = {x0 - W / 2, H / 2 - y0, cw, ch};
  } else {
    r = {blob.Xiniziale + x0 - W / 2, H / 2 - blob.Yiniziale - y0, blob.Xfinale - blob.Xiniziale,
         blob.Yfinale - blob.Yiniziale};
  }
  if (applicaCerchio && blob.ROIcircolare) {
    // For a circle the fields change meaning: centre, outer radius, and the inner radius negated.
    // A 200 x 100 box with inner radius 20 moves by (+100, -50) and ends with s1 = 50, s2 = -20.
    // The centre has to be worked out first, since the next two lines overwrite the sizes it
    // needs.
    r.x += r.s1 / 2;
    r.y -= r.s2 / 2;
    r.s1 = std::min(r.s1, r.s2) / 2;
    r.s2 = -blob.ValoreRaggioInterno;
  }
  return r;
}

// Wipes the whole bitmap, so that areas the picture does not cover show nothing of the previous
// view.
void CFinestraImmagine::Pulisci() {
  if (dc_) dc_->FillRect({0, 0, memoria_.Image().width(), memoria_.Image().height()}, kBianco);
}

bool CFinestraImmagine::Prepara(bool immagineTest, bool acquisisci) {
  if (!aperta_) return false;
  Pulisci();
  // Slots count from 0 and cameras from 1: with two cameras, slot 2 has none because 2 < 3, and it
  // gets the test picture.
  if (immagineTest && stato_.NumeroTelecamere < Slot() + 1)
    CaricaImmagineTest(lib_, stato_, Slot());
  if (acquisisci) Acquisisci();
  return true;
}

void CFinestraImmagine::Metti(int palette) {
  lib_.PutImageOnWindow(Canvas(), palette, stato_.SlotFinestra, Slot());
}

// The library's camera number starts at 1, the slot at 0, hence the + 1 here and in
// AcquisisciContinuo.
void CFinestraImmagine::Acquisisci() { lib_.GetImage(Buffer(), static_cast<int16_t>(Slot() + 1)); }

void CFinestraImmagine::AcquisisciContinuo() {
  lib_.GetContinuosImage(Buffer(), static_cast<int16_t>(Slot() + 1));
}

void CFinestraImmagine::Cornice() {
  if (!dc_) return;
  // The context is shared by all drawing, so the previous pen is kept and put back at the end.
  const mfc::LogPen prima =
      dc_->SelectPen(mfc::LogPen{mfc::PS_SOLID, kLarghezzaCornice, kPennaCornice});
  // The inset keeps the three pixel line within the picture. With the centre at 320 and a width of
  // 768, the picture spans -64 to 703 and the line runs from -62 to 702, one pixel spreading to
  // either side. A wider pen needs a larger inset.
  const int x = spostamentoX_ - stato_.LarghezzaImmagine / 2 + 2;
  const int y = spostamentoY_ - stato_.AltezzaImmagine / 2 + 1;
  const int x2 = x + stato_.LarghezzaImmagine - 4, y2 = y + stato_.AltezzaImmagine - 4;
  dc_->MoveTo(x, y);
  dc_->LineTo(x2, y);
  dc_->LineTo(x2, y2);
  dc_->LineTo(x, y2);
  dc_->LineTo(x, y);
  dc_->SelectPen(prima);
}

// The centre cross in the anisotropic mapping: logical (22300, 11500) spans the client size,
// y up, the origin at the image centre moved by the slot's offsets.
void CFinestraImmagine::Croce() {
  if (!dc_) return;
  const int cw = finestra_.clientWidth, ch = finestra_.clientHeight;
  double ox = 0, oy = 0;
  lib_.GetOffsetCenterImage(&ox, &oy, Slot());
  // The library's vertical offset points up while device rows grow downwards, so it is subtracted.
  const int origineX = spostamentoX_ + Arrotonda(ox), origineY = spostamentoY_ - Arrotonda(oy);
  const auto dispositivo = [&](double lx, double ly) {
    // A full logical extent maps to a full client size, so each arm is as long as the window: with
    // a width of 640 the line runs 640 pixels both ways from the origin. It therefore still
    // crosses the whole window after a drag has moved the centre.
    return QPoint(origineX + static_cast<int>(std::lround(lx * cw / kEstensioneCroceX)),
                  origineY + static_cast<int>(std::lround(ly * -ch / kEstensioneCroceY)));
  };
  const mfc::LogPen prima = dc_->SelectPen(mfc::LogPen{mfc::PS_SOLID, 1, kPennaCroce});
  for (const auto& [a, b] :
       {std::pair{dispositivo(-kEstensioneCroceX, 0), dispositivo(kEstensioneCroceX, 0)},
        std::pair{dispositivo(0, -kEstensioneCroceY), dispositivo(0, kEstensioneCroceY)}}) {
    dc_->MoveTo(a.x(), a.y());
    dc_->LineTo(b.x(), b.y());
  }
  dc_->SelectPen(prima);
}

void CFinestraImmagine::Blit() {
  std::unique_ptr<mfc::DeviceContext> schermo = GetDC();
  if (!schermo || memoria_.Image().isNull()) return;
  const QImage& immagine = memoria_.Image();
  schermo->BitBlt(0, 0, immagine.width(), immagine.height(), immagine, 0, 0, mfc::SRCCOPY);
  ReleaseDC({0, 0, immagine.width(), immagine.height()});
  // Reset only once a copy has been made; the early return above leaves the screen, and so the
  // flag, as they were.
  marcatoreVisibile = 0;
}

// Changes only the stored offsets and the library's window; the picture moves on screen when a
// view is next drawn. A step that would leave the range is dropped whole, not shortened: with a
// left edge of 64, dx = 10 gives 54, but dx = 64 gives 0 and is refused. An axis on which the
// picture is no larger than the window never moves.
void CFinestraImmagine::Trascina(int dx, int dy) {
  const int altezzaFinestra = acquisizione_[1], larghezzaFinestra = acquisizione_[0];
  const int y0 = acquisizione_[5] - dy;
  if (y0 > 0 && y0 < stato_.AltezzaImmagine - altezzaFinestra) {
    spostamentoY_ += dy;
    acquisizione_[5] -= dy;
    acquisizione_[3] -= dy;
    // Dragging the picture down moves the shown part up within it, hence the opposite sign. The
    // offset, both entries and the library must change together, or the overlays and the region
    // part from the picture.
    lib_.ChangeWindowParameters(0, -dy, stato_.SlotFinestra);
  }
  const int x0 = acquisizione_[2] - dx;
  if (x0 > 0 && x0 < stato_.LarghezzaImmagine - larghezzaFinestra) {
    spostamentoX_ += dx;
    acquisizione_[2] -= dx;
    acquisizione_[4] -= dx;
    lib_.ChangeWindowParameters(-dx, 0, stato_.SlotFinestra);
  }
}

void CFinestraImmagine::DisegnaCornice() {
  Cornice();
  Croce();
  // Comes last, as nothing drawn in the bitmap is visible until it is copied.
  Blit();
}

void CFinestraImmagine::MostraLive(int palette) {
  if (!Prepara(true, true)) return;
  const Regione r = RegioneInteresse();
  // A type of -1 skips the step. Both steps take the slot and come before Metti, which draws that
  // slot; edge detection follows the threshold when both are chosen.
  if (blob.TipoSoglia != -1)
    lib_.SetThreshold(r.x, r.y, r.s1, r.s2, blob.TipoSoglia, blob.ValorePerc, Slot());
  if (blob.TipoEdge != -1)
    lib_.EdgeDetection(r.x, r.y, r.s1, r.s2, blob.TipoEdge, blob.ValoreSigma, 0, -1, Slot());
  Metti(palette);
  DisegnaCornice();
}

int CFinestraImmagine::TipoManuale() const {
  // With none of the four chosen the view counts as "Bianco".
  int tipo = 1;
  // Later tests win when several flags are set: Bianco and Interno together give 3.
  if (blob.Bianco) tipo = 1;
  if (blob.Nero) tipo = 2;
  if (blob.Interno) tipo = 3;
  if (blob.Esterno) tipo = 4;
  return tipo;
}

// Reduces the four choices to two values, with the same precedence as TipoManuale: Nero and
// Interno together give 1.
int CFinestraImmagine::PolaritaAutomatica() const {
  int p = 1;
  if (blob.Bianco) p = 1;
  if (blob.Nero) p = 0;
  if (blob.Interno) p = 1;
  if (blob.Esterno) p = 0;
  return p;
}

void CFinestraImmagine::MostraForme() {
  if (!Prepara(true, true)) return;
  Metti(0);
  const Regione r = RegioneInteresse();
  const int correttore = Intero(blob.SogliaCorrettoreAutomatica);
  int k = 0;
  // The first matching mode wins, so Manuale prevails over Automatico, and with neither set the
  // last branch uses SogliaAutomatica. The meaning of the arguments after the mode number depends
  // on that number, so each branch has its own list.
  if (blob.Manuale) {
    k = lib_.GetAllIntersectedShapes(r.x, r.y, r.s1, r.s2, TipoManuale(), blob.SogliaMinima,
                                     blob.SogliaMassima, blob.TipoFiltro, blob.ValoreFiltro, 0,
                                     Slot());
  } else if (blob.Automatico && blob.TipoSoglia != -1) {
    k = lib_.GetAllIntersectedShapes(r.x, r.y, r.s1, r.s2, 77, blob.Interno, blob.TipoSoglia,
                                     blob.TipoFiltro, blob.ValoreFiltro, blob.ValorePerc, Slot());
  } else if (blob.Automatico) {
    k = lib_.GetAllIntersectedShapes(r.x, r.y, r.s1, r.s2, 0, blob.Interno, 0, blob.TipoFiltro,
                                     blob.ValoreFiltro, 0, Slot());
  } else {
    k = lib_.GetAllIntersectedShapes(r.x, r.y, r.s1, r.s2, 99, blob.SogliaAutomatica, correttore,
                                     blob.TipoFiltro, blob.ValoreFiltro, 0, Slot());
  }
  // The region border follows BordoROI, as in the blob view.
  if (k == 0) {
    lib_.DrawIntersectedShape(0, 0, 0, 0, Canvas(), stato_.SlotFinestra, 0, blob.BordoROI, 0);
  }
  // Shapes are numbered from 1; index 0 is used above for the call made when none was found.
  for (int i = 1; i <= k; ++i) {
    lib_.DrawIntersectedShape(i, 1, RGB(0, 255, 255), blob.Angoli, Canvas(), stato_.SlotFinestra, 0,
                              blob.BordoROI, 0);
  }
  DisegnaCornice();
}

void CFinestraImmagine::MostraBlob() {
  if (!Prepara(true, true)) return;
  Metti(0);
  const Regione r = RegioneInteresse();
  int k = 0;
  // Same choice of mode as in MostraForme, with the polarity taken from PolaritaAutomatica in both
  // automatic branches.
  if (blob.Manuale) {
    k = lib_.GetAllBlobs(r.x, r.y, r.s1, r.s2, TipoManuale(), blob.SogliaMinima, blob.SogliaMassima,
                         blob.BlobPieno, blob.AreaMinima, blob.TipoFiltro, blob.ValoreFiltro, 0, 0,
                         Slot());
  } else if (blob.Automatico && blob.TipoSoglia != -1) {
    k = lib_.GetAllBlobs(r.x, r.y, r.s1, r.s2, 77, PolaritaAutomatica(), blob.TipoSoglia,
                         blob.BlobPieno, blob.AreaMinima, blob.TipoFiltro, blob.ValoreFiltro, 0,
                         blob.ValorePerc, Slot());
  } else if (blob.Automatico) {
    k = lib_.GetAllBlobs(r.x, r.y, r.s1, r.s2, 0, PolaritaAutomatica(), 0, blob.BlobPieno,
                         blob.AreaMinima, blob.TipoFiltro, blob.ValoreFiltro, 0, 0, Slot());
  } else {
    k = lib_.GetAllBlobs(r.x, r.y, r.s1, r.s2, 99, blob.SogliaAutomatica,
                         Intero(blob.SogliaCorrettoreAutomatica), blob.BlobPieno, blob.AreaMinima,
                         blob.TipoFiltro, blob.ValoreFiltro, 0, 0, Slot());
  }
  if (k == 0) {
    lib_.DrawBlob(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, Canvas(), stato_.SlotFinestra, blob.BordoROI,
                  blob.BordoInternoROI, 0, 0);
  }
  for (int i = 1; i <= k; ++i) {
    lib_.DrawBlob(i, 1, ColoreBlob(i), 1, RGB(0, 0, 255), 1, blob.Angoli, blob.Cerchi, 0, 0,
                  Canvas(), stato_.SlotFinestra, blob.BordoROI, blob.BordoInternoROI, 0,
                  blob.Ellisse);
  }
  DisegnaCornice();
}

void CFinestraImmagine::MostraFFT() {
  if (!aperta_) return;
  using F = ParametriFFT;
  const auto attivo = [&](F::Interruttore i) { return fft.interruttori[i] != 0; };
  const auto valore = [&](F::Valore v) { return fft.valori[v]; };
  Pulisci();
  Acquisisci();
  const Regione r = RegioneInteresse();
  int maniglia = 0;
  // The handle filled in here is what the following steps work on, and closeFFT2 must receive it
  // on every path; a return added in between would leave it open.
  lib_.FFT2(r.x, r.y, r.s1, r.s2, &maniglia, Slot());
  // The three filters are independent switches applied in turn to the same transform, so their
  // effects add up when several are on.
  if (attivo(F::AttivaFrequenziale)) {
    lib_.HigthLowPassFilter_iFFT2(maniglia, valore(F::R1), valore(F::R2),
                                  fft.interruttori[F::CheckZeroR1], fft.interruttori[F::CheckR1r2],
                                  fft.interruttori[F::CheckR2]);
  }
  if (attivo(F::AttivaMoltiplicazione)) {
    lib_.Filter_iFFT2(maniglia, valore(F::RA), valore(F::IA), valore(F::RB), valore(F::IB),
                      valore(F::RC), valore(F::IC), valore(F::RD), valore(F::ID));
  }
  if (attivo(F::AttivaSoglia)) lib_.ClearBelowModulFFT2(maniglia, valore(F::VTP));
  // Either the modulus, scaled by Amp, or the inverse transform is taken, and this has to happen
  // while the handle is still open.
  if (attivo(F::RadioDisplayModulo)) {
    lib_.LoadMemoryFFT2(maniglia, valore(F::Amp));
  } else {
    lib_.iFFT2(maniglia);
  }
  lib_.closeFFT2(maniglia);
  Metti(0);
  DisegnaCornice();
}

void CFinestraImmagine::MostraPatternMatching() {
  // No grab here: the search runs on the picture the slot already holds, or on a reloaded test
  // picture.
  if (!Prepara(true, false)) return;
  Metti(0);
  const Regione r = RegioneInteresse();
  // Follows Metti because it is given the canvas; drawing the slot afterwards would cover its
  // marks.
  lib_.PMFind(r.x, r.y, r.s1, r.s2, pm.AngoloIniziale, pm.AngoloFinale, pm.MinScore, Canvas(),
              Slot());
  DisegnaCornice();
}

void CFinestraImmagine::AcquisisciImmagine(int palette) {
  if (!Prepara(true, true)) return;
  Metti(palette);
}

// The first pass is sent as 1, the middle ones as 2 and the last as 99, each after a fresh grab.
// With n = 5 that is one, three and one. The first and last passes are unconditional, so n = 1
// grabs two frames, just as n = 2 does.
void CFinestraImmagine::IntegraRegione(int x, int y, int s1, int s2, int palette, int n) {
  if (!aperta_) return;
  n = std::clamp(n, 1, kMaxFotogrammi);
  Pulisci();
  AcquisisciContinuo();
  lib_.IntegrationOfRegion(x, y, s1, s2, 1, Slot());
  for (int i = 0; i < n - 2; ++i) {
    AcquisisciContinuo();
    lib_.IntegrationOfRegion(x, y, s1, s2, 2, Slot());
  }
  AcquisisciContinuo();
  lib_.IntegrationOfRegion(x, y, s1, s2, 99, Slot());
  Metti(palette);
}

void CFinestraImmagine::MediaImmagini(int palette, int n) {
  if (!aperta_) return;
  n = std::clamp(n, 1, kMaxFotogrammi);
  Pulisci();
  AcquisisciContinuo();
  uint8_t* buffer = Buffer();
  if (buffer) {
    const size_t size = static_cast<size_t>(std::max(0, stato_.LarghezzaImmagine)) *
                        static_cast<size_t>(std::max(0, stato_.AltezzaImmagine));
    // Each grab overwrites the buffer, so the sums are kept apart, seeded with the first frame.
    // One byte per pixel without row padding is assumed. A 32-bit sum holds 255 * n up to n =
    // 16843009, which bounds kMaxFotogrammi.
    std::vector<uint32_t> somme(buffer, buffer + size);
    for (int i = 1; i < n; ++i) {
      AcquisisciContinuo();
      for (size_t p = 0; p < size; ++p) somme[p] += buffer[p];
    }
    // The mean goes back into the slot so that Metti draws it. The division drops the fraction:
    // 10, 11 and 11 give 32 / 3 = 10.
    for (size_t p = 0; p < size; ++p)
      buffer[p] = static_cast<uint8_t>(somme[p] / static_cast<uint32_t>(n));
  }
  Metti(palette);
}

void CFinestraImmagine::CaricaIstogramma(int* istogramma, int* media, int* modaSuperiore,
                                         int* mediaSuperiore, int* massimo, int* modaInferiore,
                                         int* mediaInferiore, int* minimo) {
  // Passes false to keep the plain rectangle even when ROIcircolare is set. Nothing is grabbed:
  // the figures describe the slot as it stands.
  const Regione r = RegioneInteresse(false);
  lib_.LoadIstogramRegion(r.x, r.y, r.s1, r.s2, media, modaSuperiore, mediaSuperiore, massimo,
                          modaInferiore, mediaInferiore, minimo, istogramma, Slot());
}

}  // namespace visione
