// A program's e-mail and SMS on the server program over the bus (run_server_bus_tests.sh, part
// "comm": a machine copy of its own with GSM_GPRS&EMail on, named in VELOMARCH_COMM_MACHINE).
// Before its first call starts the server, the test lays its peers into the copy: an SMTP
// server (python3-aiosmtpd, STARTTLS required, a throwaway CA named in MailCaFile) and the
// scripted GSM modem on a pty mapped as COM4; comunication.txt at mode 0600 with profile 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/safearray.h"
#include "platform/com/tests/fakes/recording_sink.h"
#include "server/process/tests/bus/child_process.h"
#include "server/remote/tests/scripted_peer.h"
#include "sim/modem/scripted_modem.h"

namespace {

using bus_testing::kHangGuard;
using com::testing::RecordingSink;
using SteadyClock = std::chrono::steady_clock;

// Runs one automation program that sends a mail and a text message, and checks both at the far
// end, in what the SMTP peer and the scripted modem recorded. SetUp writes certificates, settings,
// registry entries and the program into the machine folder before it creates the proxy, because
// that call starts the server on the folder. The test then waits for a completion event in the
// sink, and only afterwards reads the result globals, the peers' records and the event logs. SetUp
// needs a fresh folder: its copy of the CA file throws when the target exists.
constexpr int kGpSubSystem = 1;
constexpr int kNotifyKey = 62;
// Written into the settings, expected in the SMTP login and searched for in the event logs, so it
// has to be a text that nothing else would log.
constexpr const char* kPassword = "pw-cella2-at-rest";
constexpr const char* kNumber = "+393331234567";
constexpr const char* kMessage = "Ciclo finito";

// An unset variable reads as empty, so callers have one case to test.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string RemoteTests() { return std::string(SERVER_TEST_DATA) + "/../../remote/tests"; }

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The condition is tried before the clock is looked at, so it runs at least once, and one that
// already holds costs no sleep.
bool PollUntil(const std::function<bool()>& condition) {
  const SteadyClock::time_point until = SteadyClock::now() + kHangGuard;
  while (!condition()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What python3-gammu reads in an SMS-SUBMIT PDU: "<number>|<text>".
std::string GammuReads(const std::string& pdu) {
  // 2>&1 puts a Python error into the returned text, so a PDU that does not decode shows its
  // reason in the failed comparison.
  const std::string command =
      "/usr/bin/python3 -c \"import gammu,sys; d=gammu.DecodePDU(bytes.fromhex(sys.argv[1]),"
      "True); sys.stdout.write(d['Number']+'|'+d['Text'])\" " +
      pdu + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The modem is a plain member, so its pty exists before SetUp writes the pty's name into the
// registry. Both peers are declared before proxy_ and are therefore destroyed after it.
class CommOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = Environment("VELOMARCH_COMM_MACHINE");
    if (machine_.empty()) GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the copy";
    ASSERT_FALSE(modem_.SlaveName().empty()) << "no pty for the modem";
    const std::string certs = (machine_ / "certs").string();
    std::filesystem::create_directories(certs);
    // Must come before the peer, which is given the server.pem and server.key made here. The
    // ca.pem of the same run is what the mail client needs to accept that certificate.
    ASSERT_EQ(std::system(("bash " + RemoteTests() + "/make_test_certs.sh " + certs).c_str()), 0);
    std::filesystem::copy_file(certs + "/ca.pem", machine_ / "mailca.pem");
    smtp_ = std::make_unique<server_testing::ScriptedPeer>(
        "smtp_tls_peer.py", R"({"mode": "starttls", "cert": ")" + certs +
                                R"(/server.pem", "key": ")" + certs + R"(/server.key"})");
    ASSERT_GT(smtp_->Port(), 0) << "the SMTP peer gave no port";

    const std::filesystem::path settings = machine_ / "comunication.txt";
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before its mode changes. The entries ending in _1 are the ones that -EML/1 and -SMS/1 in
    // MAIL.PP pick.
    std::ofstream(settings, std::ios::binary)
        << "[ParametriGenerali]\r\nNumeroSeriale=4\r\nMassimoNumeriTelefonici=1\r\n"
           "MassimoSMS=1\r\n[Rubrica]\r\nNumeroTelefono_1="
        << kNumber << "\r\n[SMS]\r\nMessaggio_1=" << kMessage
        << "\r\n[E-MAIL]\r\nOggetto_1=Pezzi fatti\r\nNome_Mittente_1=Cella 2\r\n"
           "Indirizzo_Mittente_1=cella2@example.com\r\nNome_Destinatario_1_1=Turno\r\n"
           "Indirizzo_Destinatario_1_1=turno@example.com\r\nContenuto_1=Conteggio\r\n"
           "[E-MAIL-Server]\r\nServerPosta=127.0.0.1\r\nUser=cella2\r\nPassword="
        << kPassword << "\r\n";
    ::chmod(settings.c_str(), 0600);
    std::ofstream(machine_ / "registry.reg", std::ios::app | std::ios::binary)
        << "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\SerialPorts]\r\n\"COM4\"=\"" << modem_.SlaveName()
        << "\"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchSRV]\r\n\"SmtpPort\"=\""
        << smtp_->Port() << "\"\r\n\"MailCaFile\"=\"C:\\\\mailca.pem\"\r\n";
    std::filesystem::create_directories(machine_ / "GP");
    // G10 and G11 start at 7, so a 0 read later shows that EML and SMS wrote their results.
    std::ofstream(machine_ / "GP/MAIL.PP", std::ios::binary)
        << "-LET/G5,42\r\n-LET/G10,7\r\n-LET/G11,7\r\n-EML/1,G10,Pezzi,G5,4,0\r\n-SMS/1,G11\r\n"
           "-END\r\n";

    // The first call starts the server on the copy as it now stands.
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
    sink_ = std::make_shared<RecordingSink>();
    // The cookie ties later starts to this sink: a program started with it reports its end here.
    ASSERT_EQ(proxy_->Advise(sink_, &cookie_), com::S_OK);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion in SetUp, when there may be no proxy
    // yet.
    if (!proxy_) return;
    EXPECT_EQ(proxy_->Unadvise(cookie_), com::S_OK);
    proxy_->Release();
  }

