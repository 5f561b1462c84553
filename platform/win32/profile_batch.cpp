/*
 * Turns a list of key writes and deletions for one section into new file text, and applies one or
 * several such lists in a single replace of the file. Both update functions validate the whole
 * request first, then run TextWithSectionBatch inside the callback of UpdateFileLocked, so the
 * edits start from the bytes that call hands over. The text passes from edit to edit as a string,
 * parsed anew each time because an edit shifts the offsets.
 */
#include "platform/win32/profile_batch.h"

#include <unordered_set>

#include "platform/win32/atomic_file.h"
#include "platform/win32/profile_document.h"
#include "platform/win32/text.h"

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
  // Each step parses the text the previous one left, except that a run of writes of keys the
  // section lacks goes in at once: a file that gains hundreds of keys is not parsed for each.
  auto apply = [&text](const auto& edit) {
    // The document parses its own copy, so replacing text below does not pull the bytes from under
    // its views; nullopt leaves text as it was.
    const ProfileDocument document(text);
    if (std::optional<std::string> next = edit(document)) text = std::move(*next);
  };
  if (batch.emptyFirst) {
    apply([&](const ProfileDocument& d) { return d.WithSectionEmptied(batch.section); });
  }
  const std::vector<ProfileBatchStep>& steps = batch.steps;
  size_t i = 0;
  while (i < steps.size()) {
    const ProfileBatchStep& step = steps[i];
    if (step.action != ProfileBatchStep::Action::Write) {
      apply([&](const ProfileDocument& d) { return d.WithoutKey(batch.section, step.key); });
      ++i;
      continue;
    }
    apply([&](const ProfileDocument& d) {
      std::vector<std::pair<std::string_view, std::string_view>> fresh;
      std::unordered_set<std::string> names;
      // The run ends at a deletion, at a key the section has, or at a name repeated within the
      // run, since WithNewKeys must not get one twice. Writes of A=1, B=2, a=3 to an empty section
      // add A and B here; the next pass finds A and turns its line into A=3.
      for (; i < steps.size() && steps[i].action == ProfileBatchStep::Action::Write &&
             !d.Value(batch.section, steps[i].key) &&
             names.insert(ToUpperAscii(TrimBlanks(steps[i].key))).second;
           ++i) {
        fresh.emplace_back(steps[i].key, steps[i].value);
      }
      if (!fresh.empty()) return d.WithNewKeys(batch.section, fresh);
      ++i;  // a key the section has
      return d.WithValue(batch.section, step.key, step.value);
    });
  }
  // Steps can cancel out, such as emptying a section and writing the same lines back, so the final
  // text is compared as a whole.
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

bool UpdateProfileSections(const std::string& hostPath,
                           const std::vector<ProfileSectionBatch>& batches, std::string* error) {
  for (const ProfileSectionBatch& batch : batches) {
    if (!IsValidSectionBatch(batch)) {
      if (error) *error = "invalid section, key or value in the batch";
      return false;
    }
  }
  const UpdateResult result = UpdateFileLocked(hostPath, [&batches](const FileSnapshot& current) {
    std::optional<std::string> text;
    for (const ProfileSectionBatch& batch : batches) {
      // Later batches build on the text of earlier ones; text stays nullopt until a batch changes
      // something.
      std::optional<std::string> next = TextWithSectionBatch(text ? *text : current.bytes, batch);
      if (next) text = std::move(next);
    }
    return text;
  });
  if (result.outcome == UpdateOutcome::Failed) {
    if (error) *error = result.error;
    return false;
  }
  return true;
}

}  // namespace win32
