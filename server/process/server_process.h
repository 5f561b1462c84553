#pragma once
// The server process: switches, start-up, the main loop that turns thread messages into
// events, and shutdown.
//
//   WinMain: switches ─► RegServer / UnregServer: service file, exit
//            │           ShowConfiguration: set-up, print the tables, exit
//            ▼
//            another server owns the bus name? exit
//            monitor ─ priority ─ AllocatorLock ─ global set-up ─ languages
//            ─ field-bus modules ─ workers and timers ─ boot programs ─ bus name and factory
//            ─ main loop until the monitor quits ─ shutdown: machine stop, field bus and
//            tasks, workers joined, then tables, pools, globali.zet and modules released
#include <cstdint>
#include <string>
#include <string_view>

// Position just after the first character of text that is one of delimiters; npos when none.
size_t FindCommandLineToken(std::string_view text, size_t from, std::string_view delimiters);

enum class ServerSwitch {
  None,               // start the server
  RegServer,          // install the bus registration and exit
  UnregServer,        // remove it and exit
  ShowConfiguration,  // run the set-up, print the machine configuration and exit
  Help,               // print the usage and exit 0
  Unknown,            // print the usage and exit 2: never start a server nobody asked for
};

// At each "-" or "/" the whole rest of the line is compared, without regard to case, with
// "UnregServer", then "RegServer", then "ShowConfiguration"; the first match wins. With no
// match, a blank line starts the server, "-h", "--help", "-?" or "/?" asks for the usage,
// and anything else is unknown.
ServerSwitch ParseServerSwitch(std::string_view commandLine);

// The usage text: the switches the program knows and what each does.
std::string ServerUsage();

// Exit codes besides 0 (a normal run, or another server already serving).
inline constexpr int kExitCannotServe = 1;  // the set-up stopped, or no bus to serve on
inline constexpr int kExitUsage = 2;        // an argument the program does not know

// How long the server waits, once shut down, before it leaves the bus: calls still running
// on live objects (an end by signal, or by the bus going) settle for 1000 ms. After the idle
// end no object is left, so the server leaves at once, 5000 ms after its last object went
// and its shutdown.
uint32_t SettleBeforeLeavingBusMs(int32_t liveObjects);

// The process: commandLine is the arguments after the program name joined by one blank;
// executablePath the program's absolute path. The exit code.
int WinMain(const std::string& commandLine, const std::string& executablePath);

// Step 7: GlobaleLingua and Lingua of ParametriGenerali. The language code (1 own texts,
// 2 ENG, 3 GER, 4 FRA, 5 SPA), also written to the global variable GlobaleLingua names.
int ApplyLanguageSettings();

// ---- the executive's part of start-up and shutdown ----

// What the program puts behind the seams of the lower folders: the executive's services
// (the motion cancel), the main loop's completion of message 1030, the global operations'
// drive modules, the emergency stop, the field-bus shutdown and loader steps, and device
// discovery's reset of the watched real-time data. RunExecutiveStartup installs them before
// any worker starts; the shutdown removes them once the workers are joined.
void InstallServerServices();
void UninstallServerServices();
// The subsystem operations the methods and the language call (part of the services above).
void InstallServerSubSystemOperations();

// Start-up steps 8-12: (driver host,) field-bus modules, Sercos ring, workers, EtherCAT,
// boot programs. After the global set-up, on the main thread, with ServerMainLoop() set.
void RunExecutiveStartup();
// Shutdown steps 1-6: machine stop, field bus and tasks, programs, rings, then the workers
// joined and only then the tables, pools and modules released.
void RunExecutiveShutdown();
// The shortened form after an exception.
void RunShortenedShutdown();

// ---- start-up steps that tests and the program replace ----

#include <functional>

// Step 8 (the module loader by default).
struct StartupSteps {
  std::function<void()> loadFieldbusModules;
};
StartupSteps& TheStartupSteps();

// The in-process driver host: started with the machine's device list before step 8 and
// stopped once the driver device is closed. Installed by the program (it links the
// driver); without it the server runs with whatever devices exist.
struct DriverHostControl {
  std::function<void()> start;
  std::function<void()> stop;
};
void SetDriverHostControl(DriverHostControl control);
void StartInProcessDriverHost();
void StopInProcessDriverHost();  // once; later calls do nothing
