#pragma once
// The font chooser of the editor pages: the screen's fixed-pitch faces that exist, a height
// and a bold box, on the font in m_lf. A test answers it through the modal hook.
#include <QStringList>

#include "platform/mfc/crystal_edit.h"
#include "platform/mfc/dialog.h"

class QComboBox;

namespace mfc {

class CFontDialog : public Dialog {
 public:
  static constexpr int kTemplate = 1543, kFaccia = 1136, kAltezza = 1138, kGrassetto = 1040;
  explicit CFontDialog(const LOGFONT& font, QWidget* parent = nullptr);

  // The chosen font after OK: the face among the offered ones, the typed height (its sign
  // kept from the font given when the text has none), weight 700 or 400.
  LOGFONT m_lf;
  void OnOK() override;
  // The faces offered: installed families of fixed pitch, in name order.
  static QStringList FacceFisse();

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
};

}  // namespace mfc
