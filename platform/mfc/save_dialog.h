#pragma once
// The save-file dialog (CFileDialog opened to save): a host path chosen by the user, with the
// Windows filter text ("Bitmap file (*.BMP)|*.BMP||") and default extension. A test answers
// through the seam instead of showing the dialog.
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace mfc {

inline constexpr unsigned OFN_HIDEREADONLY = 0x4, OFN_OVERWRITEPROMPT = 0x2,
                          OFN_PATHMUSTEXIST = 0x800;

struct SaveDialogRequest {
  std::string defaultExtension;  // with or without its dot; added to a name without one
  std::string fileName;          // the initial name, empty for none
  std::string filter;            // "description|pattern|...", ended by "||" or "|"
  unsigned flags = 0;
};

// The chosen host path; nothing when the user cancelled.
using SaveDialogSeam =
    std::function<std::optional<std::string>(QWidget* owner, const SaveDialogRequest& request)>;
// Installs seam (empty: the toolkit's non-native dialog); answers the one it replaces.
SaveDialogSeam SetSaveDialogSeam(SaveDialogSeam seam);
std::optional<std::string> RunSaveDialog(QWidget* owner, const SaveDialogRequest& request);

// The Windows filter as the toolkit's name filters: "Bitmap file (*.BMP)" for each pair.
std::string ToNameFilters(const std::string& filter);

}  // namespace mfc
