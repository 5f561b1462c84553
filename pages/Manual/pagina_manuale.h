#pragma once
// The manual jog page Manual: a hand panel for X, Y, Z and the spindle. Each axis panel shows
// one axis position in large digits and jogs it while its button is held (or moves it by an
// increment), moves it to a typed position, and sets its speed; the spindle panel starts and
// stops the chosen spindle. Keys 6-10: the motion limits, shut down, Reset, ServoON,
// Emergency. Settings in [DatiUtente] and [ConfiguraAssi] of calvorin.ini.
//
// A jog runs only while its button is held: the press sends one jog, and the release, the
// mouse grab lost, the button's focus lost, the page hidden or left (Disattiva), its window
// deactivated and its end each send the stop; the 100 ms tick stops any jog whose button is
// no longer down. Nothing moves while a program runs on the server.
#include <QFont>
#include <QPushButton>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "hmibase/pulsante_mantenuto.h"
#include "pages/common/pagina_osservazione.h"
#include "platform/mfc/mem_dc.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSlider;

// One entry of the axis table: the panel it belongs to (1 X, 2 Y, 3 Z, 4 spindle).
struct VoceAsse {
  std::string nome, nomeServer;
  short lista = 0;
  std::string piu, meno;
  char tipo = 'l';
};

class CPaginaManuale : public CPaginaOsservazione {
 public:
  static constexpr int kTimerAggiorna = 1, kPeriodoMs = 100;
  static constexpr int kMassimoVoci = 256;
  static constexpr size_t kMassimoTesto = 47;

  CPaginaManuale(CDatiGlobali* datiGlobali, const char* modulo);
  ~CPaginaManuale() override;

  void Disattiva() override;

  // X, Y, Z (0-2) and the spindle (3).
  struct Pannello {
    std::string nome, nomeServer;
    char tipo = 'l';
    int cursore = 50;
    double massimo = 120.0;
    double ultimo = 0.0;
    bool aggiorna = true;
    bool relativo = false;
    double zero = 0.0;
    bool incremento = false;
    bool jogPiu = false, jogMeno = false;
    QComboBox* elenco = nullptr;
    QLabel* display = nullptr;
    QSlider* slider = nullptr;
    QLabel* velocita = nullptr;
    QLabel* etichettaMassimo = nullptr;
    PulsanteMantenuto* piu = nullptr;
    PulsanteMantenuto* meno = nullptr;
    QPushButton* stop = nullptr;
    QPushButton* bottoneZero = nullptr;
    QPushButton* posizione = nullptr;
    QCheckBox* casellaRelativo = nullptr;
    QCheckBox* casellaIncremento = nullptr;
    QLineEdit* campoIncremento = nullptr;
    QLineEdit* campoPosizione = nullptr;
  };
  const Pannello& DatiPannello(int i) const { return m_pannelli[static_cast<size_t>(i)]; }
  Pannello& DatiPannello(int i) { return m_pannelli[static_cast<size_t>(i)]; }
  const std::vector<VoceAsse>& Voci() const { return m_voci; }
  int NumeroMandrini() const { return m_numeroMandrini; }
  const std::array<double, 6>& Limiti() const { return m_limiti; }
  // Sets the six limits (the limits dialog's OK): written and sent to the server.
  void ApplicaLimiti(const std::array<double, 6>& limiti);

 protected:
  std::vector<int> StringheTasti() const override;
  void OnInitialUpdate() override;
  void OnTasto(int tasto) override;
  void Aggiorna() override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string Leggi(const std::string& chiave, const char* predefinito);
  void Scrivi(const std::string& chiave, const std::string& valore);
  void CreaForm();
  void LeggiImpostazioni();
  void ConfiguraAssi();
  void ListeServer();
  bool AggiungiVoce(VoceAsse voce);
  void SelezionaAsse(int i);
  void SelezionaMandrino();
  void MostraMassimo(int i, double fattore);
  void MostraVelocita(int i);
  void PremiJog(int i, bool piu);
  void RilasciaJog(int i, bool piu);
  void Ferma(int i);
  void FermaTutti();
  void Vai(int i);
  bool ProgrammaInCorso();
  bool Quota(int i, QLineEdit* campo, const std::string& chiave, double* valore);
  void OnSlider(int i, int posizione);
  void OnRelativo(int i);
  void OnZero(int i);
  void OnIncremento(int i);
  void OnPollici();
  void OnModo(int modo);
  void Mandrino(bool avvia);
  void LeggiAsse(int i, int tipoRegistro);
  void MostraValore(int i);
  void ColoriDisplay();
  void Limiti();
  void Spegni();
  std::string Lettera(int i) const;

  std::string m_fileImpostazioni;
  std::array<Pannello, 4> m_pannelli;
  std::vector<VoceAsse> m_voci;
  int m_numeroMandrini = 0;
  std::array<double, 6> m_limiti{};
  bool m_bPollici = false;
  bool m_bReali = false, m_bTeoriche = true, m_bErrore = false;
  QFont m_fontGrande;
  mfc::ImageList m_rampa;
  QLabel* m_segnaposto = nullptr;
  QCheckBox* m_casellaPollici = nullptr;
  std::array<QRadioButton*, 3> m_modi{};
};
