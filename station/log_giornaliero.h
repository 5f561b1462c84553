#pragma once
// The station's daily log: <folder><%Y-%m-%d>.txt, opened for appending, one line
// "%Y-%m-%d %H:%M:%S\t<text>\n" a call; a file that cannot be opened is skipped silently.
#include "hmibase/tavix.h"

void ScriviLogGiornaliero(const CString& cartella, const CString& testo);
// The file of today (host path, for the tests); empty when the folder does not map.
std::string FileLogGiornaliero(const CString& cartella);
