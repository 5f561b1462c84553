#pragma once
// "Proprietà FFT" and its "Point Spread Function": the FFT view's settings of the image
// window. OK stores each number in the window as its number and as its normalised text
// ("%g"; "%d" for the two sizes) and writes them into [ParametriFFT] of vision.ini; "Annulla"
// changes nothing.
#include <array>
#include <string>

#include "pages/BLOB/dialogo_visione.h"
#include "pages/BLOB/finestra_immagine.h"

namespace mfc {
class GridCtrl;
}

namespace visione {

class CDlgProprietaFFT : public DialogoVisione {
 public:
  static constexpr int kTemplate = 8000;
  static constexpr int kPassaBasso = 8035, kPassaAlto = 8037, kPassaBanda = 8038,
                       kEliminaBanda = 8036, kZona1 = 8007, kZona12 = 8008, kZona2 = 8009,
                       kDefinisciPsf = 8040, kPrendiFiltro = 8045, kSalvaMappa = 8044;
  // The edit of each number, in the order of ParametriFFT::Valore.
  static constexpr int kEdit[13] = {8014, 8023, 8027, 8005, 8006, 8016, 8018,
                                    8020, 8022, 8015, 8017, 8019, 8021};
  // The button of each switch, in the order of ParametriFFT::Interruttore.
  static constexpr int kInterruttore[18] = {8029, 8030, 8031, 8032, 8043, 8007, 8008, 8009, 8035,
                                            8037, 8038, 8036, 8028, 8039, 8041, 8042, 8012, 8013};

  CDlgProprietaFFT(CFinestraImmagine& finestra, std::string fileVisione, QWidget* parent = nullptr);

  void OnOK() override;
  void OnDefinisciPsf();
  void OnSalvaMappa();

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  // A filter radio checked: its zones set.
  void OnFiltro(int id);

  CFinestraImmagine& finestra_;
  std::string fileVisione_;
  GruppoRadio filtro_, matrice_, immagine_, display_;
};

class CDlgPointSpreadFunction : public DialogoVisione {
 public:
  static constexpr int kTemplate = 8001;
  static constexpr int kRighe = 8041, kColonne = 8042, kGriglia = 8000;

  CDlgPointSpreadFunction(CFinestraImmagine& finestra, std::string fileVisione,
                          QWidget* parent = nullptr);

  void OnOK() override;
  void RiempiGriglia();
  mfc::GridCtrl* Griglia() const { return griglia_; }

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  CFinestraImmagine& finestra_;
  std::string fileVisione_;
  mfc::GridCtrl* griglia_ = nullptr;
};

}  // namespace visione
