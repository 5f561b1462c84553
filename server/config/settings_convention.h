#pragma once
// How every INI reader of the server reads a key.
//
// A key is read with the default text "-999". "-999" means missing (the key is absent, or
// holds that very text): the key's default takes its place and is written back at once
// under the same section and key, then the text is converted. So every settings file
// completes itself on first use, and "-999" is never a stored value. A file that cannot be
// written (read-only, no folder) keeps the key missing; the default is used all the same.
// Before a run first writes a default into a file, the file's content is kept beside it in
// "<file>.bak", replaced atomically (once per file and run).
//
// Files are named in Windows form ("C:\VELOMARCH\SISTEMA\sistema.txt") and mapped through
// the registry's drives where they are opened.
#include <cstdint>
#include <string>
#include <string_view>

// The text that means "missing" in every settings file; also the failure value written
// into result variables.
inline constexpr std::string_view kMissingSetting = "-999";
// The buffer a value is read into: at most 127 characters of the value are kept.
inline constexpr uint32_t kSettingBufferSize = 128;

// The convention above. The text returned holds at most bufferSize - 1 characters (values
// trimmed of blanks, as the profile functions read them).
std::string ReadSetting(std::string_view windowsPath, std::string_view section,
                        std::string_view key, std::string_view defaultValue,
                        uint32_t bufferSize = kSettingBufferSize);

// The same, converted (see the conversions below).
int32_t ReadSettingInt32(std::string_view windowsPath, std::string_view section,
                         std::string_view key, std::string_view defaultValue);
int16_t ReadSettingInt16(std::string_view windowsPath, std::string_view section,
                         std::string_view key, std::string_view defaultValue);
double ReadSettingDouble(std::string_view windowsPath, std::string_view section,
                         std::string_view key, std::string_view defaultValue);

// For readers with rules of their own: the stored text of the key (cut to bufferSize - 1),
// or missingText when the key is missing; nothing is written.
std::string ReadSettingRaw(std::string_view windowsPath, std::string_view section,
                           std::string_view key, std::string_view missingText,
                           uint32_t bufferSize = kSettingBufferSize);
// Writes one key; false when the file cannot be written.
bool WriteSetting(std::string_view windowsPath, std::string_view section, std::string_view key,
                  std::string_view value);

// Conversions of a setting's text, in the C locale whatever the desktop's locale. Leading
// blanks are skipped and the conversion stops at the first character that does not belong
// to a number; a text without a number reads as 0.
// Decimal integer with an optional sign, saturated to 32 bits.
int32_t SettingToInt32(std::string_view text);
// The same, saturated to 16 bits (40000 reads as 32767, never as a negative number).
int16_t SettingToInt16(std::string_view text);
// Real number ("0.050", "-1.5e3", "1,5" reads as 1); a value beyond double reads as ±inf.
double SettingToDouble(std::string_view text);

// The two blank trimmers of the server's texts (in place, zero-terminated).
// Removes the leading blanks (spaces).
void TrimLeadingBlanks(char* text);
// Removes trailing blanks and tabs; returns text.
char* TrimTrailingBlanks(char* text);
// The same on strings.
void TrimLeadingBlanks(std::string& text);
std::string& TrimTrailingBlanks(std::string& text);
