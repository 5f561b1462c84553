/*
 * Brings a name into one comparable form, cut first and then raised byte by byte as unsigned char,
 * which std::toupper needs.
 */
#include "server/com/process_parameters.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr size_t kNameBufferChars = 64;  // the converted name, terminator included

}  // namespace

std::string UpperParameterName(std::string_view name) {
  std::string upper(name.substr(0, std::min(name.size(), kNameBufferChars - 1)));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return upper;
}
