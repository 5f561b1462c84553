// One PLC scan with 64 inputs and 64 outputs declared on the FakeDriver: ReadPlcInputs, the
// fetch and execution of a fixed 256-instruction program of the bit rows (LD, LDN, A, AN, ON,
// NOT, =) over I, Q, M and V through the server's instruction-list executor, in runs as the
// scan thread asks for them, and WritePlcOutputs. Against a bare loop doing the same logic on plain
// byte arrays with the same batched I/O calls (four reads of 16 inputs, four reads of 16 outputs,
// four writes of 16 outputs). Samples of 100 scans interleaved, medians compared; allocations per
// scan (operator new and pool blocks) on the line before the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/win32_api.h"
#include "server/bench/allocations_per_run.h"
#include "server/config/instruction_table.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/devicelink/io_points.h"
#include "server/language/plc_compiler.h"
#include "server/language/plc_memory.h"
#include "server/language/plc_program.h"
#include "server/language/program_store.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/list_header_pool.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

namespace {

using win32::testing::ScopedFakeDevice;

// Has to stay a multiple of kPlcBatchMaxEntries, because BareBatches moves whole batches over
// arrays of this size; with batches of 16, 64 points make 4 requests per table.
constexpr int kPoints = 64;
// Tied to kPoints, since each group uses two inputs and two outputs (32 * 2 = 64), and to the 256
// instructions that main checks after loading (32 * 8).
constexpr int kGroups = 32;     // 8 instructions each
// The NETWORK line counts as one of the 8, so main expects 8 * 128 = 1024 instructions. At n = 127
// the highest bytes used are 511 for the compared words, 1279 for the addends and 1791 for the
// sums, so the three ranges do not overlap and an addition cannot change a later comparison.
constexpr int kNetworks = 128;  // 8 instructions each, the word scan
constexpr int kScansPerSample = 100;
constexpr int kSamples = 300;  // per side
constexpr const char* kDeviceName = "\\\\.\\BenchPlcScanDevice0";

// Group g of the program: inputs 2g and 2g+1, outputs 2g and 2g+1.
std::string ProgramText() {
  // For g = 3 the group is LD I0.6, A M0.3, ON V12.7, = Q0.6, then LDN I0.7, AN M8.3, NOT, = Q0.7.
  // BuildBareProgram has to emit the same eight operations in the same order, so change both
  // together.
  std::string text;
  for (int g = 0; g < kGroups; ++g) {
    const int in = 2 * g;
    // Turns a flat bit number into byte.bit form: 100 becomes 12.4.
    auto bit = [](int n) { return std::to_string(n / 8) + "." + std::to_string(n % 8); };
    text += "LD I" + bit(in) + "\r\n";
    text += "A M" + bit(g) + "\r\n";
    text += "ON V" + bit(100 + g) + "\r\n";
    text += "= Q" + bit(in) + "\r\n";
    text += "LDN I" + bit(in + 1) + "\r\n";
    text += "AN M" + bit(64 + g) + "\r\n";
    text += "NOT\r\n";
    text += "= Q" + bit(in + 1) + "\r\n";
  }
  return text;
}

// The word scan: network n reads input n % 64 and marker bit n, compares VW 4n with VW 4n + 2,
// writes output n % 64 and adds VW 1024 + 2n into VW 1536 + 2n.
struct WordNetwork {
  int input;
  int markerByte;
  uint8_t markerMask;
  int left, right;  // the compared words' bytes
  int output;
  int addend, sum;  // the added words' bytes
};
// Filled by WordProgramText and read by BareWordScan, so the text has to be generated once, before
// the first reference scan; a second call would append the networks again.
std::vector<WordNetwork> g_networks;

std::string WordProgramText() {
  std::string text;
  auto bit = [](int n) { return std::to_string(n / 8) + "." + std::to_string(n % 8); };
  for (int n = 0; n < kNetworks; ++n) {
    // With 128 networks on 64 points, networks n and n + 64 share an input and an output. Network
    // 69 writes output 5 after network 5 did, so its result is the one that reaches the driver.
    const WordNetwork w{n % kPoints,  n / 8,       static_cast<uint8_t>(1u << (n % 8)),
                        4 * n,        4 * n + 2,   n % kPoints,
                        1024 + 2 * n, 1536 + 2 * n};
    g_networks.push_back(w);
    text += "NETWORK " + std::to_string(n) + "\r\n";
    text += "LD I" + bit(w.input) + "\r\n";
    text += "A M" + bit(n) + "\r\n";
    // The duplicated top is what OLD later combines with the comparison, so the output becomes
    // (input AND marker) OR words equal.
    text += "LPS\r\n";
    text += "LDW= VW" + std::to_string(w.left) + ", VW" + std::to_string(w.right) + "\r\n";
    text += "OLD\r\n";
    text += "= Q" + bit(w.output) + "\r\n";
    text += "+I VW" + std::to_string(w.addend) + ", VW" + std::to_string(w.sum) + "\r\n";
  }
  return text;
}

ExecutionContext* g_context = nullptr;
CommandRecord* g_task = nullptr;
ExecutionContext* g_wordContext = nullptr;
CommandRecord* g_wordTask = nullptr;
// Set by either program's scan and not cleared, so main can test it once after several scans.
bool g_failed = false;

// As the scan thread runs it: a fetch, then a run of instructions under one hold of the
// executor's state lock, until the program ends.
void ScanOf(ExecutionContext* context, CommandRecord* task) {
  ReadPlcInputs();
  // Comes before the fetch loop, so that each scan of the same context begins anew rather than
  // where the last one stopped.
  ResetPlcContextForScan(context);
  while (PlcInstruction* instruction = FetchPlcInstruction(context, nullptr)) {
    task->plcInstruction = instruction;
    const PlcRunOutcome run = ExecutePlcRun(task, kPlcRunLimit);
    if (run.result != 0) g_failed = true;
    // A run that merely reached its limit leaves an instruction in the task and loops to another
    // fetch. An error, running off the end or a null instruction ends the loop, and the outputs
    // are still written below.
    if (run.result != 0 || run.ranOff || task->plcInstruction == nullptr) break;
  }
  WritePlcOutputs();
}
void Scan() { ScanOf(g_context, g_task); }
void WordScan() { ScanOf(g_wordContext, g_wordTask); }

// ---- the reference ----

struct BareOp {
  uint8_t code;  // 0 LD, 1 LDN, 2 A, 3 AN, 4 ON, 5 NOT, 6 =
  // Null for NOT, which has no operand; BareScan tests for that before it reads the byte.
  uint8_t* byte;
  uint8_t mask;
};
// Inputs and outputs take one byte per point, holding 0 or 1, while markers and variables are
// packed eight bits to a byte. That is why the input operations below use mask 1 and the others a
// shifted mask.
uint8_t g_in[kPoints];
uint8_t g_out[kPoints];
uint8_t g_marker[512];
uint8_t g_variable[2048];
std::vector<BareOp> g_ops;
// Slot of each point, filled by main as slot = index before any reference scan; BareBatches passes
// the part that belongs to its batch.
int g_slots[kPoints];

void BuildBareProgram() {
  // Appends to g_ops, so it has to run just once. The helper leaves code 0 and the caller sets the
  // real one; variable bit 100 gives byte 12 and mask 16.
  for (int g = 0; g < kGroups; ++g) {
    const int in = 2 * g;
    auto bitOf = [](uint8_t* bytes, int n) {
      return BareOp{0, bytes + n / 8, static_cast<uint8_t>(1u << (n % 8))};
    };
    g_ops.push_back({0, g_in + in, 1});
    BareOp a = bitOf(g_marker, g);
    a.code = 2;
    g_ops.push_back(a);
    BareOp on = bitOf(g_variable, 100 + g);
    on.code = 4;
    g_ops.push_back(on);
    g_ops.push_back({6, g_out + in, 1});
    g_ops.push_back({1, g_in + in + 1, 1});
    BareOp an = bitOf(g_marker, 64 + g);
    an.code = 3;
    g_ops.push_back(an);
    g_ops.push_back({5, nullptr, 0});
    g_ops.push_back({6, g_out + in + 1, 1});
  }
}

// The I/O of one table in batches of 16, values in and out of bytes.
void BareBatches(int16_t (*call)(VosDrvPlcRecord*, const int*), uint8_t* values, bool answer) {
  for (int first = 0; first < kPoints; first += kPlcBatchMaxEntries) {
    // A fresh zeroed record for each batch, so no answer from the previous one is carried over.
    VosDrvPlcRecord record{};
    record.count = kPlcBatchMaxEntries;
    for (int i = 0; i < kPlcBatchMaxEntries; ++i) {
      // Point numbers in the record start at 1 while slots start at 0: entry 0 of the second batch
      // is point 17 in slot 16. The current values go along on reads too, and the answer then
      // replaces them.
      record.entries[i] = {static_cast<int16_t>(first + i + 1), values[first + i]};
    }
    (void)call(&record, g_slots + first);
    if (!answer) continue;
    for (int i = 0; i < kPlcBatchMaxEntries; ++i) {
      // Only the low byte decides, and the result is reduced to 0 or 1 as the mask of 1 requires:
      // 0x0100 gives 0, 0x0002 gives 1.
      values[first + i] = (record.entries[i].value & 0xFF) != 0 ? 1 : 0;
    }
  }
}

void BareScan() {
  BareBatches(ReadInputBits, g_in, true);
  BareBatches(ReadOutputBits, g_out, true);
  // A stack of bits with its top in bit 0. LD and LDN shift a new bit in, and nothing pops, so old
  // bits drop off the high end without affecting the result. With input, marker and variable bits
  // all 0, the first half of a group gives 0, 0, then 1 from ON, and its output is 1.
  uint32_t logic = 0;
  for (const BareOp& op : g_ops) {
    const uint32_t bit = op.byte != nullptr && (*op.byte & op.mask) != 0 ? 1u : 0u;
    switch (op.code) {
      case 0:
        logic = (logic << 1) | bit;
        break;
      case 1:
        logic = (logic << 1) | (bit ^ 1u);
        break;
      case 2:
        // The mask keeps the upper bits: a bit of 0 clears only the top of the stack, and a bit of
        // 1 leaves the word as it is.
        logic &= ~1u | bit;
        break;
      case 3:
        logic &= ~1u | (bit ^ 1u);
        break;
      case 4:
        logic |= bit ^ 1u;
        break;
      case 5:
        logic ^= 1u;
        break;
      case 6:
        *op.byte = static_cast<uint8_t>(logic & 1u);
        break;
    }
  }
  BareBatches(WriteOutputBits, g_out, false);
}

// The word scan's reference: the same operations on the same image arrays, its own histories
// and logic word.
uint32_t g_history[2048];
uint32_t g_logic = 0;

// Low byte first, the same order in which the sums are stored back: bytes 0x34, 0x12 read as
// 0x1234.
uint16_t Word(const uint8_t* bytes, int at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void BareWordScan() {
  // Works on the live image that the executor uses too, so main has to restore the image between
  // the two scans before it can compare them.
  PlcMemoryImage& m = PlcMemory();
  BareBatches(ReadInputBits, m.input, true);
  BareBatches(ReadOutputBits, m.output, true);
  for (int n = 0; n < kNetworks; ++n) {
    const WordNetwork& w = g_networks[static_cast<size_t>(n)];
    uint32_t& history = g_history[n];
    uint32_t logic = history;                   // NETW
    const uint32_t in = m.input[w.input] & 1u;  // LD
    // Replaces bit 0 instead of shifting, unlike LD in BareScan; the loaded bit is shifted into
    // the history instead.
    logic = (logic & ~1u) | in;
    history = history << 1 | in;
    const uint32_t marker = (m.marker[w.markerByte] & w.markerMask) != 0 ? 1u : 0u;  // A
    logic &= ~1u | marker;
    logic = logic << 1 | (logic & 1u);  // LPS
    const uint32_t equal = Word(m.variable, w.left) == Word(m.variable, w.right) ? 1u : 0u;
    logic = (logic & ~1u) | equal;  // LDW=
    history = history << 1 | equal;
    // Pops one level and puts the OR of the two top bits in bit 0. With the saved bit 1 and the
    // comparison 0, the low bits 10 become 1.
    logic = (logic >> 1 & ~1u) | ((logic | logic >> 1) & 1u);  // OLD
    m.output[w.output] = static_cast<uint8_t>(logic & 1u);     // =
    m.outputChanged[w.output] = 1;
    if ((logic & 1u) != 0) {  // +I
      // The cast wraps the sum to 16 bits: 65535 + 2 is stored as 1.
      const auto sum = static_cast<uint16_t>(Word(m.variable, w.addend) + Word(m.variable, w.sum));
      m.variable[w.sum] = static_cast<uint8_t>(sum);
      m.variable[w.sum + 1] = static_cast<uint8_t>(sum >> 8);
    }
    g_logic = logic;
  }
  BareBatches(WriteOutputBits, m.output, false);
  // The flags set in the loop are cleared once the outputs are written, so the next scan starts
  // with none set.
  for (int n = 0; n < kPoints; ++n) m.outputChanged[n] = 0;
}

template <class Work>
double SampleMicroseconds(win32::testing::FakeDriver& driver, Work work) {
  // Done before the clock starts, so that clearing is not timed and the request log does not grow
  // from sample to sample.
  driver.ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kScansPerSample; ++i) work();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / kScansPerSample;
}

// Takes a copy because sorting reorders it, and needs at least one sample. With 300 samples it
// averages the ones at index 149 and 150.
double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
}

