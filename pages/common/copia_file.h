#pragma once
// A copy that replaces its target only once the copy is whole: a temporary file beside the
// target, then a rename over it. A target without write permission (the read-only attribute)
// is not replaced. Host paths; false on any failure, the target then as it was.
#include <string>

bool CopiaFile(const std::string& sorgente, const std::string& destinazione);
