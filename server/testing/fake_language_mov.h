#pragma once
// The language fake's "MOV" line: "MOV <axis> <target>" sends the 338-byte move request
// (code 6, mode 0x4000) for one axis with the task's handle as its id (also its motion-open
// mark) and waits on the motion-wait list with command code 1, to return to the list it
// came from. The request
// argument stays with the command, so every motion signal polls it.
//
//   FakeLanguage language;
//   InstallMovInstruction(language);
//   language.AddProgram(path, {{"", 1, "MOV X 50", Instruction("MOV")}, ...});
#include <cstddef>
#include <cstdint>

namespace server_testing {

class FakeLanguage;

// Offsets of the move request.
constexpr uint16_t kMoveRequestBytes = 338;
constexpr int16_t kMoveRequestCode = 6;
constexpr int16_t kMoveModeWord = 0x4000;
constexpr size_t kMoveEntriesAt = 82;  // name (8 bytes), then the target double

void InstallMovInstruction(FakeLanguage& language);

}  // namespace server_testing
