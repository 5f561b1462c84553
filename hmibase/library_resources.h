#pragma once
// The library's resources: its own (Italian, compiled in) and its language module, which
// CaricaParametri loads; and the modal run that every library dialog shares.
#include <memory>

#include "hmibase/tavix.h"

namespace mfc {
class Dialog;
}

// The library's own resources.
HINSTANCE RisorseLibreria();
// The language module when one is loaded, else the library's own resources.
HINSTANCE RisorseLinguaLibreria();
// Replaces the library's language module (null: none); the library owns it.
void ImpostaLinguaLibreria(std::unique_ptr<mfc::ResourceModule> module);

// A string of the library's language module (or its own), riserva when neither has it.
CString TestoLibreria(int id, const char* riserva = "");

// The modal run of the library's dialogs: the library's resources (its language module when
// loaded) current around it.
int DoModalLibreria(mfc::Dialog& dialog);
