#pragma once
// The plain helpers the pages and the station share: registry access on HKEY_LOCAL_MACHINE,
// the event log, rounding and BSTR conversion.
#include <functional>
#include <string>

#include "hmibase/tavix.h"

bool RegyReadDWord(const char* key, const char* name, DWORD* value);
bool RegyWriteDWord(const char* key, const char* name, DWORD value);
// A text of size bytes or more (with its NUL) does not fit and fails.
bool RegyReadString(const char* key, const char* name, char* buffer, DWORD size);
bool RegyWriteString(const char* key, const char* name, const char* text);

// Event types of the event log.
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
// Longest text reported; longer ones are cut.
inline constexpr size_t kLogNTEventMaxChars = 32766;
// Reports text to the system log under the ident "Meridane"; TRUE once handed over.
BOOL LogNTEvent(const char* text, WORD type, DWORD eventId);
// Where LogNTEvent hands its events (syslog priority, text); empty: syslog.
void SetEventLogSink(std::function<void(int priority, const std::string& text)> sink);

// Halves away from zero: 2.5 -> 3, -2.5 -> -3.
long Arrotonda(double x);

// The text in Windows-1252 (a null BSTR gives "").
std::string BstrToAnsi(const BSTR& source);
// The same into target, cut to size - 1 bytes and a NUL; nothing written when size is 0.
void BstrToAnsi(const BSTR& source, char* target, size_t size);
