#pragma once
// "Parametri Pattern Matching": the vision library's template (shown, loaded, saved, or
// learnt from the picture after the dialog), the page's search angles and minimum score
// (vision.ini [ParametriPM]) and the 47 parameters of the library's matcher.
#include <QWidget>
#include <cstdint>

#include "pages/BLOB/dialogo_visione.h"
#include "platform/mfc/mem_dc.h"

class CPaginaVisione;
class QTreeWidget;

namespace visione {

// The template view: the template drawn, centred, into a memory picture of the view's size
// that its paint copies to the screen.
class CVistaModello : public QWidget {
 public:
  explicit CVistaModello(QWidget* parent) : QWidget(parent) {}
  // An 8-bit grey template, rows bottom-up as the library keeps them.
  void MostraModello(const uint8_t* pixel, int larghezza, int altezza);
  bool flagImmagine = false;
  const QImage& Memoria() const { return memoria_.Image(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  mfc::MemDC memoria_;
};

class CDlgParametriPM : public DialogoVisione {
 public:
  static constexpr int kTemplate = 6432;
  static constexpr int kVista = 8064, kMinScore = 8074, kAngoloIniziale = 8072,
                       kAngoloFinale = 8073, kValore = 8070, kParametro = 8069, kLista = 1006,
                       kApprendi = 8067, kCarica = 8065, kSalva = 8066, kDefault = 8071,
                       kImposta = 8068;
  static constexpr int kParametri = 47;

  explicit CDlgParametriPM(CPaginaVisione& pagina, QWidget* parent = nullptr);

  void OnOK() override;
  void OnPaint();
  void OnApprendiImmagine();
  void OnCaricaImmagine();
  void OnSalvaImmagine();
  void OnCaricaParametriDefault();
  void OnImpostaValore();
  void OnDblclkLista();
  void RiempiLista();
  QTreeWidget* Lista() const { return lista_; }
  CVistaModello* VistaModello() const { return vistaModello_; }

  bool flagModelloMostrato = false;
  bool flagApprendi = false;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void MostraModello();

  CPaginaVisione& pagina_;
  CVistaModello* vistaModello_ = nullptr;
  QTreeWidget* lista_ = nullptr;
};

}  // namespace visione