// The requests one scan makes: (code, count) each.
std::vector<std::pair<int, int>> ScanRequests(win32::testing::FakeDriver& driver, void (*work)()) {
  driver.ClearRequests();
  work();
  std::vector<std::pair<int, int>> out;
  for (const auto& request : driver.Requests()) {
    // Shorter requests are left out, so the bytes at 0 and 8 exist in each one that is kept.
    if (request.input.size() >= 10) out.emplace_back(request.input[0], request.input[8]);
  }
  return out;
}

}  // namespace

int main() {
  // A writable array, because mkdtemp puts the generated name in place of the X characters.
  char folder[] = "/tmp/velomarch_plcscan_XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string dir = folder;
  std::ofstream(dir + "/registry.reg", std::ios::binary)
      << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Drives]\r\n\"C\"=\".\"\r\n";
  {
    std::ifstream table(std::string(VELOMARCH_MACHINE_DIR) + "/TabIsplc.txt", std::ios::binary);
    std::stringstream bytes;
    bytes << table.rdbuf();
    std::ofstream(dir + "/TabIsplc.txt", std::ios::binary) << bytes.str();
  }
  std::ofstream(dir + "/SCAN.AWL", std::ios::binary) << ProgramText();
  // Also fills g_networks, which BareWordScan needs.
  std::ofstream(dir + "/WORDS.AWL", std::ios::binary) << WordProgramText();
  win32::RegistryStore registry(dir + "/registry.reg");
  win32::SetCurrentRegistry(&registry);

  ScopedFakeDevice device(kDeviceName);
  const win32::HANDLE handle = win32::CreateFile(kDeviceName);
  if (handle == 0) {
    std::fprintf(stderr, "plcscan: the FakeDriver did not open\n");
    return 1;
  }
  DriverDevice().main = handle;
  InstallLayerHooks();  // as the start-up does
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  PlcInstructionTable.Load("C:\\TabIsplc.txt");

  // Owns the 128 definitions; the two tables hold only raw pointers to them, so they are set back
  // to null at the end, before this vector is destroyed.
  std::vector<std::unique_ptr<IoPointDefinition>> points;
  for (IoPointDefinition** table : {DigitalInputTable, DigitalOutputTable}) {
    for (int slot = 0; slot < kPoints; ++slot) {
      points.push_back(std::make_unique<IoPointDefinition>());
      std::memset(points.back().get(), 0, sizeof(IoPointDefinition));
      points.back()->number = static_cast<int16_t>(slot + 1);
      points.back()->kindBoard = 7;  // the driver's
      table[slot] = points.back().get();
    }
  }
  for (int slot = 0; slot < kPoints; ++slot) g_slots[slot] = slot;
  InitPlcImageBookkeeping();
  ClearPlcMemory();
  SetAwlExecutor(nullptr);  // the server's executor

  g_context = LoadPlcProgram("C:\\SCAN.AWL");
  g_task = CommandPool.NewCommand(PlcSignalList);
  if (g_context == nullptr || g_task == nullptr || g_context->program->instructionCount != 256) {
    std::fprintf(stderr, "plcscan: the program did not load\n");
    return 1;
  }
  g_task->programContext = g_context;
  g_wordContext = LoadPlcProgram("C:\\WORDS.AWL");
  g_wordTask = CommandPool.NewCommand(PlcSignalList);
  if (g_wordContext == nullptr || g_wordTask == nullptr ||
      g_wordContext->program->instructionCount != 8 * kNetworks) {
    std::fprintf(stderr, "plcscan: the word program did not load\n");
    return 1;
  }
  g_wordTask->programContext = g_wordContext;
  BuildBareProgram();

  // Both word scans do the same work: from the same image, the same words and outputs.
  for (int n = 0; n < kPlcVariableBytes; ++n) PlcMemory().variable[n] = static_cast<uint8_t>(n * 7);
  for (int n = 0; n < kPlcMarkerBytes; ++n) PlcMemory().marker[n] = static_cast<uint8_t>(n * 13);
  // A full copy of the image. Each word scan changes sums and outputs in place, so without
  // restoring it the second scan would add onto the sums of the first.
  const PlcMemoryImage start = PlcMemory();
  WordScan();
  const PlcMemoryImage byExecutor = PlcMemory();
  PlcMemory() = start;
  BareWordScan();
  if (g_failed || std::memcmp(byExecutor.variable, PlcMemory().variable, kPlcVariableBytes) != 0 ||
      std::memcmp(byExecutor.output, PlcMemory().output, kPoints) != 0) {
    std::fprintf(stderr, "plcscan: the word scans differ (failed: %d)\n", g_failed ? 1 : 0);
    return 1;
  }
  // Compares codes and counts in sequence, so the same requests in another order also count as a
  // difference.
  if (ScanRequests(*device, WordScan) != ScanRequests(*device, BareWordScan)) {
    std::fprintf(stderr, "plcscan: the word scans make different requests\n");
    return 1;
  }

  // Both sides must make the same twelve requests of 16, or the figures compare different work.
  Scan();
  const auto scanRequests = ScanRequests(*device, Scan);
  const auto bareRequests = ScanRequests(*device, BareScan);
  // Twelve is three passes (read inputs, read outputs, write outputs) of 64 / 16 = 4 requests.
  if (g_failed || scanRequests != bareRequests || scanRequests.size() != 12) {
    std::fprintf(stderr, "plcscan: a scan made %zu requests, the reference %zu (failed: %d)\n",
                 scanRequests.size(), bareRequests.size(), g_failed ? 1 : 0);
    return 1;
  }

  auto allocations = [&](void (*work)(), int64_t* blocks) {
    return bench_support::AllocationsPerRun(*device, work, kScansPerSample, blocks);
  };
  int64_t scanBlocks = 0;
  int64_t bareBlocks = 0;
  // All four scans have already run at least once, so memory taken only on a first run does not
  // enter these figures.
  const double scanAllocations = allocations(Scan, &scanBlocks);
  const double bareAllocations = allocations(BareScan, &bareBlocks);
  int64_t wordBlocks = 0;
  int64_t bareWordBlocks = 0;
  const double wordAllocations = allocations(WordScan, &wordBlocks);
  const double bareWordAllocations = allocations(BareWordScan, &bareWordBlocks);

  std::vector<double> scan;
  std::vector<double> bare;
  std::vector<double> words;
  std::vector<double> bareWords;
  // Each round takes one sample of all four scans, so a slow spell of the machine touches them
  // alike; in all 4 * 300 * 100 = 120000 scans.
  for (int i = 0; i < kSamples; ++i) {
    scan.push_back(SampleMicroseconds(*device, Scan));
    bare.push_back(SampleMicroseconds(*device, BareScan));
    words.push_back(SampleMicroseconds(*device, WordScan));
    bareWords.push_back(SampleMicroseconds(*device, BareWordScan));
  }

  // Detached before the context is freed, so the task does not keep a dangling pointer while the
  // pools are still alive.
  g_task->programContext = nullptr;
  FreeExecutionContext(g_context);
  g_wordTask->programContext = nullptr;
  FreeExecutionContext(g_wordContext);
  SetAwlExecutor(nullptr);
  for (IoPointDefinition** table : {DigitalInputTable, DigitalOutputTable}) {
    for (int slot = 0; slot < kPoints; ++slot) table[slot] = nullptr;
  }
  PlcInstructionTable.Clear();
  // Reverse of the set-up: the record pools go before the list header pool that was created first.
  DeleteRecordPools();
  FreeListHeaderPool();
  win32::CloseHandle(handle);
  // The store is a local of main, so the global pointer to it is cleared before it goes out of
  // scope.
  win32::SetCurrentRegistry(nullptr);
  // Each file written above has to be listed here, since rmdir removes only an empty folder.
  for (const char* file : {"/SCAN.AWL", "/WORDS.AWL", "/TabIsplc.txt", "/registry.reg"}) {
    std::remove((dir + file).c_str());
  }
  ::rmdir(folder);

  const double scanUs = Median(scan);
  const double bareUs = Median(bare);
  std::printf("allocations per scan: %.2f (pool blocks %lld), reference %.2f (%lld)\n",
              scanAllocations, static_cast<long long>(scanBlocks), bareAllocations,
              static_cast<long long>(bareBlocks));
  std::printf("word scan allocations per scan: %.2f (pool blocks %lld), reference %.2f (%lld)\n",
              wordAllocations, static_cast<long long>(wordBlocks), bareWordAllocations,
              static_cast<long long>(bareWordBlocks));
  const double wordUs = Median(words);
  const double bareWordUs = Median(bareWords);
  // A ratio above 1 means the executor is slower: 6 µs against 2 µs prints 3.00. A reference time
  // of zero prints 0 instead of dividing.
  std::printf("plcscan words: %.2f µs vs %.2f µs = ratio %.2f\n", wordUs, bareWordUs,
              bareWordUs > 0.0 ? wordUs / bareWordUs : 0.0);
  std::printf("plcscan: %.2f µs vs %.2f µs = ratio %.2f\n", scanUs, bareUs,
              bareUs > 0.0 ? scanUs / bareUs : 0.0);
  return 0;
}
