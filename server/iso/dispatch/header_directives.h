#pragma once
// The header directives of a CNC, drilling or lathe program: a line that starts with '>' asks
// the head for something outside its motion. Blanks and tabs are removed first; the keyword is the
// leading run of letters, digits and '_' (upper case), its value what follows '='.
//
//   PLC=name            the automation program name runs beside the channel; its end sets
//                       the head's PLC-done bit (PendingDoneBits), cleared at the start
//   PLC=name%WAIT       the same once the head's motion has gone out; the channel waits
//   ISO=program%process an ISO program on another process of the head's kind (a
//                       NOME_PROCESSO of its rows, else a NumeroTesta), started as by a
//                       program (depth 1; drilling: ISO text); program ISOCNC (ISOFORATRICE,
//                       ISOTORNIO) is the process's last chosen one ([process]
//                       UltimoProgrammaScelto of calvorin.ini in the system folder); retried with
//                       the program extension; its head's bit in the head-done mask is cleared
//   WAIT=a%b%PLC        once the head's motion has gone out: the channel waits until the
//                       heads of those processes and the head's automation program have
//                       ended; what has ended already is consumed
// CNC heads only:
//   FILE_ORIGINE, FILE_TOOL, FILE_CORREZIONI, FILE_PARAMETRI, FILE_FUNZIONI_MG = path
//                       the table read from that file, which must lie in the system folder
//                       or a folder of the head's configured tables, without ".."; origin
//                       and tool files also clear the head's current origin or tool
//   CONFIGURA_TESTE_CNC .. FINE_CONFIGURA_TESTE_CNC
//                       BASE_<key>= then TESTA<n>_<key>= lines (n = 1, 2 ...) build rows
//                       that replace the channel's processes at the end of the block
//
// A process is the head its row runs on: the row's own head with Multiprocesso (drilling:
// always), otherwise the head of the channel running for that process (none running: it has
// ended).
// Unknown keywords, and the four value keywords without '=', are ignored.
//
// Results: 0 done or ignored, 1 an error (the block step logs 160 and ends the program),
// -999 the head's motion is still going out (the block's wait word is 1 and the step counter
// 0: the step runs the directive again). Caller holds ExecutiveLock (the kind's thread).
#include <cstdint>
#include <string>
#include <string_view>

struct CommandRecord;

inline constexpr int16_t kDirectiveDone = 0;
inline constexpr int16_t kDirectiveError = 1;
inline constexpr int16_t kDirectiveRetry = -999;

inline constexpr size_t kDirectiveTextMax = 254;  // characters after '>'
inline constexpr size_t kDirectiveKeywordMax = 94;
inline constexpr size_t kConfigurationKeyTextMax = 127;  // ChiaveInputControllo
inline constexpr int kConfigurationRows = 32;

inline constexpr const char* kLastChosenFile = "calvorin.ini";
inline constexpr const char* kLastChosenKey = "UltimoProgrammaScelto";

struct HeaderDirective {
  std::string keyword;    // upper case
  bool assigned = false;  // '=' follows the keyword
  std::string value;      // after '=', up to a line feed or carriage return
};

// The parts of a directive text (the '>' already off): false when the text is longer than
// 254 characters or its keyword longer than 94.
bool ParseHeaderDirective(std::string_view text, HeaderDirective& directive);

struct IsoBlock;
// A block the line parser gave for a '>' line: the block step runs it with
// ExecuteHeaderDirectiveCnc and, on 1, logs ReportBlockStepErrorCnc (160) and ends the program.
bool IsHeaderDirectiveBlock(const IsoBlock& block);

// The directive in the channel's current block (its text after '>').
int16_t ExecuteHeaderDirectiveCnc(CommandRecord* channel);
int16_t ExecuteHeaderDirectiveForatrice(CommandRecord* channel);
int16_t ExecuteHeaderDirectiveTornio(CommandRecord* channel);
// The same for a given text (the '>' already off).
int16_t ExecuteHeaderDirectiveTextCnc(CommandRecord* channel, std::string_view text);

// The head a process's configuration row of the kind runs on; -1 when it has none now (it has
// ended).
int16_t ProcessHeadCnc(int row);
int16_t ProcessHeadForatrice(int row);
int16_t ProcessHeadTornio(int row);
