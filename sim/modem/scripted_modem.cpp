/*
 * Plays a modem on the master side of a pseudo-terminal. Run polls for bytes and hands each to
 * Take, which treats it as voice, PDU text or part of a command line, depending on the current
 * mode. A finished command goes to Answer, which replies through Send and may change the mode. Run
 * holds mutex_ around this whole chain, so Take, Answer, Send and Listing must not lock it again.
 * The thread starts only when the setup succeeded.
 */
#include "sim/modem/scripted_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace sim {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "\r\n" + line + "\r\n";
  return out;
}

constexpr char kCtrlZ = 0x1A;
constexpr char kEscape = 0x1B;

}  // namespace

ScriptedModem::ScriptedModem() {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
  // The master is the modem's line: no echo or line editing of its own.
  termios t{};
  if (::tcgetattr(master_, &t) == 0) {
    ::cfmakeraw(&t);
    (void)::tcsetattr(master_, TCSANOW, &t);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  slaveName_ = name;
  thread_ = std::thread([this] { Run(); });
}

ScriptedModem::~ScriptedModem() {
  // There is no thread to join when the constructor returned early. Otherwise the byte ends a poll
  // that has no timeout, and the descriptors are closed only after the join because the thread
  // uses them.
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {master_, slave_, wake_[0], wake_[1]})
    if (fd >= 0) (void)::close(fd);
}

void ScriptedModem::SetAnswer(const std::string& prefix, const std::vector<std::string>& lines) {
  std::lock_guard lock(mutex_);
  // An empty list makes the command go unanswered while it is still recorded.
  answers_[Upper(prefix)] = lines;
}

void ScriptedModem::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void ScriptedModem::Store(int index, const std::string& pdu) {
  std::lock_guard lock(mutex_);
  store_[index] = pdu;
}

std::vector<int> ScriptedModem::StoredIndexes() const {
  std::lock_guard lock(mutex_);
  std::vector<int> out;
  for (const auto& [index, pdu] : store_) out.push_back(index);
  return out;
}

bool ScriptedModem::Inject(const std::string& bytes, Pace pace) {
  // Held for all the bytes, even one by one, so that no reply or echo lands among them. Silence
  // does not hold injected bytes back.
  std::lock_guard lock(mutex_);
  if (pace == Pace::kWhole)
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  for (char c : bytes)
    if (::write(master_, &c, 1) != 1) return false;
  return true;
}

std::vector<std::string> ScriptedModem::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::string> ScriptedModem::Pdus() const {
  std::lock_guard lock(mutex_);
  return pdus_;
}

bool ScriptedModem::WaitForCommands(size_t count, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  // The wait releases mutex_ so that Run can record commands; a count already reached returns at
  // once.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return commands_.size() >= count; });
}

void ScriptedModem::Run() {
  pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A stop wins over bytes that are waiting on the master.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buffer[512];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) continue;  // EIO while no slave is open: the next open brings bytes again
    std::lock_guard lock(mutex_);
    for (ssize_t i = 0; i < got; ++i) Take(buffer[i]);
    changed_.notify_all();
  }
}

void ScriptedModem::Send(const std::string& bytes) {
  if (!silent_) (void)!::write(master_, bytes.data(), bytes.size());
}

std::vector<std::string> ScriptedModem::VoiceMessages() const {
  std::lock_guard lock(mutex_);
  return voiceMessages_;
}

