#pragma once
// A GSM modem in PDU mode on the master side of an openpty pair: the port under test opens the
// slave by its name. Its thread answers AT command lines (ended by CR) from a table and
// records each one and each PDU sent after a "> " prompt; the test injects unsolicited lines,
// silences it or changes an answer.
//
//   ATE0 / ATE1             echo off / on (on at start, as modems come), OK
//   AT+CLIP=1, AT           OK
//   AT+CPMS=...             +CPMS: <stored>,30,<stored>,30,<stored>,30, OK
//   AT+CMGS=<n>             "> ", then the PDU up to Ctrl-Z: +CMGS: <ref>, OK (or an answer set
//                           for "AT+CMGS", such as "+CMS ERROR: 500")
//   AT+CMGL=4               +CMGL: <index>,1,,<n> and the PDU line of each stored message, OK
//   AT+CMGD=<index>         deletes it: OK; +CMS ERROR: 321 for an index not stored
//   ATD..., ATA, ATH, AT+FCLASS=8, AT+CHLD=0   OK (a voice modem's calls; the test injects
//                           RING, VCON, NO CARRIER, DLE-shielded digits)
//   AT+VTX                  CONNECT, then voice samples DLE-stuffed up to DLE ETX: recorded
//                           un-stuffed, OK
//   anything else           ERROR
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class ScriptedModem {
 public:
  ScriptedModem();
  ~ScriptedModem();
  ScriptedModem(const ScriptedModem&) = delete;
  ScriptedModem& operator=(const ScriptedModem&) = delete;

  // Empty when the pair could not be made.
  const std::string& SlaveName() const { return slaveName_; }

  // The answer lines to a command that begins with prefix (any case), in place of the table's;
  // each line goes out as CR LF, line, CR LF.
  void SetAnswer(const std::string& prefix, const std::vector<std::string>& lines);
  // Silent: commands are still recorded, nothing is answered or echoed.
  void SetSilent(bool silent);
  // The message store that AT+CMGL=4 lists and AT+CMGD deletes from.
  void Store(int index, const std::string& pdu);
  std::vector<int> StoredIndexes() const;
  // Unsolicited bytes, in one write or one byte per write.
  enum class Pace { kWhole, kBytewise };
  bool Inject(const std::string& bytes, Pace pace = Pace::kWhole);

  // Every command line as received (without its CR), and every PDU (without Ctrl-Z).
  std::vector<std::string> Commands() const;
  std::vector<std::string> Pdus() const;
  // Every voice message received after AT+VTX, un-stuffed.
  std::vector<std::string> VoiceMessages() const;
  // Waits until count commands have come, at most timeoutMs (a generous bound).
  bool WaitForCommands(size_t count, int timeoutMs) const;

 private:
  void Run();
  void Take(char c);
  void Answer(const std::string& command);
  void Send(const std::string& bytes);
  std::string Listing() const;

  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string slaveName_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool echo_ = true;
  bool silent_ = false;
  bool inPdu_ = false;    // between the "> " prompt and Ctrl-Z
  bool inVoice_ = false;  // after AT+VTX's CONNECT, up to DLE ETX
  bool voiceDle_ = false;
  std::string voice_;
  std::vector<std::string> voiceMessages_;
  int reference_ = 0;
  std::string line_;
  std::map<std::string, std::vector<std::string>> answers_;  // by upper-case prefix
  std::map<int, std::string> store_;
  std::vector<std::string> commands_;
  std::vector<std::string> pdus_;
};

}  // namespace sim
