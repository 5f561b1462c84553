#pragma once
// The PLC signal trace page Ladrex: up to three signals of the PLC image (digital and analog
// points, globals) handed to the server's buffered-event recorders 1-3, their samples taken
// every 120 ms, resampled onto the time scale and drawn on the strip chart. Key 1 starts and
// stops the server's sampling, keys 2-9 pause and resume the chart or one signal; sliders set
// the time scale, the value scale and each signal's offset. Settings in [GraficoPLC] of
// calvorin.ini.
#include <array>
#include <string>

#include "pages/Ladrex/buffer_segnale.h"
#include "pages/Ladrex/grafico_traccia.h"
#include "pages/common/pagina_osservazione.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSlider;

class CPaginaTracciaPLC : public CPaginaOsservazione {
 public:
  static constexpr int kSegnali = 3, kPeriodoTracciaMs = 120;
  static constexpr int kIdGrafico = 1072, kIdScalaTempi = 2016, kIdScalaValori = 2017;
  // The value a signal shows before its first sample.
  static constexpr double kNessunValore = -6916.9669789;

  CPaginaTracciaPLC(CDatiGlobali* datiGlobali, const char* modulo);

  CGraficoTraccia* Grafico() const { return m_grafico; }
  const CBufferSegnale& Buffer(int n) const { return m_buffer[static_cast<size_t>(n - 1)]; }
  bool Registrazione() const { return m_bRegistrazione; }

  struct Segnale {
    bool abilitato = false;
    bool inCorso = true;
    std::string tipo;
    std::string indice;
    int numero = 0;
    double ultimoValore = kNessunValore;
    // The form's controls of the signal.
    QComboBox* tipi = nullptr;
    QLineEdit* campoIndice = nullptr;
    QCheckBox* abilita = nullptr;
    QLabel* etichetta = nullptr;
    QLabel* valore = nullptr;
    QSlider* offset = nullptr;
  };
  const Segnale& DatiSegnale(int n) const { return m_segnali[static_cast<size_t>(n - 1)]; }

 protected:
  std::vector<int> StringheTasti() const override;
  void OnInitialUpdate() override;
  void OnTasto(int tasto) override;
  void Aggiorna() override;

 private:
  void CreaForm();
  std::string Leggi(const char* chiave, const char* predefinito);
  void Scrivi(const std::string& chiave, const std::string& valore);
  void ImpostaSegnale(int n);
  void Slider(int id, int posizione);
  void Leggi(int n);
  void Alterna(int tasto, int partner, bool* flag, bool valore);

  std::string m_fileImpostazioni;
  std::array<Segnale, kSegnali> m_segnali;
  std::array<CBufferSegnale, kSegnali> m_buffer;
  bool m_bGraficoInCorso = true;
  bool m_bRegistrazione = false;
  bool m_bPronta = false;  // the form filled: its signals may reach the server
  int m_scalaTempi = 50, m_scalaValori = 50;
  CGraficoTraccia* m_grafico = nullptr;
  QSlider* m_sliderTempi = nullptr;
  QSlider* m_sliderValori = nullptr;
};
