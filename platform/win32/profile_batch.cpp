#include "platform/win32/profile_batch.h"

#include "platform/win32/atomic_file.h"
#include "platform/win32/profile_document.h"

namespace win32 {

bool IsValidSectionBatch(const ProfileSectionBatch& batch) {
  if (!ProfileDocument::IsValidSectionName(batch.section)) return false;
  for (const ProfileBatchStep& step : batch.steps) {
    if (!ProfileDocument::IsValidKeyName(step.key)) return false;
    if (step.action == ProfileBatchStep::Action::Write &&
        !ProfileDocument::IsValidValue(step.value)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> TextWithSectionBatch(std::string text,
                                                const ProfileSectionBatch& batch) {
  const std::string before = text;
  // Each step parses the text the previous one left: settings files are small.
  auto apply = [&text](const auto& edit) {
    const ProfileDocument document(text);
    if (std::optional<std::string> next = edit(document)) text = std::move(*next);
  };
  if (batch.emptyFirst) {
    apply([&](const ProfileDocument& d) { return d.WithSectionEmptied(batch.section); });
  }
  for (const ProfileBatchStep& step : batch.steps) {
    if (step.action == ProfileBatchStep::Action::Write) {
      apply([&](const ProfileDocument& d) {
        return d.WithValue(batch.section, step.key, step.value);
      });
    } else {
      apply([&](const ProfileDocument& d) { return d.WithoutKey(batch.section, step.key); });
    }
  }
  if (text == before) return std::nullopt;
  return text;
}

bool UpdateProfileSection(const std::string& hostPath, const ProfileSectionBatch& batch,
                          std::string* error) {
  if (!IsValidSectionBatch(batch)) {
    if (error) *error = "invalid section, key or value in the batch";
    return false;
  }
  const UpdateResult result = UpdateFileLocked(hostPath, [&batch](const FileSnapshot& current) {
    return TextWithSectionBatch(current.bytes, batch);
  });
  if (result.outcome == UpdateOutcome::Failed) {
    if (error) *error = result.error;
    return false;
  }
  return true;
}

}  // namespace win32
