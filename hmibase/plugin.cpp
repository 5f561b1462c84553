/*
 * Turns a page's file name into a live page in three steps, load, bind and create, and drops the
 * module again when a later step fails, so the caller gets either both fields of the result or
 * neither.
 */
#include "hmibase/plugin.h"

#include "hmibase/log.h"

PaginaPlugin CaricaPaginaPlugin(CDatiGlobali* datiGlobali, const CString& file,
                                const std::string& cartella) {
  PaginaPlugin plugin;
  const std::string& name = file.Str();
  // Cuts at the last separator of either kind: "C:\Pages\CNC.dll" leaves "CNC.dll".
  const size_t slash = name.find_last_of("\\/");
  const std::string bare = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string error;
  plugin.modulo = win32::ModuleLoader(cartella).Load(bare, &error);
  if (!plugin.modulo) {
    tavix::LogOnce("plugin:" + name, "page " + name + " does not load: " + error);
    return plugin;
  }
  auto open = plugin.modulo->Bind<OpenPagina>("Open", &error);
  if (open == nullptr) {
    tavix::LogOnce("plugin:" + name, "page " + name + " has no Open: " + error);
    plugin.modulo.reset();
    return plugin;
  }
  plugin.pagina = open(datiGlobali, file);
  if (plugin.pagina == nullptr) {
    tavix::LogOnce("plugin:" + name, "page " + name + ": Open made no page");
    plugin.modulo.reset();
  }
  return plugin;
}
