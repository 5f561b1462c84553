#pragma once
// Page plug-ins: a module that exports Open, loaded through the module loader by the file
// name of its registered File ("C:\Pages\CNC.dll" -> <folder>/CNC.so; the folder part is
// ignored, the installation's folders do not exist here).
#include <memory>
#include <string>

#include "hmibase/pagina.h"
#include "platform/win32/module_loader.h"

struct PaginaPlugin {
  std::unique_ptr<win32::LoadedModule> modulo;  // outlives the page
  CPagina* pagina = nullptr;                    // null when it did not load
};

// Loads the module and creates its page with Open(datiGlobali, file). A module that does not
// load, lacks Open or whose Open gives no page gives no page, each logged once with why.
PaginaPlugin CaricaPaginaPlugin(CDatiGlobali* datiGlobali, const CString& file,
                                const std::string& cartella);
