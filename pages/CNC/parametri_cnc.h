#pragma once
// The CNC page's settings: section ParametriCNC of Sistema.txt in the user folder.
#include <functional>
#include <string>

#include "hmibase/pagina_processo.h"

using ParametriCNC = ParametriPagina;

inline ParametriCNC LeggiParametriCNC(const std::string& fileSistema,
                                      const std::function<std::string(int)>& stringa) {
  return LeggiParametriPagina(fileSistema, "ParametriCNC", true, stringa);
}
