#include "platform/mfc/print_dialog.h"

#include <QPrintDialog>
#include <QPrinter>
#include <utility>

namespace mfc {
namespace {
PrintDialogSeam& Seam() {
  static PrintDialogSeam seam;
  return seam;
}
}  // namespace

PrintDialogSeam SetPrintDialogSeam(PrintDialogSeam seam) {
  return std::exchange(Seam(), std::move(seam));
}

bool RunPrintDialog(QWidget* parent, QPrinter& printer) {
  if (Seam()) return Seam()(parent, printer);
  QPrintDialog dialog(&printer, parent);
  // All pages, no page numbers, no selection, no printing to a file.
  dialog.setOption(QAbstractPrintDialog::PrintToFile, false);
  dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
  dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace mfc
