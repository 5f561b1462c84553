// The DXF control codes of a text ("%%c" diameter, "%%d" degree, "%%p" plus-minus, "%%%" a
// percent sign, "%%o"/"%%u" overline and underline switches) replaced for display. The result
// is Windows-1252 text, never longer than the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace durvane {

size_t ConvertiCodiciTesto(std::string_view text, std::string& out);

}  // namespace durvane
