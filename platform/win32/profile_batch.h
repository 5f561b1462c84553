#pragma once
// A batch of edits to one section of a settings file, applied as one locked, atomic
// replace: a reader or a crash sees the file before the batch or after all of it, never
// a section left half written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

struct ProfileBatchStep {
  enum class Action { Write, DeleteKey };
  Action action = Action::Write;
  std::string key;
  std::string value;  // Write only
};

struct ProfileSectionBatch {
  std::string section;
  // Empty the section where it stands before the steps (its lines go, its place stays).
  bool emptyFirst = false;
  std::vector<ProfileBatchStep> steps;  // in order; writes of new keys follow the last key
};

// True when every name and value of the batch would read back as written (see
// ProfileDocument::IsValidSectionName ...).
bool IsValidSectionBatch(const ProfileSectionBatch& batch);

// The text after the batch, or nullopt when it changes nothing. The batch must be valid.
std::optional<std::string> TextWithSectionBatch(std::string text, const ProfileSectionBatch& batch);

// Applies the batch to the file on a host path (created when missing). false, and the file
// unchanged, when the batch is not valid or the file cannot be replaced; error says why.
bool UpdateProfileSection(const std::string& hostPath, const ProfileSectionBatch& batch,
                          std::string* error = nullptr);
// Every batch in order, in one replace of the file: a reader sees all of them or none.
bool UpdateProfileSections(const std::string& hostPath,
                           const std::vector<ProfileSectionBatch>& batches,
                           std::string* error = nullptr);

}  // namespace win32
