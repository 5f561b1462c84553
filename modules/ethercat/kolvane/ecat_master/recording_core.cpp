/*
 * Stands in for the master library by logging calls and returning preset results. Constructing a
 * RecordingLibrary registers a factory, the factory builds a RecordingCore for a device, and
 * CreateMaster on that core builds a RecordingMaster. Core and master both hold a reference to the
 * one library object, append to its call list and take their return values from its fields, so the
 * library must outlive them. Traffic the other way starts in the test, through the stored client
 * and callback pointers or through Answer.
 */
#include "modules/ethercat/kolvane/ecat_master/recording_core.h"

#include <cstdlib>
#include <cstring>

namespace ecatmaster {
namespace {

// Master and mailbox are one object, so the pointer from Mailbox() lives exactly as long as the
// master.
class RecordingMaster final : public IEcMaster, public IEcMailbox {
 public:
  RecordingMaster(RecordingLibrary& lib, const TEcMasterDesc& desc) : lib_(lib), desc_(desc) {}
  IEcMailbox* Mailbox() override { return this; }
  int RequestState(std::uint16_t state) override {
    lib_.calls.push_back({"RequestState", {}, state, 0});
    // Without followRequests the state stays where the test put it, which lets a test hold a
    // transition open or refuse it.
    if (lib_.followRequests) lib_.state = state;
    return 0;
  }
  std::uint16_t GetState() override {
    lib_.calls.push_back({"GetState", {}, lib_.state, 0});
    return lib_.state;
  }
  int AddSlave(const std::uint8_t* d, std::size_t size) override {
    // The bytes are copied into the log, so the caller may drop its buffer as soon as the call
    // returns.
    lib_.calls.push_back({"AddSlave", {d, d + size}, 0, 0});
    return lib_.addSlaveResult;
  }
  int AddCyclicFrame(const std::uint8_t* d, std::size_t size) override {
    lib_.calls.push_back({"AddCyclicFrame", {d, d + size}, 0, 0});
    return 1;
  }
  std::uint32_t MailboxStateStart() const override { return desc_.mailboxStateStart; }
  std::uint16_t MailboxStateBits() const override { return desc_.mailboxStateCount; }

  std::uint8_t* AllocCommand(std::uint32_t size) override {
    // Zeroed memory, and at least one byte, so that a size of 0 still yields a distinct pointer.
    auto* record = static_cast<std::uint8_t*>(std::calloc(size ? size : 1, 1));
    // Submit receives only the pointer, so the size has to be remembered here.
    if (record) sizes_.push_back({record, size});
    return record;
  }
  int RegisterClient(IEcMailboxClient* client) override {
    lib_.client = client;
    lib_.calls.push_back({"RegisterClient", {}, 0, 0});
    return 0;
  }
  // Takes ownership of the record: its bytes are logged, then it is freed whatever submitResult
  // says. The caller must not touch it afterwards.
  int Submit(std::uint8_t* record) override {
    std::uint32_t size = 0;
    for (auto it = sizes_.begin(); it != sizes_.end(); ++it) {
      if (it->first == record) {
        size = it->second;
        sizes_.erase(it);
        break;
      }
    }
    lib_.calls.push_back({"Submit", {record, record + size}, size, 0});
    std::free(record);
    return lib_.submitResult;
  }

