#pragma once
// The station's environments and page records, as the start-up builds them from the
// registry and the frame and the levels show them.
#include <memory>
#include <vector>

#include "hmibase/pagina.h"
#include "hmibase/pagina_html.h"

enum class TipoPagina : WORD { Plugin = 1, Html = 2, ActiveX = 3 };

struct CVocePagina {
  TipoPagina m_nTipo = TipoPagina::Plugin;
  CPagina* m_pPagina = nullptr;  // types 1 and 3; owned by its window (the frame deletes it)
  CPaginaHTML* m_pPaginaHTML = nullptr;  // type 2, likewise
  WORD m_nLivelloMinimo = 0;
  int m_nIndice = 0;  // its number in the environment's registry key (Pagina<n>)

  const CString& Titolo() const {
    return m_pPagina ? m_pPagina->m_strTitolo : m_pPaginaHTML->m_strTitolo;
  }
};

struct CAmbiente {
  CString m_strNome;
  std::vector<std::unique_ptr<CVocePagina>> m_arrayPagine;  // every page loaded, in order
  std::vector<CVocePagina*> m_arrayPagineVisualizzate;      // those the level allows
  WORD m_nPaginaCorrente = 0;                               // index into the shown pages
  WORD m_nLivelloMinimo = 0;
  int m_nIndice = 0;  // its number in the station key (Ambiente<n>)
};
