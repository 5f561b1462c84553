#pragma once
// What the whole chart library shares: the ring of returned texts, message boxes, number,
// time and colour texts, and the items of its text streams.
#include <cstdint>
#include <ctime>
#include <functional>
#include <ios>
#include <locale>
#include <string>

#include "platform/mfc/cstring.h"

namespace mfc {
class ResourceModule;
}

namespace diagrex {

using COLORREF = uint32_t;  // 0x00BBGGRR

// The texts the helpers return live in a ring of this many buffers of kRingTextSize
// characters: a text stays valid until kRingTexts further requests.
inline constexpr int kRingTexts = 8;
inline constexpr int kRingTextSize = 256;

// String resource id of module (the current resource module when null), at most 255
// characters; a warning box and "" when it is missing.
const char* LoadResString(int id, const mfc::ResourceModule* module = nullptr);

// printf-style into the next ring buffer, in the C locale.
const char* FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Message boxes owned by the active window; the text is cut to 255 characters. The three
// short forms take the application's name as caption and answer 0.
int MessageBoxF(unsigned type, const char* caption, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int WarningBoxF(const char* format, ...) __attribute__((format(printf, 1, 2)));
int ErrorBoxF(const char* format, ...) __attribute__((format(printf, 1, 2)));
int InfoBoxF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The default beep of a refused key. The seam replaces it (tests record it); an empty seam
// restores the application's beep. Answers the previous seam.
using MessageBeepSeam = std::function<void(unsigned type)>;
MessageBeepSeam SetMessageBeepSeam(MessageBeepSeam seam);
void MessageBeep(unsigned type);

// The chart's number text (axis labels, band texts, readings): out holds 32 characters.
// Fixed with at most 7 significant integer-and-decimal digits, or "%G" for very large or
// very small values; the exponent has glibc's two digits.
void FormatNumber(char* out, int size, double value, int decimals);
// "%f" without trailing zeros nor a trailing point; out holds 32 characters.
void FormatTrimmed(char* out, double value);
double RoundToSignificant(double x, int digits);
int NearlyEqual(double a, double b);
// Bit 0: the date "yy/mm/dd", bit 1: the time "hh:mm:ss" (local time); time null: now,
// -1: "Invalid Time".
const char* FormatTimeText(int what, const std::time_t* time);
// The user's decimal separator, for clipboard rows only (files keep the C locale's point).
char GetDecimalSeparator();
int CountOccurrences(const char* text, const char* pattern);

// The 20-colour palette, in the order a graph gives its lines colours.
inline constexpr int kPaletteColors = 20;
COLORREF GetPaletteColor(int index);         // black out of range
const char* GetPaletteColorName(int index);  // "" out of range
// The first colour name that text begins with, without regard to case; fallback otherwise.
COLORREF ColorFromName(const char* text, COLORREF fallback);

// Text items of the chart streams: written as they are, read as one trimmed line (one blank
// line skipped, so the rest of a number's line is passed over), the stream left standing as
// after a number. A line over 1023 characters fails the stream: false, text empty.
void WriteTextItem(std::ostream& out, const mfc::CString& text);
bool ReadTextItem(std::istream& in, mfc::CString& text);
// ReadTextItem's text; empty when it fails.
std::string ReadText(std::istream& in);

// Numbers of the streams go in the C locale whatever the stream was given; put back
// afterwards.
class ClassicLocale {
 public:
  explicit ClassicLocale(std::ios_base& stream)
      : stream_(stream), old_(stream.imbue(std::locale::classic())) {}
  ~ClassicLocale() { stream_.imbue(old_); }
  ClassicLocale(const ClassicLocale&) = delete;
  ClassicLocale& operator=(const ClassicLocale&) = delete;

 private:
  std::ios_base& stream_;
  std::locale old_;
};

// The host's application profile, the settings file graphs read their sections from (the
// station's user settings file); empty: the host has none, and nothing is read.
void SetApplicationProfile(const std::string& hostPath);
const std::string& GetApplicationProfile();

}  // namespace diagrex
