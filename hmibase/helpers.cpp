/*
 * Thin wrappers that turn null arguments and store failures into a plain false, hand events to a
 * sink or to syslog, and convert numbers and texts. The registry functions ask the current store
 * on each call and keep nothing; the one shared state is the event sink, which replaces syslog
 * while it is set.
 */
#include "hmibase/helpers.h"

#include <syslog.h>

#include <cmath>

#include "platform/win32/registry_store.h"
#include "platform/win32/text.h"

namespace {
std::function<void(int, const std::string&)> g_eventSink;
}

bool RegyReadDWord(const char* key, const char* name, DWORD* value) {
  if (key == nullptr || name == nullptr || value == nullptr) return false;
  // Four bytes of whatever type is stored.
  uint32_t size = sizeof(DWORD);
  win32::RegType type{};
  return win32::CurrentRegistry().QueryValue(key, name, &type, value, &size) ==
         win32::RegStatus::Success;
}

bool RegyWriteDWord(const char* key, const char* name, DWORD value) {
  if (key == nullptr || name == nullptr) return false;
  return win32::CurrentRegistry().SetDword(key, name, value) == win32::RegStatus::Success;
}

bool RegyReadString(const char* key, const char* name, char* buffer, DWORD size) {
  if (key == nullptr || name == nullptr || buffer == nullptr || size == 0) return false;
  return win32::CurrentRegistry().QueryText(key, name, buffer, size) == win32::RegStatus::Success;
}

bool RegyWriteString(const char* key, const char* name, const char* text) {
  if (key == nullptr || name == nullptr || text == nullptr) return false;
  return win32::CurrentRegistry().SetText(key, name, text) == win32::RegStatus::Success;
}

void SetEventLogSink(std::function<void(int, const std::string&)> sink) {
  g_eventSink = std::move(sink);
}

BOOL LogNTEvent(const char* text, WORD type, DWORD eventId) {
  std::string message = text ? text : "";
  // The cut counts bytes before the conversion to UTF-8, so the line sent to syslog can be longer
  // than the limit.
  if (message.size() > kLogNTEventMaxChars) message.resize(kLogNTEventMaxChars);
  // The types are compared as whole values, not as bits; one outside the three stays a notice.
  int priority = LOG_NOTICE;
  if (type == EVENTLOG_ERROR_TYPE) priority = LOG_ERR;
  if (type == EVENTLOG_WARNING_TYPE) priority = LOG_WARNING;
  if (type == EVENTLOG_INFORMATION_TYPE) priority = LOG_INFO;
  // A sink gets the text unconverted and without the event id; only the syslog line carries both.
  if (g_eventSink) {
    g_eventSink(priority, message);
    return 1;
  }
  openlog("Meridane", LOG_PID, LOG_USER);
  syslog(priority, "[%u] %s", static_cast<unsigned>(eventId), win32::Cp1252ToUtf8(message).c_str());
  closelog();
  return 1;
}

long Arrotonda(double x) {
  double r;
  if (x >= 0) {
    r = std::ceil(x);
    // For 2.5 the ceiling 3 is exactly 0.5 away and stays; for 2.4 it is 0.6 away and drops to 2.
    if (r - x > 0.5) r -= 1;
  } else {
    r = std::floor(x);
    // The mirror case: -2.5 stays at -3, while -2.4 gives a difference of -0.6 and goes up to -2.
    if (r - x < -0.5) r += 1;
  }
  return static_cast<long>(r);
}

std::string BstrToAnsi(const BSTR& source) { return source.IsNull() ? "" : source.ToCp1252(); }

void BstrToAnsi(const BSTR& source, char* target, size_t size) {
  if (target == nullptr || size == 0) return;
  win32::CopyText(target, size, BstrToAnsi(source));
}
