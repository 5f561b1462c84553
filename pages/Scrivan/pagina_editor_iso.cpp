#include "pages/Scrivan/pagina_editor_iso.h"

// Code 2: a part program was saved (the CNC page reloads its listing on it).
void CPaginaEditorISO::Salvato(const CString&) { ChiamaPagine(2, 0, 0); }
