#pragma once
// The ParametriGenerali settings of sistema.txt, read once at start-up and read-only after.
// Field names are the keys ("-" and "&" spelt "_"); the defaults below are those written
// back into the file when a key is missing. 16-bit keys are held as int16_t, 32-bit keys as
// int32_t, real keys as double, texts as strings of at most 127 characters. Every subsystem
// reads them; the reader is config's (general_parameters_reader.h).
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

struct GeneralParameters {
  // ---- program execution and messages ----
  int32_t NumeroLocali = 32;             // locals of every program context; at least 32
  int32_t NumeroIstruzioniMax = 64;      // instructions per pass of the process-step thread
  int32_t NumeroIstruzioniMaxWait = 64;  // rounds of the I/O-wait thread
  double TempoScansione = 0.050;         // s, as written in the file
  int32_t TempoScansioneMs = 50;         // ms, period of timer 9: 10 to 150, else 50
  int16_t SeGlobaleErroreNoDISM1 = 1;
  int16_t ReturnLocalFromEndTask = 1;  // by-reference locals go back to the starter
  int16_t FlagHoldG8183 = 1;
  int16_t EmergencyOnError = 1;  // 1: an error stop also sends the emergency command
  double WaitSEC = 0.03;         // s
  int16_t GraficaCNC = 1;        // graphics notifications of CNC and lathe heads
  int16_t FlagFastWaitIO = 0;
  int16_t GlobaleBloccoMovimentazione = 0;  // global variable that blocks manual commands
  int TimeBeforeSendErrorToGUI = 30;        // s after start during which errors go to a box, 0-32
  int32_t TimeBeforeSendErrorToGUIMs = 30000;  // the same in ms: 0 to 32000
  int16_t NoDisplayMachineGroupError = 0;
  int NoMessageBox = 0;  // 1: no box during that time either (32-bit)
  int32_t SPDLockCommandRunning = 1;
  int16_t GlobaleNumeroAllarmi = 0;  // global variable counting alarms; never negative
  int16_t IO_PLC_management = 0;
  std::string PartProgramG89;                 // program of the G89 canned cycle
  std::string FileCorrezione = "Correz.txt";  // as written (leading blanks removed)
  std::string FileCorrezionePath;             // the same after the path rule (a Windows path)
  std::string XilinxFileETHEL = "dsteb3.bin";

  // ---- number formatting: decimals and total digits ----
  int16_t NumeriDecimali = 3;
  int16_t NumeriCifre = 10;
  int16_t NumeriDecimaliDRT = 3;
  int16_t NumeriCifreDRT = 7;
  int16_t NumeriDecimaliFILE = 4;
  int16_t NumeriCifreFILE = 10;

  // ---- field buses ----
  int32_t NumeroByteReadFieldBus = 8;   // input bytes of the field-bus exchange
  int32_t NumeroByteWriteFieldBus = 8;  // output bytes
  int16_t ModuloFieldBusHilscher = 0;
  int16_t ModuloFieldBusSofting = 0;
  int16_t ModuloTwinCAT = 0;  // also binds the TwinCAT I/O library at start-up
  int16_t ModuloCanOpenDS = 0;
  int16_t ModuloPellor = 0;
  int16_t ModuloController = 0;
  int16_t ModuloFieldBusTCP_IO = 0;  // key "ModuloFieldBusTCP-IO"
  int16_t ModuloFieldBusCanOpen = 0;
  int16_t ModuloHID = 0;
  int16_t EtherCAT = 0;  // EtherCAT mode, 0 none
  int32_t EtherCAT_Interrupt_20_21_22_23 = 0;
  int16_t NumberRetryFieldbus = 0;  // failed exchanges tolerated
  std::string MAC_ADDRESS = "0";    // first EtherCAT port, 12 hexadecimal digits
  std::string File_MAC_ADDRESS = "File_MAC_ADDRESS.txt";  // overrides both addresses
  int16_t VolantinoECS = 0;                               // selects the keyboard hook
  int16_t ECSVolantinoSuRapido = 0;

  // ---- values handed to the driver ----
  int32_t Campionatura = 10000;  // machine cycle, us
  int32_t TickMicro = 1;
  int32_t TickCounter = 1;
  double Time_collision_latency = 0;
  double Time_wait_disable_AxesDefaultLock = 0;
  double Time_NoCheckOverRunMicro = 0;
  int32_t GeneralStatus = 0;  // value of the expression; 0 when it does not evaluate
  double TolleranzaCerchio = 1;
  double ClockCPUMegaHerz = 0;
  double KN = 0.0;
  int16_t NUMBER_SAMPLE_SWITCH_PORT = 0;
  int16_t FALSETRUE_LOGIC_SAMPLE_SWITCH = 1;
};

namespace settings_detail {
// The one instance once made (server_globals.cpp): the path reads it block after block, so
// the check is inline and the call, with its guard, is made only the first time.
extern std::atomic<GeneralParameters*> instance;
GeneralParameters& MakeSettings();
}  // namespace settings_detail

// The one instance.
inline GeneralParameters& Settings() {
  GeneralParameters* settings = settings_detail::instance.load(std::memory_order_acquire);
  return settings != nullptr ? *settings : settings_detail::MakeSettings();
}
