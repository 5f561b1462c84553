#pragma once
// The editor pages' one design: a program folder listed beside a colouring editor, twelve
// soft keys that open, restore, save, rename, copy, create and delete files, the font, go to
// line, the process (ISO programs), replace and find, buttons for import, export, browsing,
// subfolders, the definition programs and find in files. The ISO program editor Scrivan, the
// automation program editor Pennal and the log viewer Log are its three kinds; each module
// gives its kind, its string table and what follows a save.
//
// Files are only ever replaced through a temporary file and a rename, so a failed save, copy
// or export leaves the old file whole and says so; typed names that would reach outside the
// page's folder are refused before any file is touched. A watcher thread follows the folder.
#include <QEvent>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hmibase/pagina.h"
#include "hmibase/processo.h"
#include "pages/common/controlla_cartella.h"
#include "platform/mfc/crystal_edit.h"

class CSuperEdit;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

enum class TipoEditore { ISO, Automazione, Log };

// One process of the ISO program editor: its name, program folder and head.
class ProcessoEditor : public CProcessoDati {};

class CPaginaEditore : public CPagina {
 public:
  // Controls of the form.
  static constexpr int kProcesso = 7001, kVisualizzaDef = 7000, kNome = 1004, kLista = 1019,
                       kPosizione = 3002, kCerca = 3006, kCreaDirectory = 3004, kSfoglia = 3003,
                       kImport = 3000, kExport = 3001, kCercaAutomazione = 3003;
  static constexpr uint32_t kMsgAggiornaLista = 0x0400 + 2;  // WM_USER+2
  static constexpr mfc::CRect kRettangoloEditor{172, 0, 915, 577};

  CPaginaEditore(CDatiGlobali* datiGlobali, const char* modulo, TipoEditore tipo);
  ~CPaginaEditore() override;

  long ChiamataDaAmbiente(short codice, unsigned int indice, long valore) override;
  void EditModificato(int modificato) override;
  void OnInitialUpdate();

  // The form's handlers.
  void OnDblclkLista();
  void OnVisualizzaDef();
  void OnImport();
  void OnExport();
  void OnSfoglia();
  void OnCreaDirectory();
  void OnCercaNeiFiles();
  void AggiornaLista();
  void SelezionaProcesso(int indice);
  // A program found by "Find in Files", by its Windows path.
  void ApriTrovato(const CString& percorso);

  // What the tests look at.
  TipoEditore Tipo() const { return tipo_; }
  CSuperEdit* Editor() const { return m_pEdit; }
  QListWidget* Lista() const { return m_lista; }
  QLineEdit* CampoNome() const { return m_campoNome; }
  const CString& Cartella() const { return m_strCartella; }
  const CString& Percorso() const { return m_strPercorso; }
  const CString& Nome() const { return m_strNome; }
  const std::string& Estensione() const { return m_strEstensione; }
  bool InModifica() const { return m_bInModifica; }
  bool NuovoProgramma() const { return m_bNuovo; }
  int NumeroProcessi() const { return static_cast<int>(m_processi.size()); }
  const ProcessoEditor* ProcessoCorrente() const { return m_pProcesso; }
  const ProcessoEditor* Processo(int i) const;
  const ControllaCartellaProgrammi* Controllo() const { return m_pControllo.get(); }
  // WM_USER+2 posts of the watcher so far.
  std::atomic<int> m_iNotifiche{0};

 protected:
  bool OnCreate() override;
  void OnTasto(int tasto) override;
  bool event(QEvent* e) override;
  // After a real write of the program (its file name): the kind's page calls and server calls.
  virtual void Salvato(const CString& nome) = 0;
  // A text of the page's string table.
  CString Testo(int id) { return CaricaStringa(id); }
  // Every page of the station, this one included, with a code.
  void ChiamaPagine(short codice, unsigned int valore1, long valore2);
  void Messaggio(const CString& testo);

 private:
  void CreaForm();
  void StatoNormale();
  void StatoModifica();
  void RiempiLista(int selezione);
  void CambiaCartella(const CString& cartella);
  void AvviaControllo();
  void CaricaProcessi();
  void CaricaFile(const CString& nome);
  void ImpostaTooltip();
  bool NomeAccettato(const std::string& nome);
  int ChiediNome(int titolo, const CString& preimpostato);
  void LeggiFont();
  void ScriviFont();
  std::string LeggiCalvorin(const char* sezione, const char* chiave, const char* predefinito);
  void ScriviCalvorin(const char* sezione, const char* chiave, const std::string& valore);
  CString NomeDalCampo() const;

  void TastoApri();
  void TastoRipristina();
  void TastoSalva();
  void TastoRinomina();
  void TastoCopia();
  void TastoNuovo();
  void TastoCancella();
  void TastoFont();
  void TastoVaiA();
  void TastoProcesso();

  const TipoEditore tipo_;
  const char* sezioneFont_;
  const char* sezioneLancio_;
  int messaggioSalvataggio_;
  CSuperEdit* m_pEdit = nullptr;
  QLabel* m_etichettaProcesso = nullptr;
  QLabel* m_posizione = nullptr;
  QLineEdit* m_campoNome = nullptr;
  QCheckBox* m_visualizzaDef = nullptr;
  QListWidget* m_lista = nullptr;
  std::vector<QPushButton*> m_bottoniCartella;  // "&Sfoglia" and "&Crea directory"
  std::string m_strFileImpostazioni;            // Windows path of calvorin.ini
  CString m_strCartella;                        // Windows folder, with its backslash
  CString m_strPercorso;                        // m_strCartella + m_strNome
  CString m_strNome;
  CString m_strDigitato;
  bool m_bNuovo = false;
  bool m_bInModifica = false;
  bool m_bVisualizzaDef = false;
  std::string m_strEstensione;
  std::vector<std::unique_ptr<CProcessoDati>> m_processi;
  ProcessoEditor* m_pProcesso = nullptr;
  std::unique_ptr<ControllaCartellaProgrammi> m_pControllo;
};

// The host path of a Windows path (empty when it does not map).
std::string PercorsoHost(const CString& windows);
