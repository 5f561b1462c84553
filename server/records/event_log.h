#pragma once
// The event log "VosError.txt" in the system folder, and the error report to the operator.
//
// A record is the bytes "/*" CR LF, "MM/DD/YY hh:mm:ss", two blanks, the text (its own CR
// characters included), CR LF, "*/" CR LF. The file is opened and closed per record; each
// record is one write, serialised across the threads of the process and, by flock, across
// processes, so readers and other writers only ever see whole records.
//
// LogEvent also tells the operator: within the first TimeBeforeSendErrorToGUI seconds after
// start (at most 32) the text goes to the notifier (the box of the first seconds, which
// never blocks the caller), unless NoMessageBox is set; afterwards every client receives it
// as Evento kind 5 with the severity as value.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/records/message_ids.h"

struct CommandRecord;
struct ExecutionContext;

// The host folder of PathSistema, filled by the global set-up (tests use a temp folder).
void SetSystemFolder(const std::string& hostPath);
std::string SystemFolder();
// SystemFolder()/VosError.txt; empty while no system folder is set (records are then lost).
std::string EventLogPath();

constexpr const char* kEventLogFileName = "VosError.txt";
// Above this size the log is rotated before the next LogEvent record.
constexpr uint64_t kEventLogRotateBytes = 256000;
// Rotated logs kept: VosError.1.txt (newest) up to VosError.9.txt (oldest).
constexpr int kEventLogGenerations = 9;
// The longest error window, whatever the setting says.
constexpr int kMaxErrorWindowSeconds = 32;

// Any thread, any lock held. The severity reaches the clients as the event's value and is
// not written to the file.
void LogEvent(std::string_view text, int16_t severity);
// LogEvent of a message about the configuration: the operator's box is captioned with the
// server's name, not as a part-program error (the text names the file and line itself).
void LogConfigurationEvent(std::string_view text);
// The caption of that box.
inline constexpr const char* kConfigurationCaption = "VelomarchSRV";
// The record alone: no size check, no notification.
void AppendEventLog(std::string_view text);
// LogEvent of the message's text (at most 255 characters), severity 0.
void LogStringResource(MessageId id);

// Appends the task's location to text, each part after a CR: "Part Pogram:" and the
// program, "Linea: " and the source line number, "Codice: " and the source text. false
// (text unchanged) when the context is null or has no program, when its program counter
// has no line entry, or when the line has no compiled instruction.
bool AppendTaskLocation(std::string& text, const ExecutionContext* context);
// The same for the command's program context; false without a command or context.
bool AppendCommandLocation(std::string& text, const CommandRecord* command);

// The record bytes of one text at the given local time (for readers and tests).
std::string FormatEventLogRecord(std::string_view text, int month, int day, int year, int hour,
                                 int minute, int second);
