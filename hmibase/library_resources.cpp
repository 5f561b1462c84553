/*
 * Chooses the module that dialogs and texts are loaded from: the language module when one is set,
 * else the library's own.
 */
#include "hmibase/library_resources.h"

#include <QCoreApplication>
#include <clocale>
#include <optional>

#include "platform/mfc/dialog.h"

namespace {

// Created at first use, so it does not depend on the order of static initialisation.
std::unique_ptr<mfc::ResourceModule>& Lingua() {
  static std::unique_ptr<mfc::ResourceModule> module;
  return module;
}

// QApplication takes the user's locale; numbers stay C-locale for "%.3lf" and number reads.
void NumeriInC() { std::setlocale(LC_NUMERIC, "C"); }
Q_COREAPP_STARTUP_FUNCTION(NumeriInC)

}  // namespace

HINSTANCE RisorseLibreria() { return mfc::ResourceModule::Own("Tavix"); }

HINSTANCE RisorseLinguaLibreria() { return Lingua() ? Lingua().get() : RisorseLibreria(); }

void ImpostaLinguaLibreria(std::unique_ptr<mfc::ResourceModule> module) {
  // Destroys the former module, so handles to it must not be kept. Null returns to the library's
  // own.
  Lingua() = std::move(module);
}

int DoModalLibreria(mfc::Dialog& dialog) {
  // Must live until DoModal returns, since texts are loaded while the dialog runs.
  mfc::ResourceScope scope(RisorseLinguaLibreria());
  return dialog.DoModal();
}

CString TestoLibreria(int id, const char* riserva) {
  // A text the language module lacks gives riserva, without a look in the library's own module.
  const std::optional<std::string> testo = RisorseLinguaLibreria()->String(id);
  return testo ? CString(*testo) : CString(riserva);
}
