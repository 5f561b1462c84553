#pragma once
// The languages for executive tests: programs are tables of lines (label, code, text and
// what dispatch does), compiled into the real program store (GpProgramPool, GpLinePool) so
// that the executive's location texts and program compares see real records. Contexts are
// counted, and the fake installs itself for its lifetime.
//
//   FakeLanguage language;
//   language.AddProgram("C:\\PP\\LOOP.PP", {{"TOP", 1, "NOP"}, {"", 2, "JMP TOP", Jump("TOP")}});
//   ExecutionContext* context = language.OpenGpProgram("C:\\PP\\LOOP.PP", "LOOP.PP");
//
// What dispatch does with a line: answer a result; move the command to a named list with a
// command code (answer 0); call a section of the same program (a new activation, answer 0);
// jump to a label (answer 0; -5 when it is missing); or run a handler given by the test.
// New instructions are handlers registered by name with SetInstructionHandler: a line whose
// action is Instruction("MOV") runs the handler registered as "MOV" (none yet: such a line
// answers -9000 until a test or a later fake registers it).
//
// PLC programs are line tables too (AddPlcProgram with lines), compiled into PlcProgramPool
// and PlcLinePool. A PLC line answers Result(n) (0 done, else an error), Mend() (ends the
// scan at nesting level 0, returns from the subroutine deeper), Reti() (the return of an
// interrupt routine: clears the current instruction), CallSection(label) (a subroutine
// call: a callee context one level deeper, starting after the label's line) or a handler.
// Interrupt slots are armed with an owner task, a routine start and a trigger; the images,
// SMERKER, text slots and PLC memory are plain tables. The PLC operations may run on the
// PLC signal and cycle threads at once: they take the fake's own mutex, never while a
// handler runs, and EvaluatePlcInterrupt takes the PLC cycle lock before it.
//
// Declare the fake after the ExecutivePoolsEnvironment, so that it is destroyed first.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "server/executive/language_runtime.h"

namespace server_testing {

struct FakeAction {
  enum class Kind { Result, MoveToList, CallSection, Jump, Handler, Instruction, Mend, Reti };
  Kind kind = Kind::Result;
  int16_t result = 0;  // Result: the answer
  std::string name;    // MoveToList: list name; CallSection: section; Jump: label;
                       // Instruction: handler name
  int32_t code = 0;    // MoveToList: the command code set
  std::function<int16_t(CommandRecord&)> handler;  // Handler
};

FakeAction Result(int16_t value);
// Lists by their names: "process-step", "timed-wait", "motion-wait", "io-wait", "win-wait",
// "event-wait", "held-command", "parked-handle", "service-wait", "service-request-wait",
// "transmit", "sound", "program-control-a", "program-control-b", "plc-signal", "plc-cycle",
// "plc-interrupt", "etel-wait", "twincat-wait", "canopen-wait", "pellor-wait",
// "controller-wait", "io-wait-2", "cnc-channel", "look-ahead".
FakeAction MoveToList(const std::string& listName, int32_t commandCode);
FakeAction CallSection(const std::string& section);
FakeAction Jump(const std::string& label);
FakeAction Handler(std::function<int16_t(CommandRecord&)> handler);
FakeAction Instruction(const std::string& name);
// PLC lines: "MEND" and "RETI".
FakeAction Mend();
FakeAction Reti();

struct FakeLine {
  std::string label;       // empty: none
  uint32_t code = 1;       // kSectionHeaderCode marks a section header
  std::string text;        // source text
  FakeAction action{};     // default: Result(0)
  int32_t sourceLine = 0;  // 0: the line's position
};

// A section header line (code 0xFF00000F) named label.
FakeLine Section(const std::string& label);

class FakeLanguage final : public LanguageRuntime {
 public:
  FakeLanguage();
  ~FakeLanguage() override;
  FakeLanguage(const FakeLanguage&) = delete;
  FakeLanguage& operator=(const FakeLanguage&) = delete;

