#pragma once
// The vision page's image window: every view is composed in an off-screen bitmap (cleared,
// the active camera's slot prepared, one processing chain run on the region of interest,
// the slot drawn, overlays, frame, centre cross) and copied to the screen in one blit.
#include <QCursor>
#include <array>
#include <memory>

#include "pages/BLOB/impostazioni_visione.h"
#include "pages/BLOB/libreria_visione.h"
#include "pages/BLOB/servizi_visione.h"
#include "platform/mfc/backed_window.h"
#include "platform/mfc/device_context.h"
#include "platform/mfc/mem_dc.h"
#include "vision/canvas/device_canvas.h"

class CPagina;

namespace visione {

// A region in the library's centred coordinates: corner (or centre), sizes.
struct Regione {
  int x = 0, y = 0, s1 = 0, s2 = 0;
  bool operator==(const Regione&) const = default;
};

// The colour of blob i in the blob view.
pixora::ColourRef ColoreBlob(int i);

class CFinestraImmagine : public mfc::BackedWindow, public VistaVisione {
 public:
  static constexpr int kIdControllo = 1103;
  static constexpr double kEstensioneCroceX = 22300.0, kEstensioneCroceY = 11500.0;

  CFinestraImmagine(const LibreriaVisione& lib, StatoVisione& stato, QWidget* parent);
  ~CFinestraImmagine() override;

  // Opens the grabber and four slots and binds the display window (once, sized).
  void Inizializza(CPagina* pagina, const ParametriFFT& fft);
  // What WM_DESTROY releases: the grabber once and each slot the window opened.
  void Rilascia();

  // The views.
  void MostraLive(int palette) override;
  void MostraForme();
  void MostraBlob();
  void MostraFFT();
  void MostraPatternMatching();
  // The service commands' drawing (no frame, no blit, except DisegnaCornice).
  void AcquisisciImmagine(int palette) override;
  void IntegraRegione(int x, int y, int s1, int s2, int palette, int n) override;
  void MediaImmagini(int palette, int n) override;
  void DisegnaCornice() override;
  void CaricaIstogramma(int* istogramma, int* media, int* modaSuperiore, int* mediaSuperiore,
                        int* massimo, int* modaInferiore, int* mediaInferiore, int* minimo);

  pixora::Canvas* Canvas() override { return canvas_.get(); }
  const pixora::WindowRef* Finestra() override { return &finestra_; }

  // The region every view passes to the library.
  Regione RegioneInteresse(bool applicaCerchio = true) const;

  const QImage& Bitmap() const { return memoria_.Image(); }
  QImage& Bitmap() { return memoria_.Image(); }
  const std::array<int, 6>& FinestraAcquisizione() const { return acquisizione_; }
  int SpostamentoX() const { return spostamentoX_; }
  int SpostamentoY() const { return spostamentoY_; }
  // The drag of the picture by (dx, dy) of the frame, each axis on its own: the shown part's
  // origin stays strictly between 0 and the picture's size less the window's.
  void Trascina(int dx, int dy);
  const QCursor& CursoreNormale() const { return cursoreNormale_; }
  const QCursor& CursoreTrascina() const { return cursoreTrascina_; }
  const LibreriaVisione& Libreria() const { return lib_; }
  StatoVisione& Stato() { return stato_; }

  // The picture drag and the marker cross of the mouse; every blit of the picture takes the
  // cross off the screen.
  short flagTrascina = 0;
  QPoint puntoTrascina;
  short flagMarcatore = 0, marcatoreVisibile = 0;
  QPoint puntoMarcatore;

  // Settings the page copies in (vision.ini) and the dialogs edit.
  ParametriBlob blob;
  ParametriPM pm;
  ParametriFFT fft;

 private:
  void Pulisci();
  // Clears the bitmap, reloads the test picture of a camera without grabber, grabs; false
  // while the window is not open.
  bool Prepara(bool immagineTest, bool acquisisci);
  void Metti(int palette);  // the active slot into the bitmap
  void Acquisisci();
  void AcquisisciContinuo();
  void Cornice();
  void Croce();
  void Blit();
  int Slot() const { return stato_.TelecameraAttiva; }
  uint8_t* Buffer() const { return stato_.BufferImmagine[static_cast<size_t>(Slot() & 3)]; }
  int TipoManuale() const;
  int PolaritaAutomatica() const;

  const LibreriaVisione& lib_;
  StatoVisione& stato_;
  CPagina* pagina_ = nullptr;
  mfc::MemDC memoria_;
  std::unique_ptr<mfc::DeviceContext> dc_;
  std::unique_ptr<pixora::DeviceCanvas> canvas_;
  pixora::WindowRef finestra_;
  std::array<int, 6> acquisizione_{};
  int spostamentoX_ = 0, spostamentoY_ = 0;
  QCursor cursoreNormale_, cursoreTrascina_;
  bool aperta_ = false;
  bool grabberAperto_ = false;
  std::array<bool, 4> slotAperti_{};
};

}  // namespace visione
