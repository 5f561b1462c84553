#pragma once
// The print dialog: sets up the printer and answers whether the user confirmed. A test
// answers through the seam (a printer writing a PDF) instead of showing the dialog.
#include <functional>

class QPrinter;
class QWidget;

namespace mfc {

using PrintDialogSeam = std::function<bool(QWidget* parent, QPrinter& printer)>;
// Installs seam (empty: Qt's print dialog); answers the one it replaces.
PrintDialogSeam SetPrintDialogSeam(PrintDialogSeam seam);
bool RunPrintDialog(QWidget* parent, QPrinter& printer);

}  // namespace mfc