  // A program file that OpenGpProgram can compile; path as the executive builds it (folder
  // and name), compared upper-cased. displayName defaults to path.
  void AddProgram(const std::string& path, std::vector<FakeLine> lines,
                  const std::string& displayName = "");
  // A PLC program without lines (a scan ends at once) or with a line table.
  void AddPlcProgram(const std::string& path);
  void AddPlcProgram(const std::string& path, std::vector<FakeLine> lines);
  // A handler that lines with Instruction(name) run.
  void SetInstructionHandler(const std::string& name, std::function<int16_t(CommandRecord&)> h);
  // A single compiled instruction for a record without context (owned by the caller's
  // record: ReleaseBlock frees it).
  GpInstruction* NewSingleInstruction(const std::string& text, FakeAction action);

  // ---- LanguageRuntime ----
  ExecutionContext* OpenGpProgram(const char* path, const char* name) override;
  ExecutionContext* LoadPlcProgram(const char* name) override;
  void UnloadAllGpPrograms() override;
  void UnloadGpProgram(CompiledProgram* program) override;
  void UnloadGpProgramByName(char* path) override;
  CompiledProgram* UnloadPlcProgram(char* path) override;
  void FreeExecutionContext(ExecutionContext* context) override;
  bool GrowLocals(ExecutionContext* context, int16_t count) override;
  // "-MOV/<axis>,<target>[,<speed>]" compiles to the line "MOV <axis> <target>" running the
  // "MOV" handler; anything else compiles to nothing.
  GpInstruction* CompileGpLine(const char* line) override;
  GpInstruction* FetchGpInstruction(ExecutionContext* context, int16_t* error) override;
  int16_t DispatchGpInstruction(CommandRecord* command) override;
  int RegisterLabel(ExecutionContext* context, const char* label, int32_t position) override;
  int RegisterSubprogram(ExecutionContext* context, const char* name, int32_t position) override;
  int16_t JumpToLabel(ExecutionContext* context, const char* label) override;
  const LabelCacheNode* FindSubprogram(ExecutionContext* caller, ExecutionContext* context,
                                       const char* name) override;
  void ReturnFromGpSubprogram(CommandRecord* command) override;
  void ReturnParametersToStarter(CommandRecord* command) override;
  int DetachPlcInterrupt(int slot) override;
  double ReadPlcImage(PlcImageArea area, int32_t index) override;
  void ReleaseTaskChannel(CommandRecord* command) override;
  PlcInstruction* FetchPlcInstruction(ExecutionContext* context, int16_t* error) override;
  int16_t ExecutePlcInstruction(CommandRecord* command) override;
  void ReturnFromPlcSubroutine(CommandRecord* command) override;
  const char* PlcInstructionText(const PlcInstruction* instruction) override;
  void ResetPlcContextForScan(ExecutionContext* context) override;
  void ReadPlcInputs() override;
  void WritePlcOutputs() override;
  int FirstArmedPlcInterrupt() override;
  int EvaluatePlcInterrupt(int slot) override;
  void EndPlcInterruptRoutine(CommandRecord* command) override;
  int32_t PlcInterruptEnable() override;
  void SetPlcInterruptEnable(int32_t value) override;
  void SetPlcStackDepth(int32_t depth) override;
  void SetPlcTextSlot(int slot, const char* text) override;
  uint8_t SpecialMerkerByte(int byte) override;
  void SetSpecialMerkerByte(int byte, uint8_t value) override;
  int ReadPlcMemory(int16_t area, int16_t width, int32_t address, int16_t bit,
                    uint32_t* value) override;

  // ---- what tests set and look at ----
  void ArmPlcInterrupt(int slot);  // slot 0-63
  bool PlcInterruptArmed(int slot) const;
  void SetPlcImage(PlcImageArea area, int32_t index, double value);
  // Arms slot for its interrupt task (a record of PlcInterruptTaskList with a context of the
  // PLC program): while the slot is not busy, an evaluation that finds trigger() true moves
  // the task to PlcCycleList with its routine starting after line routineStart.
  void ArmPlcInterrupt(int slot, CommandRecord* task, int32_t routineStart,
                       std::function<bool()> trigger);
  bool PlcInterruptBusy(int slot) const;
  std::string PlcTextSlot(int slot) const;
  int32_t PlcStackDepth() const;
  // What ReadPlcMemory answers for that operand (others read 0; area 0 is never read).
  void SetPlcMemory(int16_t area, int16_t width, int32_t address, int16_t bit, uint32_t value);

