/*
 * Moves the conversion parameters between ParametriConversione and a settings store reached only
 * through the two callbacks. kKeys gives each key its name, kind and default, and FieldOf finds
 * the struct's field for the same index, so the two must change together. Reading takes the stored
 * text or the default and lets Apply parse it by kind; writing goes through the same table and
 * turns each field back into text.
 */
#include "conversion_settings.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace durvane {

namespace {

enum class Kind { Text, Number, Switch, Integer };

struct Key {
  const char* name;
  Kind kind;
  // Kept as text, so that a default is parsed just as a stored value is.
  const char* fallback;
};

// In the order the keys are read and written.
constexpr Key kKeys[] = {
    {"NomeX", Kind::Text, "X"},
    {"NomeY", Kind::Text, "Y"},
    {"NomeZ", Kind::Text, "Z"},
    {"Feed", Kind::Number, "5000"},
    {"DistanzaMassimaTraEnti", Kind::Number, "5"},
    {"NomeFile", Kind::Text, ""},
    {"ReverseDirection", Kind::Switch, "0"},
    {"TipoOffset", Kind::Integer, "1"},
    {"OffsetX", Kind::Number, "0"},
    {"OffsetY", Kind::Number, "0"},
    {"OffsetZ", Kind::Number, "0"},
    {"ExtraOffsetX", Kind::Number, "0"},
    {"ExtraOffsetY", Kind::Number, "0"},
    {"ExtraOffsetZ", Kind::Number, "0"},
    {"MainProgram", Kind::Switch, "1"},
};

// The field of each key, in kKeys' order.
struct Fields {
  // Only the pointer that suits the key's kind is set, and text comes with its size. The users
  // pick the pointer by kind and do not test it for null.
  char* text = nullptr;
  size_t size = 0;
  double* number = nullptr;
  bool* flag = nullptr;
  int32_t* integer = nullptr;
};

Fields FieldOf(ParametriConversione& p, int i) {
  switch (i) {
    case 0:
      return {p.NomeX, sizeof p.NomeX};
    case 1:
      return {p.NomeY, sizeof p.NomeY};
    case 2:
      return {p.NomeZ, sizeof p.NomeZ};
    case 3:
      return {nullptr, 0, &p.Feed};
    case 4:
      return {nullptr, 0, &p.DistanzaMassimaTraEnti};
    case 5:
      return {p.NomeFile, sizeof p.NomeFile};
    case 6:
      return {nullptr, 0, nullptr, &p.ReverseDirection};
    case 7:
      return {nullptr, 0, nullptr, nullptr, &p.TipoOffset};
    case 8:
      return {nullptr, 0, &p.OffsetX};
    case 9:
      return {nullptr, 0, &p.OffsetY};
    case 10:
      return {nullptr, 0, &p.OffsetZ};
    case 11:
      return {nullptr, 0, &p.ExtraOffsetX};
    case 12:
      return {nullptr, 0, &p.ExtraOffsetY};
    case 13:
      return {nullptr, 0, &p.ExtraOffsetZ};
    // Index 14. A key added to kKeys needs its own case above, or it would end up on MainProgram's
    // field.
    default:
      return {nullptr, 0, nullptr, &p.MainProgram};
  }
}

// The leading number of a text, as atof and atoi read it in the C locale; 0 without one.
const char* NumberStart(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  // from_chars accepts a minus but no plus, so one plus is skipped. Before another sign it stays:
  // "+5" gives 5, while "+-5" fails to parse and gives 0.
  if (*p == '+' && p[1] != '-' && p[1] != '+') ++p;
  return p;
}

// What follows the number is ignored, so "12.5mm" gives 12.5; a value out of double's range gives
// 0.
double LeadingReal(const std::string& text) {
  const char* p = NumberStart(text);
  double v = 0;
  const auto r = std::from_chars(p, text.c_str() + text.size(), v);
  // "nan" and "inf" are no numbers for a setting.
  return r.ec == std::errc() && std::isfinite(v) ? v : 0;
}

// Stops at the first character that is no digit: "7.9" gives 7. A number too large for 32 bits,
// such as 3000000000, gives 0.
int32_t LeadingInteger(const std::string& text) {
  const char* p = NumberStart(text);
  int32_t v = 0;
  const auto r = std::from_chars(p, text.c_str() + text.size(), v);
  return r.ec == std::errc() ? v : 0;
}

std::string Fixed3(double v) {
  // The largest double has 309 digits before the point; with sign, point and three decimals that
  // makes 314 characters.
  char buffer[400];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 3);
  return r.ec == std::errc() ? std::string(buffer, r.ptr) : std::string("0.000");
}

void Apply(const Key& key, const Fields& f, const std::string& value) {
  switch (key.kind) {
    case Kind::Text:
      // Copies the terminator too. The caller has already made sure that the text is shorter than
      // the field.
      std::memcpy(f.text, value.c_str(), value.size() + 1);
      break;
    case Kind::Number:
      *f.number = LeadingReal(value);
      break;
    case Kind::Switch:
      *f.flag = LeadingInteger(value) != 0;
      break;
    case Kind::Integer:
      *f.integer = LeadingInteger(value);
      break;
  }
}

}  // namespace

std::vector<std::string> ReadConversionSettings(const SettingRead& read, const SettingWrite& write,
                                                ParametriConversione& parameters) {
  std::vector<std::string> warnings;
  for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
    const Key& key = kKeys[i];
    const Fields f = FieldOf(parameters, i);
    // An empty read callback makes every key count as missing.
    std::optional<std::string> value = read ? read(key.name) : std::nullopt;
    if (!value) {
      if (write) write(key.name, key.fallback);
      value = key.fallback;
    }
    // The terminator needs a byte of its own, so a text exactly as long as the field is already
    // too long. The stored text is left as it is, and the warning comes back at the next read.
    if (key.kind == Kind::Text && value->size() >= f.size) {
      warnings.push_back(key.name);
      value = key.fallback;
    }
    Apply(key, f, *value);
  }
  return warnings;
}

void WriteConversionSettings(const SettingWrite& write, const ParametriConversione& parameters) {
  if (!write) return;
  ParametriConversione p = parameters;  // read through the same fields
  for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
    const Fields f = FieldOf(p, i);
    switch (kKeys[i].kind) {
      case Kind::Text:
        // strnlen stops at the field's end even if the text fills it without a terminator.
        write(kKeys[i].name, std::string(f.text, strnlen(f.text, f.size)));
        break;
      case Kind::Number:
        // Finer digits are lost on the way: 0.0004 is written as 0.000 and read back as 0.
        write(kKeys[i].name, Fixed3(*f.number));
        break;
      case Kind::Switch:
        write(kKeys[i].name, *f.flag ? "1" : "0");
        break;
      case Kind::Integer:
        write(kKeys[i].name, std::to_string(*f.integer));
        break;
    }
  }
}

}  // namespace durvane
