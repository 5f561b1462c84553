// VelomarchEtherCATConfig as the server uses it: loaded by name from the module folder, its
// entries bound by name, the description named by a Windows path on a copy of the machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "modules/ethercat/records/ec_records.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace {

using namespace ethercat;

using Void = void (*)();
using Carica = int (*)(const char*);
using Crea = int (*)(EcDeviceConf**);
using Delete = int (*)(EcDeviceConf*);
using Dammi = int (*)(EcDeviceConf*, std::uint8_t**, int*);
using Cancella = int (*)();
using MasterOf = EcMasterConf* (*)(EcDeviceConf*);
using SlaveOf = EcSlaveConf* (*)(EcMasterConf*, unsigned);
using Request = int (*)(EcMasterConf*, unsigned);
using OfMaster = int (*)(EcMasterConf*);
using FrameInfo = int (*)(EcMasterConf*, unsigned, std::uint16_t*, std::uint16_t*, std::uint16_t*);
using CommandInfo = int (*)(EcMasterConf*, unsigned, unsigned, std::uint16_t*, std::uint16_t*,
                            std::uint16_t*);
using NameOf = const char* (*)(EcSlaveConf*, char*);
using HasMailbox = int (*)(EcMailboxConf*);

// The module sees this Windows path, while MachineCopy puts the file at EtherCAT/two_slaves.xml in
// the temporary folder. The two spellings must change together, or every load by this name fails.
constexpr const char* kFixture = "C:\\EtherCAT\\two_slaves.xml";

