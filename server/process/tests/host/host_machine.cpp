/*
 * Gives the host tests a throwaway machine and a record of what the server sends to the driver.
 * One object copies the sample machine into a temporary folder and makes a registry store in it
 * current, then on destruction puts back the process-wide paths, settings and system folder it
 * saved. The other installs itself as the current driver link, forwards each call to the device
 * link and keeps notes of most of them under one mutex. Its readers return copies, so a test can
 * inspect them while other threads still send.
 */
#include "server/process/tests/host/host_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "server/devicelink/driver_link.h"
#include "server/records/event_log.h"

namespace server_host_testing {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk, so offsets found in the text fit a binary
// rewrite. A file that cannot be opened reads as an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces only the first match of from at or beyond the first occurrence of after, which lets a
// caller aim at one section of a file. If either text is missing it returns false and leaves the
// file untouched.
bool ReplaceInFile(const std::string& path, const std::string& from, const std::string& to,
                   const std::string& after) {
  std::string text = ReadWholeFile(path);
  const size_t start = text.find(after);
  const size_t at = start == std::string::npos ? start : text.find(from, start);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return true;
}

std::vector<std::string> EventLogRecords() {
  const std::string path = EventLogPath();
  std::vector<std::string> records;
  if (path.empty() || !fs::exists(path)) return records;
  const std::string log = ReadWholeFile(path);
  size_t at = 0;
  while ((at = log.find("/*", at)) != std::string::npos) {
    const size_t end = log.find("*/", at);
    if (end == std::string::npos) {
      records.push_back(log.substr(at + 2));
      break;
    }
    records.push_back(log.substr(at + 2, end - at - 2));
    at = end + 2;
  }
  return records;
}

// ---- SampleMachineCopy ----

SampleMachineCopy::SampleMachineCopy()
    : savedPaths_(Paths()), savedSettings_(Settings()), savedSystemFolder_(SystemFolder()) {
  root_ = folder_.File("machine");
  fs::copy(VELOMARCH_SAMPLE_MACHINE, root_, fs::copy_options::recursive);
  registry_ =
      std::make_unique<win32::RegistryStore>(root_ + "/registry.reg", [](const std::string&) {});
  win32::SetCurrentRegistry(registry_.get());
}

SampleMachineCopy::~SampleMachineCopy() {
  // The store must stop being current before the member that owns it is destroyed.
  win32::SetCurrentRegistry(nullptr);
  Paths() = savedPaths_;
  Settings() = savedSettings_;
  SetSystemFolder(savedSystemFolder_);
}

// ---- TappedDriverLink ----

TappedDriverLink::TappedDriverLink() { SetCurrentDriverLink(this); }
TappedDriverLink::~TappedDriverLink() { SetCurrentDriverLink(nullptr); }

namespace {

std::vector<uint8_t> RequestBytes(const VosDrvCommandRecord* record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  // Copies at least the whole header even if length says less; a larger length must be backed by
  // that many readable bytes.
  return std::vector<uint8_t>(bytes, bytes + std::max<size_t>(record->length, sizeof *record));
}

}  // namespace

void TappedDriverLink::Note(const VosDrvCommandRecord& record, std::vector<uint8_t> request) {
  std::lock_guard<std::mutex> lk(mutex_);
  commands_.push_back(
      {record.code, record.id, record.length, record.status, record.pending, std::move(request)});
}

void TappedDriverLink::SendDriverCommand(VosDrvCommandRecord* record) {
  // The request is copied before the call because the driver answers in the same record; Note then
  // takes status and pending from the answered record.
  std::vector<uint8_t> request = RequestBytes(record);
  DeviceLink().SendDriverCommand(record);
  Note(*record, std::move(request));
}

void TappedDriverLink::SendServiceCommand(VosDrvServiceRecord* record) {
  DeviceLink().SendServiceCommand(record);
}

void TappedDriverLink::SendHecCommand(VosDrvCommandRecord* record) {
  std::vector<uint8_t> request = RequestBytes(record);
  DeviceLink().SendHecCommand(record);
  Note(*record, std::move(request));
}

uint32_t TappedDriverLink::RequestSharedArea(uint32_t operation, uint32_t size) {
  const uint32_t address = DeviceLink().RequestSharedArea(operation, size);
  std::lock_guard<std::mutex> lk(mutex_);
  areaRequests_.emplace_back(operation, address);
  return address;
}

std::vector<std::pair<uint32_t, uint32_t>> TappedDriverLink::AreaRequests() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return areaRequests_;
}

int16_t TappedDriverLink::SendPlcRequest(VosDrvPlcRecord* record) {
  {
    // The lock ends before the call is forwarded, so a slow driver call does not block other
    // senders or readers.
    std::lock_guard<std::mutex> lk(mutex_);
    ++plcRequests_;
  }
  return DeviceLink().SendPlcRequest(record);
}

int16_t TappedDriverLink::SendPlcDeclaration(VosDrvPlcDeclaration* record) {
  const int16_t status = DeviceLink().SendPlcDeclaration(record);
  std::lock_guard<std::mutex> lk(mutex_);
  declarations_.push_back({record->pointClass, record->direction, record->point, status});
  return status;
}

bool TappedDriverLink::SendEventRegistration(VosDrvEventRegistration* record) {
  return DeviceLink().SendEventRegistration(record);
}

bool TappedDriverLink::HasMainDevice() const { return DeviceLink().HasMainDevice(); }

std::vector<SentCommand> TappedDriverLink::Commands() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return commands_;
}

std::vector<SentCommand> TappedDriverLink::CommandsWithCode(int16_t code) const {
  std::vector<SentCommand> found;
  // Commands() takes the mutex itself and hands back a copy; holding the mutex here as well would
  // deadlock.
  for (const SentCommand& command : Commands()) {
    if (command.code == code) found.push_back(command);
  }
  return found;
}

std::vector<SentDeclaration> TappedDriverLink::Declarations() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return declarations_;
}

int TappedDriverLink::PlcRequests() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return plcRequests_;
}

}  // namespace server_host_testing
