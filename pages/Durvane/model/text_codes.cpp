#include "text_codes.h"

namespace durvane {

size_t ConvertiCodiciTesto(std::string_view text, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    // A double percent sign needs its character; in the last two places it stays as it is.
    if (text[i] != '%' || i + 2 >= text.size() || text[i + 1] != '%') {
      out += text[i++];
      continue;
    }
    switch (const char code = text[i + 2]) {
      case 'c':
      case 'C':
        out += '\xD8';  // Ø
        break;
      case 'd':
      case 'D':
        out += '\xB0';  // °
        break;
      case 'p':
      case 'P':
        out += '\xB1';  // ±
        break;
      case 'o':
      case 'O':
      case 'u':
      case 'U':
        break;  // the switches draw nothing
      default:
        out += code;  // "%%%" gives "%", any other character stands alone
        break;
    }
    i += 3;
  }
  return out.size();
}

}  // namespace durvane
