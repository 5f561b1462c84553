#pragma once
// A simulated slave mailbox: the master writes a mailbox frame into the SM0 area, the slave's
// CoE and SoE servers answer into SM1, which a read empties. Objects live in a dictionary the test
// fills and reads back.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim::ethercat {

struct CoeObject {
  std::vector<std::uint8_t> value;
  bool readOnly = false;
  // A written value, read as a little-endian number, must lie in this range.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
};

// Faults on the next answers, each used up as it acts.
struct MailboxFaults {
  int lose = 0;                  // answers never put in SM1
  bool repeat = false;           // the next answer put in SM1 twice, same counter
  bool wrongToggle = false;      // the next upload segment carries the other toggle
  bool oversizedLength = false;  // the next answer's mailbox length field set to 0xFFF0
  bool skipPacket = false;       // the next FoE data packet carries the number after its own
  int packetOffset = 0;          // added to the next FoE data packet's number
  int sizeDelta = 0;             // added to the next segmented upload's announced size
  std::uint16_t soeError = 0;    // the next SoE answer: an error with this code
  int foeBusy = 0;               // FoE data packets of a write answered busy, not taken
};

class MailboxSlave {
 public:
  MailboxSlave(std::uint16_t outStart, std::uint16_t outLength, std::uint16_t inStart,
               std::uint16_t inLength)
      : outStart_(outStart), outLength_(outLength), inStart_(inStart), inLength_(inLength) {}

  std::map<std::pair<std::uint16_t, std::uint8_t>, CoeObject>& Dictionary() { return objects_; }
  // SoE parameters by IDN: a write stores its data, a read returns them (in fragments when
  // they do not fit SM1), an unknown IDN answers with error 0x1001.
  std::map<std::uint16_t, std::vector<std::uint8_t>>& Idns() { return idns_; }
  // After each write response, a notification of this kind (0: none) for the IDN.
  std::uint8_t& NotifyKind() { return notifyKind_; }
  // The notification carries the data-state element flag (0x01).
  bool& NotifyDataState() { return notifyDataState_; }
  // FoE files by name: a read sends packets of SM1 size - 12 bytes, each after the
  // acknowledge of the one before, ended by a shorter (or an empty) packet; an unknown name
  // answers error 1. A read of a name in FoeErrors() answers that error and its text.
  // A write acknowledges the request (packet 0) and each data packet in order; the packet
  // shorter than SM0 size - 12 stores the file under its name. A repeated packet is
  // acknowledged again, one out of order answers error 5; a name in FoeErrors() its error.
  std::map<std::string, std::vector<std::uint8_t>>& Files() { return files_; }
  std::map<std::string, std::pair<std::uint32_t, std::string>>& FoeErrors() { return foeErrors_; }
  MailboxFaults& Faults() { return faults_; }
  // Every SDO request frame received, whole (the test reads what the master sent).
  const std::vector<std::vector<std::uint8_t>>& Received() const { return received_; }
  std::size_t AnswersWaiting() const { return answers_.size(); }

  // A register write or read through the slave at ado: true when it touched a mailbox.
  // A read of a full SM1 returns its frame and counts 1 in wkc; an empty one counts nothing.
  bool Write(std::uint16_t ado, const std::uint8_t* data, std::size_t n);
  bool Read(std::uint16_t ado, std::uint8_t* data, std::size_t n, bool& full);

 private:
  void Coe(const std::uint8_t* frame, std::size_t n);
  void Soe(const std::uint8_t* frame, std::size_t n);
  void Foe(const std::uint8_t* frame, std::size_t n);
  void FoePacket();
  void FoeWrite(const std::uint8_t* p, std::size_t n);
  void Information(const std::uint8_t* p, std::size_t n);
  // The protocol's bytes from its header on; the mailbox header added.
  void Answer(std::vector<std::uint8_t> payload, std::uint8_t type = 3);
  void Abort(std::uint16_t index, std::uint8_t sub, std::uint32_t code);
  void Sdo(std::uint8_t command, std::uint16_t index, std::uint8_t sub, const std::uint8_t* data,
           std::size_t length);
  void Store(std::uint16_t index, std::uint8_t sub, const std::vector<std::uint8_t>& value);

  std::uint16_t outStart_, outLength_, inStart_, inLength_;
  std::map<std::pair<std::uint16_t, std::uint8_t>, CoeObject> objects_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> idns_;
  std::uint8_t notifyKind_ = 0;
  bool notifyDataState_ = false;
  std::map<std::string, std::vector<std::uint8_t>> files_;
  std::map<std::string, std::pair<std::uint32_t, std::string>> foeErrors_;
  struct {
    bool active = false;
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    std::uint32_t packet = 0;
  } foe_;
  struct {
    bool active = false;
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t packet = 0;  // the last one taken
  } foeWrite_;
  MailboxFaults faults_;
  std::deque<std::vector<std::uint8_t>> answers_;
  std::vector<std::vector<std::uint8_t>> received_;
  std::uint8_t counter_ = 0;
  // The transfer under way.
  struct Transfer {
    bool active = false, upload = false;
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    std::uint8_t toggle = 0;
    std::uint32_t size = 0;
    std::vector<std::uint8_t> bytes;
    std::size_t done = 0;
  } transfer_;
};

}  // namespace sim::ethercat