void ScriptedModem::Take(char c) {
  // Voice comes before the echo, so samples are not echoed. The bytes 41 10 10 10 03 (hex) record
  // 41 10 and end the message. After a DLE, a byte other than DLE or ETX is dropped together with
  // it.
  if (inVoice_) {
    constexpr char kDle = 0x10, kEtx = 0x03;
    if (voiceDle_) {
      voiceDle_ = false;
      if (c == kEtx) {
        inVoice_ = false;
        voiceMessages_.push_back(voice_);
        voice_.clear();
        Send(Lines({"OK"}));
      } else if (c == kDle) {
        voice_ += kDle;
      }
    } else if (c == kDle) {
      voiceDle_ = true;
    } else {
      voice_ += c;
    }
    return;
  }
  if (echo_) Send(std::string(1, c));
  if (inPdu_) {
    // Ctrl-Z records the PDU; Escape discards it and gets a plain OK. CR and LF are left out, so a
    // PDU sent over several lines is stored as one string.
    if (c == kCtrlZ || c == kEscape) {
      inPdu_ = false;
      if (c == kCtrlZ) {
        pdus_.push_back(line_);
        // Looked up by this exact key, not by prefix. The reference number advances only when no
        // answer is set, and the first one is 1.
        auto custom = answers_.find("AT+CMGS");
        Send(custom != answers_.end() ? Lines(custom->second)
                                      : Lines({"+CMGS: " + std::to_string(++reference_), "OK"}));
      } else {
        Send(Lines({"OK"}));
      }
      line_.clear();
    } else if (c != '\r' && c != '\n') {
      line_ += c;
    }
    return;
  }
  // LF is ignored and CR ends the line, so CR LF gives one command, and a bare CR records none.
  if (c == '\n') return;
  if (c != '\r') {
    line_ += c;
    return;
  }
  std::string command;
  command.swap(line_);
  if (command.empty()) return;
  commands_.push_back(command);
  Answer(command);
}

std::string ScriptedModem::Listing() const {
  std::string out;
  for (const auto& [index, pdu] : store_) {
    // The length counts the octets after the service-centre field.
    long centre = pdu.size() >= 2 ? std::strtol(pdu.substr(0, 2).c_str(), nullptr, 16) : 0;
    // A PDU of 40 hex digits that begins with 07 has 20 octets: less the length octet and the 7 it
    // counts, 12 are listed. A PDU too short for its centre field gives 0.
    long octets = std::max(0L, static_cast<long>(pdu.size() / 2) - 1 - centre);
    out += "\r\n+CMGL: " + std::to_string(index) + ",1,," + std::to_string(octets) + "\r\n" + pdu +
           "\r\n";
  }
  return out + Lines({"OK"});
}

void ScriptedModem::Answer(const std::string& command) {
  const std::string upper = Upper(command);
  // Tested before the set answers, so that one set for AT+CMGS replaces the result after the PDU
  // and not the prompt. PDU mode begins even when silence holds the prompt back.
  if (upper.starts_with("AT+CMGS=")) {
    Send("\r\n> ");
    inPdu_ = true;
    return;
  }
  // The longest prefix the test set wins over the table.
  const std::vector<std::string>* custom = nullptr;
  size_t longest = 0;
  for (const auto& [prefix, lines] : answers_)
    if (upper.starts_with(prefix) && prefix.size() >= longest) {
      // With >= an empty prefix matches too, as a fallback for commands without a longer match.
      custom = &lines;
      longest = prefix.size();
    }
  // A set answer also replaces the command's effect: with one for AT+CMGD nothing is deleted, and
  // with one for AT+VTX voice mode does not begin.
  if (custom != nullptr) {
    Send(Lines(*custom));
  } else if (upper == "ATE0" || upper == "ATE1") {
    // The command's own characters were already echoed under the old setting.
    echo_ = upper == "ATE1";
    Send(Lines({"OK"}));
  } else if (upper == "AT" || upper == "AT+CLIP=1") {
    Send(Lines({"OK"}));
  } else if (upper.starts_with("ATD") || upper == "ATA" || upper == "ATH" ||
             upper == "AT+FCLASS=8" || upper == "AT+CHLD=0") {
    Send(Lines({"OK"}));
  } else if (upper == "AT+VTX") {
    Send(Lines({"CONNECT"}));
    inVoice_ = true;
  } else if (upper.starts_with("AT+CPMS")) {
    const std::string n = std::to_string(store_.size());
    Send(Lines({"+CPMS: " + n + ",30," + n + ",30," + n + ",30", "OK"}));
  } else if (upper == "AT+CMGL=4") {
    Send(Listing());
  } else if (upper.starts_with("AT+CMGD=")) {
    // Skips the 8 characters of "AT+CMGD=". Parsing stops at the first non-digit, so "3,0" deletes
    // index 3.
    const int index = std::atoi(upper.c_str() + 8);
    Send(Lines({store_.erase(index) == 1 ? "OK" : "+CMS ERROR: 321"}));
  } else {
    Send(Lines({"ERROR"}));
  }
}

}  // namespace sim
