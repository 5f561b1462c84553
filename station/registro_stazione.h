#pragma once
// The station's registry key and how its values read: texts into 128-byte buffers (a text of
// 128 characters or more reads as missing), DWORDs of any stored type.
#include <string>

#include "hmibase/tavix.h"

inline constexpr const char* kChiaveStazione = "SOFTWARE\\Orvo\\VelomarchStation";
inline constexpr DWORD kBufferTesto = 128;

// "SOFTWARE\Orvo\VelomarchStation\Ambiente<e>" for page 0, "...\Ambiente<e>\Pagina<p>" else.
std::string ChiaveAmbientePagina(int ambiente, int pagina);

// subkey empty: the station key itself.
bool LeggiTestoStazione(const std::string& chiave, const char* nome, CString* testo);
bool LeggiDwordStazione(const std::string& chiave, const char* nome, DWORD* valore);
// A flag: missing reads as the default.
bool LeggiFlagStazione(const char* nome, bool predefinito);
