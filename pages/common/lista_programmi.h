#pragma once
// The program lists of the pages that run what a folder holds (the debugger, the automaton
// page, the teach-points page): the folder's files of one extension, and a choice by name.
#include <string>

#include "hmibase/tavix.h"

class QListWidget;

// The text upper-cased (ASCII letters).
std::string Maiuscolo(std::string testo);

// Fills the list with the files of the Windows folder whose names end with the extension (any
// case, ".PP"); the first entry selected when asked.
void RiempiListaProgrammi(QListWidget* lista, const CString& cartella,
                          const std::string& estensione, bool selezionaPrimo);

// Selects the first entry that begins with the name (any case); false when none does.
bool SelezionaPerInizio(QListWidget* lista, const std::string& nome);