 private:
  RecordingLibrary& lib_;
  TEcMasterDesc desc_;
  std::vector<std::pair<std::uint8_t*, std::uint32_t>> sizes_;
};

class RecordingCore final : public EcCore {
 public:
  RecordingCore(RecordingLibrary& lib, IEthernetProtDevice& device) : lib_(lib) {
    lib_.device = &device;
    ++lib_.cores;
  }
  ~RecordingCore() override {
    --lib_.cores;
    // A newer core may have published its own images by now, so the pointers are cleared only
    // while they still point into this core's vectors.
    if (lib_.inputs == in_.data()) lib_.inputs = nullptr, lib_.inputSize = 0;
    if (lib_.outputs == out_.data()) lib_.outputs = nullptr, lib_.outputSize = 0;
  }
  int CreateSwitch(const TEthernetCreateSwitch& sw) override {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&sw);
    lib_.calls.push_back({"CreateSwitch", {p, p + sizeof sw}, 0, 0});
    return 0;
  }
  IEcMaster* CreateMaster(const std::uint8_t* d, std::size_t size,
                          IEcMailboxClient* client) override {
    lib_.calls.push_back({"CreateMaster", {d, d + size}, client != nullptr, 0});
    // The call is logged before this test, so a refused creation still shows up. The size check
    // keeps ReadRecord from reading past a short buffer.
    if (lib_.masterFails || size < sizeof(TEcMasterDesc)) return nullptr;
    // A second CreateMaster destroys the earlier master, and pointers to it become invalid.
    master_ = std::make_unique<RecordingMaster>(lib_, ReadRecord<TEcMasterDesc>(d));
    return master_.get();
  }
  int CreateImage(std::uint32_t outputs, std::uint32_t inputs) override {
    lib_.calls.push_back({"CreateImage", {}, outputs, inputs});
    out_.assign(outputs, 0);
    in_.assign(inputs, 0);
    // Taken after both assign calls, since assign may reallocate. The pointers hold until the next
    // CreateImage or the end of the core.
    lib_.inputs = in_.data();
    lib_.outputs = out_.data();
    lib_.inputSize = inputs;
    lib_.outputSize = outputs;
    return 0;
  }
  void SetMacAddress(const TETHERNET_ADDRESS& mac) override {
    lib_.calls.push_back({"SetMacAddress", {mac.b, mac.b + 6}, 0, 0});
  }
  int Open() override {
    lib_.calls.push_back({"Open", {}, 0, 0});
    return lib_.openResult;
  }
  int Close() override {
    lib_.calls.push_back({"Close", {}, 0, 0});
    return 0;
  }
  int OnTimer() override {
    lib_.calls.push_back({"OnTimer", {}, 0, 0});
    return 1;
  }
  int GetIoState() override {
    lib_.calls.push_back({"GetIoState", {}, 0, 0});
    return 0;
  }
  int StartIo() override {
    lib_.calls.push_back({"StartIo", {}, 0, 0});
    return 1;
  }
  IEcMaster* Master() override { return master_.get(); }
  // Direction 0 is the input image and any other value the output image. The size is only logged,
  // not checked against the image, and the result is null before CreateImage.
  std::uint8_t* ProcessDataPtr(int direction, std::uint32_t size) override {
    lib_.calls.push_back({"ProcessDataPtr", {}, static_cast<std::uint32_t>(direction), size});
    std::vector<std::uint8_t>& image = direction == 0 ? in_ : out_;
    return image.empty() ? nullptr : image.data();
  }
  // Leaves no entry in the call list, unlike ProcessDataPtr.
  int ProcessDataSize(int direction) override {
    return static_cast<int>(direction == 0 ? in_.size() : out_.size());
  }
  int CheckFrame(std::uint8_t* frame, std::uint32_t length, int* keep) override {
    lib_.checkedFrames.emplace_back(frame, frame + length);
    if (keep) *keep = lib_.keepFrames;
    // The pointer itself is stored, not a copy, and only when the frame was both accepted and
    // kept.
    if (lib_.keepFrames && lib_.checkFrameResult) lib_.keptFrames.push_back(frame);
    return lib_.checkFrameResult;
  }
  int SendEcFrame(std::uint32_t id, std::uint32_t expected,
                  const TETYPE_EC_HEADER* header) override {
    const auto* p = reinterpret_cast<const std::uint8_t*>(header);
    // Two header bytes are logged, or none when the header is null.
    lib_.calls.push_back({"SendEcFrame", {p, p + (header ? 2 : 0)}, id, expected});
    return lib_.sendEcFrameResult;
  }
  void SetDeviceCallback(IEcDeviceCallback* callback) override {
    lib_.calls.push_back({"SetDeviceCallback", {}, callback != nullptr, 0});
    lib_.callback = callback;
  }

 private:
  RecordingLibrary& lib_;
  std::unique_ptr<RecordingMaster> master_;
  std::vector<std::uint8_t> in_, out_;
};

}  // namespace

RecordingLibrary::RecordingLibrary() {
  // The lambda captures this, which is why the library can be neither copied nor moved while
  // installed.
  SetCoreFactory([this](IEthernetProtDevice& device) -> std::unique_ptr<EcCore> {
    return std::make_unique<RecordingCore>(*this, device);
  });
}

RecordingLibrary::~RecordingLibrary() { SetCoreFactory({}); }

std::vector<RecordedCall> RecordingLibrary::Calls(const std::string& name) const {
  std::vector<RecordedCall> out;
  for (const RecordedCall& c : calls) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

std::vector<std::uint32_t> RecordingLibrary::Requests() const {
  std::vector<std::uint32_t> out;
  // RequestState logs the requested state in the field a.
  for (const RecordedCall& c : Calls("RequestState")) out.push_back(c.a);
  return out;
}

// Builds the answer in the command record layout: a header of kCmdData bytes, then the data. The
// record is a local, so the client has to copy what it wants to keep before returning. Without a
// registered client nothing happens.
void RecordingLibrary::Answer(std::uint32_t id, std::uint32_t result,
                              const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> record(kCmdData + data.size(), 0);
  const auto length = static_cast<std::uint32_t>(data.size());
  std::memcpy(&record[kCmdIdentifier], &id, 4);
  std::memcpy(&record[kCmdResult], &result, 4);
  std::memcpy(&record[kCmdLength], &length, 4);
  // With no data the record ends at kCmdData, and indexing there would be out of range.
  if (!data.empty()) std::memcpy(&record[kCmdData], data.data(), data.size());
  if (client) client->OnMailboxAnswer(record.data());
}

}  // namespace ecatmaster
