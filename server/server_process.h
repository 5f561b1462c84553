#pragma once
// The server process: switches, start-up, the main loop that turns thread messages into
// events, and shutdown.
//
//   WinMain: switches ─► RegServer / UnregServer: service file, exit
//            │           ShowConfiguration: set-up, print the tables, exit
//            ▼
//            another server owns the bus name? exit
//            monitor ─ priority ─ AllocatorLock ─ global set-up ─ languages
//            ─ (devices, workers, start-up programs: later) ─ bus name and factory
//            ─ main loop until the monitor quits ─ shutdown
#include <string>
#include <string_view>

// Position just after the first character of text that is one of delimiters; npos when none.
size_t FindCommandLineToken(std::string_view text, size_t from, std::string_view delimiters);

enum class ServerSwitch {
  None,               // start the server
  RegServer,          // install the bus registration and exit
  UnregServer,        // remove it and exit
  ShowConfiguration,  // run the set-up, print the machine configuration and exit
};

// At each "-" or "/" the whole rest of the line is compared, without regard to case, with
// "UnregServer", then "RegServer", then "ShowConfiguration"; the first match wins.
ServerSwitch ParseServerSwitch(std::string_view commandLine);

// The process: commandLine is the arguments after the program name joined by one blank;
// executablePath the program's absolute path. The exit code.
int WinMain(const std::string& commandLine, const std::string& executablePath);

// Step 7: GlobaleLingua and Lingua of ParametriGenerali. The language code (1 own texts,
// 2 ENG, 3 GER, 4 FRA, 5 SPA), also written to the global variable GlobaleLingua names.
int ApplyLanguageSettings();
