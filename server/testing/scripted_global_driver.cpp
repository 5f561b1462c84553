/*
 * Plays the driver side of the link for tests. Driver and service requests share one log in
 * arrival order, I/O point entries go to a list of their own, and the status and pending words
 * come from what the test scripted beforehand. One mutex guards scripts, log and points, and the
 * readers return copies, so a test can look while another thread sends.
 */
#include "server/testing/scripted_global_driver.h"

#include <algorithm>
#include <cstring>

namespace server_testing {

ScriptedGlobalDriver::ScriptedGlobalDriver() { SetCurrentDriverLink(this); }
// Leaves no link installed rather than putting an earlier one back, so two instances must not
// overlap.
ScriptedGlobalDriver::~ScriptedGlobalDriver() { SetCurrentDriverLink(nullptr); }

void ScriptedGlobalDriver::Answer(int16_t code, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  // Replaces the code's whole script and starts it again at its first answer.
  scripts_[code] = Script{std::move(answers), 0};
}

void ScriptedGlobalDriver::AnswerEverything(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  answerAll_ = true;
  all_ = answer;
}

void ScriptedGlobalDriver::SendDriverCommand(VosDrvCommandRecord* record) {
  std::lock_guard lock(mutex_);
  LoggedRequest logged;
  logged.code = record->code;
  logged.id = record->id;
  // The double fills bytes 12 to 19, so a shorter record leaves value at 0.0.
  if (record->length >= 20) std::memcpy(&logged.value, reinterpret_cast<uint8_t*>(record) + 12, 8);
  log_.push_back(logged);
  ScriptedAnswer answer;
  if (answerAll_) {
    answer = all_;
  } else if (auto it = scripts_.find(record->code);
             it != scripts_.end() && !it->second.answers.empty()) {
    Script& script = it->second;
    // With two answers, next runs 0, 1, 2 and stays there; from the third request on, min(2, 1)
    // picks the last answer.
    answer = script.answers[std::min(script.next, script.answers.size() - 1)];
    if (script.next < script.answers.size()) ++script.next;
  }
  record->status = answer.status;
  record->pending = answer.pending;
}

void ScriptedGlobalDriver::SendServiceCommand(VosDrvServiceRecord* record) {
  std::lock_guard lock(mutex_);
  log_.push_back({true, record->operation, record->handle, 0.0});
}

int16_t ScriptedGlobalDriver::SendPlcRequest(VosDrvPlcRecord* record) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < record->count && i < kPlcBatchMaxEntries; ++i) {
    points_.emplace_back(record->entries[i].point, record->entries[i].value);
  }
  return 0;
}

std::vector<std::pair<int16_t, int16_t>> ScriptedGlobalDriver::PointEntries() const {
  std::lock_guard lock(mutex_);
  return points_;
}

std::vector<LoggedRequest> ScriptedGlobalDriver::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoggedRequest> ScriptedGlobalDriver::Requests(int16_t code) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> out;
  for (const LoggedRequest& r : log_) {
    if (!r.service && r.code == code) out.push_back(r);
  }
  return out;
}

std::vector<int16_t> ScriptedGlobalDriver::Codes() const {
  std::lock_guard lock(mutex_);
  std::vector<int16_t> out;
  for (const LoggedRequest& r : log_) {
    if (!r.service) out.push_back(r.code);
  }
  return out;
}

int ScriptedGlobalDriver::ServiceRequests(int16_t operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(
      log_.begin(), log_.end(),
      [operation](const LoggedRequest& r) { return r.service && r.code == operation; }));
}

// Scripts and their positions stay, so the next request continues where its script had got to.
void ScriptedGlobalDriver::Clear() {
  std::lock_guard lock(mutex_);
  log_.clear();
  points_.clear();
}

}  // namespace server_testing

namespace server_testing {

void ScriptedGlobalDriver::Reset() {
  std::lock_guard lock(mutex_);
  log_.clear();
  points_.clear();
  scripts_.clear();
  answerAll_ = false;
}

}  // namespace server_testing