// One copy of the machine for the whole program: the module reads the process's registry
// once, at its first path.
class MachineCopy : public ::testing::Environment {
 public:
  // googletest runs this before the first test, so the registry variable is set before a fixture
  // loads the module. The folder has to exist before anything can be copied into it.
  void SetUp() override {
    folder_ = std::make_unique<win32::testing::TempFolder>();
    // Without the recursive option, std::filesystem::copy would leave the contents of subfolders
    // behind.
    std::filesystem::copy(VELOMARCH_MACHINE_DIR, folder_->Path(),
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(folder_->File("EtherCAT"));
    std::filesystem::copy_file(std::string(ETHERCAT_TEST_DATA) + "/two_slaves.xml",
                               folder_->File("EtherCAT/two_slaves.xml"));
    // This is well-formed XML whose Source has dashes between the bytes. The reader accepts twelve
    // bare hex digits, so the refusal comes from the value and not from the parser.
    folder_->Write("EtherCAT/bad.xml",
                   "<EtherCATConfig><Config><Master><Info><Source>00-A0-C9-"
                   "11-22-33</Source></Info></Master></Config></EtherCATConfig>");
    ::setenv("VELOMARCH_REGISTRY", folder_->File("registry.reg").c_str(), 1);
  }
  void TearDown() override { folder_.reset(); }

 private:
  // Created in SetUp and not in the constructor, because the object itself is built during static
  // initialization.
  std::unique_ptr<win32::testing::TempFolder> folder_;
};
// The initializer registers the environment before main runs. googletest takes ownership and
// deletes it, so nothing here may free it; the pointer exists only to give the call a place at
// namespace scope.
[[maybe_unused]] const auto* const kMachine = ::testing::AddGlobalTestEnvironment(new MachineCopy);

// Each test gets a freshly loaded module. The process, and with it the registry variable, stays
// the same for all of them.
class ConfigModule : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = win32::ModuleLoader().Load("VelomarchEtherCATConfig.dll", &error);
    ASSERT_NE(module_, nullptr) << error;
  }
  // The lookup goes by name alone, so F is a promise by the caller: an alias that does not match
  // the entry's real signature still binds. A missing name is reported here and null is returned,
  // since a fatal assertion cannot be used in a function that returns a value.
  template <class F>
  F Bind(const char* name) {
    F f = module_->Bind<F>(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  std::unique_ptr<win32::LoadedModule> module_;
};

// Walks one whole session: open, ask before loading, load, query, build the area, release the
// area, delete, close. The order matters, since the queries use pointers into the object that the
// delete near the end releases.
TEST_F(ConfigModule, TheServersCallingOrderRunsOnTheFixture) {
  const char* const names[] = {"ApriConfDLL",
                               "ChiudiConfDLL",
                               "CaricaEcDeviceConf",
                               "CreaEcDeviceConf",
                               "DeleteEcDeviceConf",
                               "DammiEcDeviceConf",
                               "CancellaAreaEcDeviceConf",
                               "GetMasterPointerConf",
                               "GetSlavePointerConf",
                               "RequestStateMasterConf",
                               "GetStateMachineMasterConf",
                               "GetSlaveCountMasterConf",
                               "GetCyclicFrameCountMasterConf",
                               "GetCyclicFrameInfoMasterConf",
                               "GetCyclicCommandInfoMasterConf",
                               "GetNameSlaveConf",
                               "HasSlaveConfMailBox"};
  // Non-fatal, so one run reports every missing name before any entry is called.
  for (const char* name : names) EXPECT_NE(module_->Bind(name), nullptr) << name;

  Bind<Void>("ApriConfDLL")();
  // A non-null start value shows that the entry itself writes the null checked below.
  EcDeviceConf* device = reinterpret_cast<EcDeviceConf*>(1);
  // The result is 1 even with nothing loaded, so a caller has to look at the pointer and not at
  // the return value.
  EXPECT_EQ(Bind<Crea>("CreaEcDeviceConf")(&device), 1);
  EXPECT_EQ(device, nullptr);  // nothing loaded yet
  EXPECT_EQ(Bind<Delete>("DeleteEcDeviceConf")(nullptr), 1);
  ASSERT_EQ(Bind<Carica>("CaricaEcDeviceConf")(kFixture), 1);
  ASSERT_EQ(Bind<Crea>("CreaEcDeviceConf")(&device), 1);
  ASSERT_NE(device, nullptr);

  EcMasterConf* master = Bind<MasterOf>("GetMasterPointerConf")(device);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(Bind<OfMaster>("GetSlaveCountMasterConf")(master), 2);
  EXPECT_EQ(Bind<OfMaster>("GetCyclicFrameCountMasterConf")(master), 1);
  EcSlaveConf* drive = Bind<SlaveOf>("GetSlavePointerConf")(master, 1);
  ASSERT_NE(drive, nullptr);
  // Indexes start at zero: with two slaves, 1 is the last valid one and 2 gives null.
  EXPECT_EQ(Bind<SlaveOf>("GetSlavePointerConf")(master, 2), nullptr);
  char name[32] = {};
  // The entry does two things: it copies the name into the caller's buffer and returns the slave's
  // own array. The buffer needs 32 bytes, room for 31 characters and the zero.
  EXPECT_EQ(Bind<NameOf>("GetNameSlaveConf")(drive, name), drive->name);
  EXPECT_STREQ(name, "Drive 2");
  EXPECT_EQ(Bind<HasMailbox>("HasSlaveConfMailBox")(drive->mailbox), 1);
  std::uint16_t a = 0, b = 0, c = 0;
  EXPECT_EQ(Bind<FrameInfo>("GetCyclicFrameInfoMasterConf")(master, 0, &a, &b, &c), 1);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(Bind<FrameInfo>("GetCyclicFrameInfoMasterConf")(master, 1, &a, &b, &c), 0);
  EXPECT_EQ(Bind<CommandInfo>("GetCyclicCommandInfoMasterConf")(master, 0, 0, &a, &b, &c), 1);
  // The three outputs are data length, input offset and output offset, in that order.
  EXPECT_EQ(a, 6);
  EXPECT_EQ(b, 26);
  EXPECT_EQ(c, 26);
  EXPECT_EQ(Bind<CommandInfo>("GetCyclicCommandInfoMasterConf")(master, 0, 1, &a, &b, &c), 0);

  std::uint8_t* area = nullptr;
  int size = 0;
  ASSERT_EQ(Bind<Dammi>("DammiEcDeviceConf")(device, &area, &size), 1);
  ASSERT_NE(area, nullptr);
  // The area opens with the master's six address bytes, 00 A0 C9 11 22 33, so index 1 holds A0.
  EXPECT_EQ(area[1], 0xA0);
  EXPECT_GT(size, 118);
  // No pointer is passed: the module keeps track of the area it handed out. The area must not be
  // read after this call.
  EXPECT_EQ(Bind<Cancella>("CancellaAreaEcDeviceConf")(), 1);

  EXPECT_EQ(Bind<Delete>("DeleteEcDeviceConf")(device), 1);
  EXPECT_EQ(Bind<Crea>("CreaEcDeviceConf")(&device), 1);
  EXPECT_EQ(device, nullptr);
  Bind<Void>("ChiudiConfDLL")();
}

// One loaded object serves all steps, and several of them write straight into its fields. Those
// that would disturb later steps put the old value back.
TEST_F(ConfigModule, EdgesOfItsEntries) {
  const auto carica = Bind<Carica>("CaricaEcDeviceConf");
  const auto crea = Bind<Crea>("CreaEcDeviceConf");
  const auto del = Bind<Delete>("DeleteEcDeviceConf");
  Bind<Void>("ApriConfDLL")();
  ASSERT_EQ(carica(kFixture), 1);
  EcDeviceConf* first = nullptr;
  crea(&first);
  // A failed load after a good one leaves the first object current.
  EXPECT_EQ(carica("C:\\EtherCAT\\bad.xml"), 0);
  EXPECT_EQ(carica("C:\\EtherCAT\\missing.xml"), 0);
  EXPECT_EQ(carica(nullptr), 0);
  EcDeviceConf* current = nullptr;
  crea(&current);
  // Same address as before, so none of the three failed loads replaced or rebuilt the object.
  EXPECT_EQ(current, first);

  EcMasterConf* master = first->master;
  const auto request = Bind<Request>("RequestStateMasterConf");
  EXPECT_EQ(request(master, 3), 1);
  // The request for 3 is answered with 1, yet the field holds 0x100, the value a freshly loaded
  // object also has. The next request, 0x10002, is stored as 2, so its upper bits do not count.
  EXPECT_EQ(master->requestedState, 0x100u);
  EXPECT_EQ(request(master, 0x10002), 1);
  EXPECT_EQ(master->requestedState, 2u);
  const auto state = Bind<OfMaster>("GetStateMachineMasterConf");
  EXPECT_EQ(state(master), 1);
  // The answers are single bits, or 0. With a zero low byte the high byte picks the bit: 0x200
  // gives 2 and 0x400 gives 8. A low byte can change that, as 0x402 gives 2 and 0x203 gives 0.
  const struct {
    std::uint32_t word;
    int state;
  } words[] = {{0x102, 1}, {0x301, 1}, {0x200, 2}, {0x402, 2}, {0x303, 4}, {0x400, 8}, {0x203, 0}};
  for (const auto& w : words) {
    master->stateWord = w.word;
    EXPECT_EQ(state(master), w.state) << std::hex << w.word;
  }
  master->stateWord = 0x100;

  // The length word 0x8010 reports 16.
  EcCyclicCmdConf& command = master->cyclicFrames[0]->Commands()[0];
  const std::uint16_t saved = command.header.lengthWord;
  // Bit 15 is the more-datagrams flag and the length sits in the low 11 bits: 0x8010 & 0x7FF =
  // 0x10.
  command.header.lengthWord = 0x8010;
  std::uint16_t length = 0, in = 0, out = 0;
  EXPECT_EQ(Bind<CommandInfo>("GetCyclicCommandInfoMasterConf")(master, 0, 0, &length, &in, &out),
            1);
  EXPECT_EQ(length, 16);
  command.header.lengthWord = saved;

  // Null objects and foreign pointers answer without touching anything.
  EXPECT_EQ(Bind<MasterOf>("GetMasterPointerConf")(nullptr), nullptr);
  EXPECT_EQ(Bind<OfMaster>("GetSlaveCountMasterConf")(nullptr), 0);
  EXPECT_EQ(Bind<HasMailbox>("HasSlaveConfMailBox")(nullptr), 0);
  EcDeviceConf stranger{};
  // The object lives on this test's stack, so the entry must not free it. It still returns 1,
  // which therefore does not prove that anything was deleted.
  EXPECT_EQ(del(&stranger), 1);
  // Both outputs start with values other than null and zero, so the checks prove that a refusal
  // clears them.
  std::uint8_t* area = reinterpret_cast<std::uint8_t*>(1);
  int size = 7;
  EXPECT_EQ(Bind<Dammi>("DammiEcDeviceConf")(&stranger, &area, &size), 0);
  EXPECT_EQ(area, nullptr);
  EXPECT_EQ(size, 0);
  crea(&current);
  EXPECT_EQ(current, first);

  // HasSlaveConfMailBox reads the boot pair when the boot mailbox is in use.
  EcMailboxConf* mailbox = master->slaves[1]->mailbox;
  mailbox->flags |= kMailboxBoot;
  // The fixture's boot lengths are zero, so the answer turns to 0 although the normal pair still
  // holds 128 and 128.
  EXPECT_EQ(Bind<HasMailbox>("HasSlaveConfMailBox")(mailbox), 0);
  mailbox->bootWriteLength = mailbox->bootReadLength = 64;
  EXPECT_EQ(Bind<HasMailbox>("HasSlaveConfMailBox")(mailbox), 1);

  // Last on purpose: first, current, master and mailbox all point into the object this releases.
  EXPECT_EQ(del(first), 1);
}

// LeakSanitizer, which the tests' build carries, checks at exit that nothing stayed.
TEST_F(ConfigModule, LoadAndDeleteCyclesLeaveNothing) {
  const auto carica = Bind<Carica>("CaricaEcDeviceConf");
  const auto crea = Bind<Crea>("CreaEcDeviceConf");
  const auto del = Bind<Delete>("DeleteEcDeviceConf");
  const auto dammi = Bind<Dammi>("DammiEcDeviceConf");
  const auto cancella = Bind<Cancella>("CancellaAreaEcDeviceConf");
  Bind<Void>("ApriConfDLL")();
  // The two conditions cover all four mixes within the first four rounds: 0 does neither extra
  // step, 1 does both, 2 only the second area, 3 only the second load.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(carica(kFixture), 1);
    if (i % 2) ASSERT_EQ(carica(kFixture), 1);  // a second load releases the first object
    // Fetched after the optional second load, because a pointer taken before it would refer to a
    // released object.
    EcDeviceConf* device = nullptr;
    crea(&device);
    std::uint8_t* area = nullptr;
    int size = 0;
    ASSERT_EQ(dammi(device, &area, &size), 1);
    if (i % 3) ASSERT_EQ(dammi(device, &area, &size), 1);  // a new area replaces the old
    cancella();
    del(device);
  }
}

}  // namespace
