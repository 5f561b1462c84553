#pragma once
// "Proprietà Blob": the blob and region settings of the image window over the histogram of
// the region, and the picture of the shown camera saved as a bitmap file. OK stores every
// setting in the window and in [ParametriBlob] of vision.ini; "Annulla" changes nothing.
#include <array>
#include <string>

#include "pages/BLOB/dialogo_visione.h"
#include "pages/BLOB/finestra_immagine.h"
#include "platform/mfc/backed_window.h"

namespace visione {

class CDlgProprietaBlob : public DialogoVisione {
 public:
  static constexpr int kTemplate = 140;
  static constexpr int kFiltri[4] = {1104, 1105, 1106, 1107};
  static constexpr int kValoreFiltro = 1085, kBlobPieno = 1109, kCerchio = 1108, kEllisse = 1126,
                       kAngolo = 1113, kResetRett = 1124, kResetPunto = 1125, kBordoROI = 1111,
                       kBordoInternoROI = 1112;
  static constexpr int kBianco = 1115, kNero = 1116, kInterno = 1117, kEsterno = 1118;
  static constexpr int kSogliaInferiore = 1119, kSogliaSuperiore = 1120, kAreaMinima = 1121,
                       kManuale = 1114, kSelfBack = 1122, kGap = 13012, kPerc = 13013,
                       kUltraCorr = 13011, kSigma = 1087, kROIcircolare = 8063,
                       kRaggioInterno = 1086, kIstogramma = 1123, kSalvaImmagine = 3;
  // SogliaAutomatica 0 ... 9, top to bottom.
  static constexpr int kAutoRisoluzione[10] = {13006, 13009, 13005, 13004, 13001,
                                               13000, 13003, 13002, 13008, 13007};
  // TipoSoglia -1 ... 10.
  static constexpr int kTipoSoglia[12] = {8047, 8048, 8049, 8050, 8051, 8052,
                                          8053, 8054, 8055, 8056, 8057, 8058};
  // TipoEdge -1 ... 2.
  static constexpr int kTipoEdge[4] = {8059, 8060, 8061, 8062};

  CDlgProprietaBlob(CFinestraImmagine& finestra, std::string fileVisione,
                    QWidget* parent = nullptr);

  void OnOK() override;
  void OnSalvaImmagine();
  // The histogram and its seven levels read at the opening.
  const std::array<int, 256>& Istogramma() const { return istogramma_; }
  const ParametriBlob& Copia() const { return copia_; }

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  void Casella(int id, const char* testo, short ParametriBlob::*campo, int x, int y, int w);
  void Polarita(int id, const char* testo, int x, int y);
  void Disegna(mfc::DeviceContext& dc);
  // An edit's text written as read under its key; the number it converts to.
  std::string Scrivi(int id, const char* chiave);
  void Scrivi(const char* chiave, int valore);

  CFinestraImmagine& finestra_;
  std::string fileVisione_;
  ParametriBlob copia_;
  GruppoRadio filtri_, polarita_, autoRisoluzione_, tipoSoglia_, tipoEdge_;
  std::vector<std::pair<int, short ParametriBlob::*>> caselle_;
  std::array<int, 256> istogramma_{};
  // Mean, upper mode, upper mean, maximum, lower mode, lower mean, minimum.
  std::array<int, 7> livelli_{};
  mfc::BackedWindow* vistaIstogramma_ = nullptr;
};

}  // namespace visione
