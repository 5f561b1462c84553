#pragma once
// The station's error-catalogue entry, as the library reads it (the station owns the entries).
#include "hmibase/tavix.h"

struct CVoceErrore {
  int m_nNumero = 0;
  CString m_strMessaggio;
  COLORREF m_coloreTesto = RGB(255, 255, 255);
  COLORREF m_coloreSfondo = RGB(128, 128, 128);
  bool m_bLampeggio = false;
  bool m_bLog = false;     // log to the daily file (station only)
  CString m_strFileAiuto;  // help file in m_strPathFileErrori, empty for none
  CString m_strData;       // "%Y-%m-%d"
  CString m_strOra;        // "%H:%M:%S"
};