  int Completions() const {
    int count = 0;
    for (const std::string& event : sink_->Events())
      if (event.rfind("OnCompleteCommand(", 0) == 0) ++count;
    return count;
  }
  // Reads the range index to index, a single value. Without a usable array it gives -1, which
  // differs from both the 0 of a success and the 7 set beforehand.
  double Global(int index) {
    int count = 0;
    com::VARIANT values;
    int error = -1;
    EXPECT_EQ(proxy_->GetSubSystemRegistry(kGpSubSystem, com::BSTR("Global"), index, index, &count,
                                           &values, &error),
              com::S_OK);
    EXPECT_EQ(error, 0);
    if (!values.IsArray() || values.ArrayValue() == nullptr ||
        values.ArrayValue()->Doubles() == nullptr || values.ArrayValue()->Doubles()->empty())
      return -1.0;
    return values.ArrayValue()->Doubles()->front();
  }
  // Takes in each file whose name starts with VosError, in whatever subfolder and with whatever
  // ending.
  std::string EventLogs() const {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_))
      if (entry.path().filename().string().rfind("VosError", 0) == 0) text += ReadAll(entry.path());
    return text;
  }

  std::filesystem::path machine_;
  sim::ScriptedModem modem_;
  std::unique_ptr<server_testing::ScriptedPeer> smtp_;
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
  std::shared_ptr<RecordingSink> sink_;
  uint32_t cookie_ = 0;
};

TEST_F(CommOnTheBus, AProgramsMailAndSmsLeaveThroughTheirPeersAndTheProgramEndsOnce) {
  // The GSM thread greets the modem at the server's start.
  ASSERT_TRUE(modem_.WaitForCommands(2, 60000)) << "the GSM thread never spoke to COM4";
  com::VARIANT none;
  int error = -1;
  ASSERT_EQ(proxy_->ExecSubSystemProcess(kGpSubSystem, com::BSTR("C:\\GP\\"), com::BSTR("MAIL.PP"),
                                         com::BSTR(""), 0, 0, &none, kNotifyKey, &error,
                                         static_cast<int>(cookie_)),
            com::S_OK);
  EXPECT_EQ(error, 0);
  // Waits for more than 0, not for exactly 1: two quick completions would otherwise be waited on
  // until the bound. The exact count is checked after the pause.
  ASSERT_TRUE(PollUntil([&] { return Completions() > 0; })) << "the program never completed";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second one would be here
  EXPECT_EQ(Completions(), 1);

  EXPECT_EQ(Global(10), 0.0) << "EML's result";
  EXPECT_EQ(Global(11), 0.0) << "SMS's result";

  const std::string smtp = smtp_->Commands();
  // tls=1 in the peer's record ties the login to the encrypted connection; a login sent in clear
  // would not match.
  EXPECT_NE(smtp.find(std::string("AUTH cella2 ") + kPassword + " tls=1\n"), std::string::npos)
      << smtp;
  EXPECT_NE(smtp.find("RCPT turno@example.com\nDATA "), std::string::npos) << smtp;
  std::string data = smtp_->Data();
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  // G5 is 42, and the 4 and 0 in the -EML line give it four places and no decimals: "Pezzi" and "
  // 42" make nine characters. The size is tested first because size() - 9 would wrap around on
  // shorter data.
  EXPECT_TRUE(data.size() >= 9 && data.compare(data.size() - 9, 9, "Pezzi  42") == 0) << data;

  const std::vector<std::string> pdus = modem_.Pdus();
  ASSERT_EQ(pdus.size(), 1u);
  EXPECT_EQ(GammuReads(pdus[0]), std::string(kNumber) + "|" + kMessage);

  // Read last, after the login that used the password, so the search covers what the run has
  // logged up to here.
  EXPECT_EQ(EventLogs().find(kPassword), std::string::npos) << "the password in the event log";
}

}  // namespace
