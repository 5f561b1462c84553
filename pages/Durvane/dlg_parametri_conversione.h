#pragma once
// The conversion parameters dialog: edits the page's parameters in place, only on OK; the
// page saves them afterwards. The edits hold no more than the fields do.
#include "iso_program.h"
#include "platform/mfc/dialog.h"

class CDatiGlobali;
class QCheckBox;
class QPlainTextEdit;

class CDlgParametriConversione : public mfc::Dialog {
 public:
  static constexpr int kTemplate = 3678;
  explicit CDlgParametriConversione(QWidget* parent = nullptr) : Dialog(kTemplate, parent) {}

  durvane::ParametriConversione* parametri = nullptr;
  CDatiGlobali* datiGlobali = nullptr;  // the station's, for the save chooser's last folder
  int selezioneOffset = 0;              // the radio button chosen, 0 to 2

  void OnOK() override;
  void SceltaOffset(int indice);
  // "...": the station's chooser saving a part program; its path into "Nome file PRG".
  void ScegliFile();

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  QCheckBox* AddCheck(int id, const char* text, int x, int y, int w, int h);
  QPlainTextEdit* AddText(int id, const char* label, int x, int y);
};
