#include "platform/mfc/save_dialog.h"

#include <QFileDialog>
#include <QStringList>
#include <utility>

namespace mfc {
namespace {
SaveDialogSeam& Seam() {
  static SaveDialogSeam seam;
  return seam;
}
}  // namespace

SaveDialogSeam SetSaveDialogSeam(SaveDialogSeam seam) {
  return std::exchange(Seam(), std::move(seam));
}

std::string ToNameFilters(const std::string& filter) {
  // Pairs of description and pattern ("*.BMP", "*.mfr;*.txt"); the toolkit reads the
  // patterns from the description's last parentheses, so a description that does not end
  // with its own patterns gets them added.
  QStringList parts = QString::fromStdString(filter).split('|');
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty()) break;
    QString pattern = parts[i + 1];
    pattern.replace(';', ' ');
    const QString suffix = " (" + pattern + ")";
    filters << (parts[i].endsWith(suffix) ? parts[i] : parts[i] + suffix);
  }
  return filters.join(";;").toStdString();
}

std::optional<std::string> RunSaveDialog(QWidget* owner, const SaveDialogRequest& request) {
  if (Seam()) return Seam()(owner, request);
  QFileDialog dialog(owner);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // A name in a folder that exists: the dialog offers only folders that do.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, (request.flags & OFN_OVERWRITEPROMPT) == 0);
  dialog.setNameFilter(QString::fromStdString(ToNameFilters(request.filter)));
  QString extension = QString::fromStdString(request.defaultExtension);
  if (extension.startsWith('.')) extension.remove(0, 1);
  dialog.setDefaultSuffix(extension);
  if (!request.fileName.empty()) dialog.selectFile(QString::fromStdString(request.fileName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first().toStdString();
}

}  // namespace mfc
