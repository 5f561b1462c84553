#pragma once
// Dialog 27007 "Definizione grafici": the traces shown, the axis (one of the server's), the
// capture time, the time and frequency windows, the trigger and the chart's domain, on a copy
// of the page's settings that OK hands back.
#include "pages/Diagram/pagina_diagramma.h"
#include "platform/mfc/dialog.h"

class QCheckBox;
class QComboBox;

class CDefinizioneGrafici : public mfc::Dialog {
 public:
  static constexpr int kIdCombo = 5006, kIdCampionatura = 5009, kIdTempoDa = 5010, kIdTempoA = 5011,
                       kIdFrequenzaDa = 5028, kIdFrequenzaA = 5029, kIdMediaAR = 5030;

  explicit CDefinizioneGrafici(QWidget* parent);

  CPaginaDiagramma* m_pPagina = nullptr;
  ImpostazioniDiagramma m_copia;

  void OnOK() override;
  // The handlers, as the controls call them.
  void ClickCheck(int id);
  void ClickRadio(int id);
  void CambioEdit(int id);
  void CambioCombo();

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  void Radio(int id, bool scelto);
  QCheckBox* AddCheck(int id, const char* testo, int x, int y, int w, int h);
};
