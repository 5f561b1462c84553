#pragma once
// The station's environments and page records, as the start-up builds them from the
// registry and the frame and the levels show them.
#include <memory>
#include <vector>

#include "hmibase/pagina.h"

enum class TipoPagina : WORD { Plugin = 1, Html = 2, ActiveX = 3 };

struct CVocePagina {
  TipoPagina m_nTipo = TipoPagina::Plugin;
  CPagina* m_pPagina = nullptr;  // owned by its window (the frame deletes it)
  WORD m_nLivelloMinimo = 0;
};

struct CAmbiente {
  CString m_strNome;
  std::vector<std::unique_ptr<CVocePagina>> m_arrayPagine;  // every page loaded, in order
  std::vector<CVocePagina*> m_arrayPagineVisualizzate;      // those the level allows
  WORD m_nPaginaCorrente = 0;                               // index into the shown pages
  WORD m_nLivelloMinimo = 0;
};
