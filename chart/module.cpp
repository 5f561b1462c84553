/*
 * Turns numbers, times, resource strings and colours into the texts and values the charts use,
 * shows message boxes and reads the text items of streams. Returned texts mostly sit in one shared
 * ring, while the number formatters write into the caller's buffer. Printf-style formatting runs
 * through FormatV, which switches the thread to the C locale for the length of the call. The ring,
 * the beep seam and the profile path are process-wide state without a lock.
 */
#include "chart/module.h"

#include <locale.h>
#include <strings.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLocale>
#include <QWidget>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>

#include "platform/mfc/messages.h"
#include "platform/mfc/resources.h"

namespace diagrex {
namespace {

char ring[kRingTexts][kRingTextSize];
int ringNext = 0;

// The buffer is emptied before it is handed out, so a caller with nothing to write can return it
// as "". With 8 buffers the ninth request gets the first one again.
char* NextRingText() {
  char* text = ring[ringNext];
  ringNext = (ringNext + 1) % kRingTexts;
  text[0] = '\0';
  return text;
}

// Qt sets the user's locale at start: numbers here are written with the C locale's point
// whatever it says.
class CLocaleScope {
 public:
  // uselocale changes the calling thread only and returns the locale it replaces, which the
  // destructor puts back.
  CLocaleScope() : saved_(uselocale(CLocale())) {}
  ~CLocaleScope() { uselocale(saved_); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  static locale_t CLocale() {
    // Made once and kept for the life of the process, since scopes go on using it.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
  }
  locale_t saved_;
};

// A text that does not fit is cut to size - 1 characters and still terminated.
void FormatV(char* out, size_t size, const char* format, va_list args) {
  CLocaleScope c;
  std::vsnprintf(out, size, format, args);
}

void FormatC(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void FormatC(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(out, size, format, args);
  va_end(args);
}

QWidget* BoxOwner() { return QApplication::activeWindow(); }

// The text is built in a local array, not in the ring, so a box uses up none of the texts callers
// still hold. The mask passes on only the low 16 bits of type.
int ShowBox(unsigned type, const char* caption, const char* format, va_list args) {
  char text[kRingTextSize];
  FormatV(text, sizeof text, format, args);
  return mfc::MessageBox(BoxOwner(), text, caption, type & 0xFFFFu);
}

std::string AppName() { return QCoreApplication::applicationName().toStdString(); }

// A static inside the function exists from the first call on, whatever the order in which other
// statics are built.
MessageBeepSeam& BeepSeam() {
  static MessageBeepSeam seam;
  return seam;
}

// The rounding constants of the library, single-precision values widened.
constexpr double kTolerance = static_cast<double>(0.001f);
// Just under a half, so an exact tie goes towards zero: 2.5 + 0.499 = 2.999, and floor gives 2.
constexpr double kHalf = static_cast<double>(0.499f);

struct NamedColor {
  const char* name;
  COLORREF color;
};
// ColorFromName takes the first entry whose name begins the text. A new name that starts with an
// existing one must therefore stand before it.
constexpr NamedColor kNames[] = {
    {"Black", 0x000000},       {"White", 0xFFFFFF},      {"Blue", 0xFF0000},
    {"Green", 0x00FF00},       {"Red", 0x0000FF},        {"Magenta", 0xFF00FF},
    {"Yellow", 0x00FFFF},      {"Cyan", 0xFFFF00},       {"Gray", 0xC0C0C0},
    {"DarkYellow", 0x008080},  {"DarkGray", 0x808080},   {"DarkBlue", 0x800000},
    {"DarkGreen", 0x008000},   {"DarkCyan", 0x808000},   {"DarkRed", 0x000080},
    {"DarkMagenta", 0x800080}, {"SkyBlue", 0xF0CAA6},    {"MoneyGreen", 0xC0DCC0},
    {"Cream", 0xF0FBFF},       {"MediumGray", 0xA4A0A0},
};
// The same twenty colours as kNames in another order. The position is the index callers pass, so
// moving an entry changes the colours lines get.
constexpr NamedColor kPalette[kPaletteColors] = {
    {"Black", 0x000000},      {"Blue", 0xFF0000},       {"Green", 0x00FF00},
    {"Red", 0x0000FF},        {"Magenta", 0xFF00FF},    {"Yellow", 0x00FFFF},
    {"Cyan", 0xFFFF00},       {"Gray", 0xC0C0C0},       {"DarkBlue", 0x800000},
    {"DarkGreen", 0x008000},  {"DarkRed", 0x000080},    {"DarkMagenta", 0x800080},
    {"DarkYellow", 0x008080}, {"DarkCyan", 0x808000},   {"DarkGray", 0x808080},
    {"White", 0xFFFFFF},      {"SkyBlue", 0xF0CAA6},    {"MoneyGreen", 0xC0DCC0},
    {"Cream", 0xF0FBFF},      {"MediumGray", 0xA4A0A0},
};

// Codes 1 to 32: blanks and control characters.
bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

// Also removes the "\r" that getline leaves at the end of a "\r\n" line. A wholly blank line gives
// an empty string.
std::string Trimmed(const char* line) {
  const char* begin = line;
  const char* end = line + std::strlen(line);
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  return std::string(begin, end);
}

}  // namespace

// The warning comes before the ring buffer is taken; the caller gets a valid empty text, not null.
const char* LoadResString(int id, const mfc::ResourceModule* module) {
  if (module == nullptr) module = mfc::AfxGetResourceHandle();
  const std::optional<std::string> found = module ? module->String(id) : std::nullopt;
  if (!found) {
    WarningBoxF("Impossible to load string resource %i", id);
    return NextRingText();
  }
  char* text = NextRingText();
  std::snprintf(text, kRingTextSize, "%s", found->c_str());
  return text;
}

const char* FormatText(const char* format, ...) {
  char* text = NextRingText();
  va_list args;
  va_start(args, format);
  FormatV(text, kRingTextSize, format, args);
  va_end(args);
  return text;
}

int MessageBoxF(unsigned type, const char* caption, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int answer = ShowBox(type, caption, format, args);
  va_end(args);
  return answer;
}

// Each short form needs a body of its own, because va_start works only inside the variadic
// function itself.
#define DIAGREX_BOX(name, icon)                     \
  int name(const char* format, ...) {               \
    va_list args;                                   \
    va_start(args, format);                         \
    ShowBox(icon, AppName().c_str(), format, args); \
    va_end(args);                                   \
    return 0;                                       \
  }
DIAGREX_BOX(WarningBoxF, mfc::MB_ICONWARNING)
DIAGREX_BOX(ErrorBoxF, mfc::MB_ICONERROR)
DIAGREX_BOX(InfoBoxF, mfc::MB_ICONINFORMATION)
#undef DIAGREX_BOX

MessageBeepSeam SetMessageBeepSeam(MessageBeepSeam seam) {
  // The old seam is handed back so that a caller can put it in place again afterwards.
  MessageBeepSeam previous = std::move(BeepSeam());
  BeepSeam() = std::move(seam);
  return previous;
}

// Only a seam learns the type; the application's beep takes none.
void MessageBeep(unsigned type) {
  if (BeepSeam()) {
    BeepSeam()(type);
    return;
  }
  QApplication::beep();
}

// Decimals are dropped for whole or nearly whole values and from 100000 up. The rest share 7
// digits with the integer part: 1234.5678 with 5 decimals has g = 4, leaving min(5, 3) = 3, so
// "1234.568". Below 0.0001 with 5 or more decimals "%G" takes over: 0.00005 becomes "5E-05". The
// size argument is not used, so out must really hold 32 characters.
void FormatNumber(char* out, int /*size*/, double value, int decimals) {
  const double a = std::fabs(value);
  const double f = std::fabs(std::floor(a + kTolerance));
  if (!(a != f && a != 0 && std::fabs(a - f) / a >= 7e-7 && a < 100000 && decimals >= 0))
    decimals = 0;
  if (a < 10000000 && (a >= 0.0001 || decimals < 5)) {
    const int g = f < 1 ? 0 : static_cast<int>(std::floor(std::log10(f))) + 1;
    decimals = std::min(decimals, std::max(7 - g, 0));
    FormatC(out, 32, "%.*f", decimals, value);
  } else {
    // Also NaN and infinities, which "%G" names.
    FormatC(out, 32, "%G", value);
  }
}

// 2.500000 becomes "2.5" and 3.000000 becomes "3". A text without a point (infinity, NaN, or
// digits cut at 31 characters) is left alone, as zeros at its end would belong to the integer
// part.
void FormatTrimmed(char* out, double value) {
  FormatC(out, 32, "%f", value);
  if (std::strchr(out, '.') == nullptr) return;
  size_t n = std::strlen(out);
  while (n > 0 && out[n - 1] == '0') --n;
  if (n > 0 && out[n - 1] == '.') --n;
  out[n] = '\0';
}

// Scales x so that the wanted digits stand before the point, rounds and scales back: 1234.5 to 3
// digits has k = 3 and d = 10, so 123.45 becomes 123 and the result 1230. Zero returns early
// because it has no logarithm.
double RoundToSignificant(double x, int digits) {
  if (x == 0) return 0;
  const double k = std::floor(std::log10(std::fabs(x)) + kTolerance);
  const double d = std::pow(10.0, k - digits + 1);
  const double v = x / d;
  return (v >= 0 ? std::floor(v + kHalf) : std::ceil(v - kHalf)) * d;
}

// The difference is measured relative to a, with a limit of 5e-6: 100000 and 100000.4 pass at
// 4e-6. Zero equals only zero, and opposite signs never match.
int NearlyEqual(double a, double b) {
  if (a == b) return 1;
  if (a == 0 || b == 0 || (a < 0) != (b < 0)) return 0;
  return std::fabs((a - b) / a) < 5e-6 ? 1 : 0;
}

const char* FormatTimeText(int what, const std::time_t* time) {
  char* text = NextRingText();
  const std::time_t t = time ? *time : std::time(nullptr);
  std::tm local{};
  if (t == static_cast<std::time_t>(-1) || localtime_r(&t, &local) == nullptr) {
    std::snprintf(text, kRingTextSize, "Invalid Time");
    return text;
  }
  size_t used = 0;
  if (what & 1)
    used = std::snprintf(text, kRingTextSize, "%02d/%02d/%02d", (local.tm_year + 1900) % 100,
                         local.tm_mon + 1, local.tm_mday);
  // used is the length of the date, so the time is appended after a blank, or starts the text when
  // no date was asked for.
  if (what & 2)
    std::snprintf(text + used, kRingTextSize - used, "%s%02d:%02d:%02d", used ? " " : "",
                  local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// The answer is one char, so a separator outside ASCII is replaced by the point.
char GetDecimalSeparator() {
  const QString point = QLocale::system().decimalPoint();
  if (point.isEmpty() || point.at(0).unicode() > 0x7F) return '.';
  return static_cast<char>(point.at(0).unicode());
}

int CountOccurrences(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr || *pattern == '\0') return 0;
  const size_t length = std::strlen(pattern);
  int count = 0;
  // The search goes on behind the whole match, so overlaps are not counted: "aa" occurs once in
  // "aaa". An empty pattern is refused above, as it would match without ever moving on.
  for (const char* at = std::strstr(text, pattern); at; at = std::strstr(at + length, pattern))
    ++count;
  return count;
}

COLORREF GetPaletteColor(int index) {
  return index >= 0 && index < kPaletteColors ? kPalette[index].color : 0;
}

const char* GetPaletteColorName(int index) {
  return index >= 0 && index < kPaletteColors ? kPalette[index].name : "";
}

COLORREF ColorFromName(const char* text, COLORREF fallback) {
  if (text == nullptr || *text == '\0') return fallback;
  // Only the length of the name is compared, so "red line" gives red, while "DarkRed" does not
  // match "Red".
  for (const NamedColor& named : kNames)
    if (strncasecmp(text, named.name, std::strlen(named.name)) == 0) return named.color;
  return fallback;
}

// Writes no line end; the caller adds it. Since reading takes one line, the text must not contain
// a line break.
void WriteTextItem(std::ostream& out, const mfc::CString& text) { out << text.Str(); }

bool ReadTextItem(std::istream& in, mfc::CString& text) {
  text.Empty();
  char line[1024];
  std::string trimmed;
  // After a number the first getline yields only the rest of that number's line, which is blank,
  // and the second brings the item. An empty item leaves both blank and is returned as an empty
  // text.
  for (int attempt = 0; attempt < 2 && trimmed.empty(); ++attempt) {
    line[0] = '\0';
    in.getline(line, sizeof line);
    // A line that does not fit fails the stream: nothing of it is taken.
    if (in.fail()) return false;
    trimmed = Trimmed(line);
    if (in.eof()) break;
  }
  // Stand as after a number: the line break is the next character.
  if (!in.eof()) in.unget();
  text = mfc::CString(trimmed);
  return true;
}

// A failed read and an empty item look alike here, so callers check the stream's own state.
std::string ReadText(std::istream& in) {
  mfc::CString text;
  if (!ReadTextItem(in, text)) return {};
  return text.GetString();
}

namespace {
std::string& ApplicationProfile() {
  static std::string path;
  return path;
}
}  // namespace

void SetApplicationProfile(const std::string& hostPath) { ApplicationProfile() = hostPath; }
const std::string& GetApplicationProfile() { return ApplicationProfile(); }

}  // namespace diagrex
