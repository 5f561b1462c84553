#pragma once
// The drilling motion executor's pieces built so far: the report of a refused motion request
// of a drilling head. Callers hold ExecutiveLock (the drilling block thread).
#include "server/records/message_ids.h"

struct CommandRecord;

// Logs at severity -5: for code 19 "Asse in oltre corsa" alone, else the message's text and
// the code; then, for a drilling channel command, "\r" "Part Pogram:" and the name of the
// open program it reads, and "\r" "Codice: " and the text of its block in execution. At
// most 320 characters, cut at the end.
void ReportHeadErrorForatrice(CommandRecord* command, MessageId text, int code);