  // The display instruction's set-up of a watched item (item 0-5): general items take a
  // kind and a number, PLC items an area, width, address and bit; name and prefix are cut
  // to their fields. The item's changed flag is raised only when the set-up changed.
  void SetUpWatchedItem(int item, int16_t kind, int16_t number, const std::string& name,
                        const std::string& prefix);
  void SetUpPlcWatchedItem(int item, int16_t area, int16_t width, int32_t address, int16_t bit,
                           const std::string& name, const std::string& prefix);

  std::atomic<int> plcInputReads{0};    // ReadPlcInputs calls
  std::atomic<int> plcOutputWrites{0};  // WritePlcOutputs calls
  std::atomic<int> plcExecutions{0};    // ExecutePlcInstruction calls that ran a line

  int32_t LiveContextCount() const { return static_cast<int32_t>(contexts_.size()); }
  bool IsLive(const ExecutionContext* context) const { return contexts_.count(context) != 0; }
  // Store entries of the path (compiled and not yet freed).
  int32_t CompiledCount(const std::string& path) const;
  int16_t localCount = 16;  // NumeroLocali of the contexts opened
  // Calls of the operations without a result of their own, in order ("ReleaseTaskChannel",
  // "ReturnParametersToStarter", "DetachPlcInterrupt", "UnloadGpProgramByName" ...).
  std::vector<std::string> calls;
  int32_t dispatches = 0;  // DispatchGpInstruction calls that ran an instruction

 private:
  struct Source {
    std::vector<FakeLine> lines;
    std::string displayName;
  };
  struct Caches {
    std::vector<LabelCacheNode> labels;
    int32_t highestLabel = 0;
    std::vector<LabelCacheNode> sections;
    int32_t highestSection = 0;
    bool sectionsScanned = false;
  };

  CompiledProgram* Compile(const std::string& path);
  ExecutionContext* NewContext(CompiledProgram* program);
  void Hold(CompiledProgram* program);
  void LetGo(CompiledProgram* program);
  void FreeProgram(CompiledProgram* program);
  void FreeOne(ExecutionContext* context);
  int16_t Run(CommandRecord& command, const FakeAction& action);
  int16_t CallInto(CommandRecord& command, const std::string& section);

  std::map<std::string, Source> sources_;
  std::set<std::string> plcSources_;
  std::map<const GpInstruction*, FakeAction> actions_;
  std::map<std::string, std::function<int16_t(CommandRecord&)>> handlers_;
  std::set<const ExecutionContext*> contexts_;
  std::map<const ExecutionContext*, Caches> caches_;
  struct PlcSlot {
    bool busy = false;
    CommandRecord* task = nullptr;  // null for a slot armed without a task
    int32_t routineStart = 0;       // the routine's first line follows this one
    std::function<bool()> trigger;
  };
  void PushCall(std::string call);
  CompiledProgram* CompilePlc(const std::string& path);

  bool armed_[64] = {};
  std::map<std::pair<int, int32_t>, double> images_;
  std::map<std::string, std::vector<FakeLine>> plcLines_;
  std::map<const PlcInstruction*, FakeAction> plcActions_;
  std::array<PlcSlot, 64> slots_{};
  std::array<uint8_t, 128> smerker_{};
  std::array<std::string, kPlcTextSlotCount> plcTexts_{};
  std::map<std::tuple<int16_t, int16_t, int32_t, int16_t>, uint32_t> plcMemory_;
  int32_t interruptEnable_ = 0;
  int32_t stackDepth_ = 0;
  // Guards the PLC tables, the contexts and calls against the two PLC threads.
  mutable std::recursive_mutex mutex_;
};

}  // namespace server_testing
