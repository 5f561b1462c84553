/*
 * Checks that destroying one PLC command gives back everything it holds and leaves a second
 * command on the same program untouched. Two commands load one program, and the one on the cycle
 * list also gets a handle, an argument and five memory blocks. After it is destroyed, the lists,
 * the pools and the program's holder count are compared with their earlier state.
 */
#include "server/executive/plc_command_destroy.h"

#include <gtest/gtest.h>

#include "server/records/command_lists.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/fake_language.h"

using namespace server_testing;

namespace {

constexpr const char* kProgram = "C:\\PLC\\MAIN.PLC";

TEST(PlcCommandDestroyTest, ReleasesWhatTheTaskHoldsAndRecyclesItFromItsList) {
  FakeLanguage language;
  language.AddPlcProgram(kProgram);
  ExecutivePoolsEnvironment pools;
  // The handle pools are set up and freed by the test itself, apart from the environment's pools.
  InitHandlePools();

  CommandRecord* scan = CommandPool.NewCommand(PlcSignalList);
  scan->programContext = language.LoadPlcProgram(kProgram);
  CommandRecord* routine = CommandPool.NewCommand(PlcCycleList);
  routine->programContext = language.LoadPlcProgram(kProgram);
  routine->handle = AllocHandle(HandleKind::PlcStatementList);
  routine->resultArgument = ArgumentPool.NewArgument(ArgumentList);
  routine->ownedBlock1 = AllocateBlock(64);
  for (void** block : {&routine->ownedBlock2, &routine->ownedBlock3, &routine->ownedBlock4,
                       &routine->ownedBlock5}) {
    *block = AllocateBlock(32);
  }
  // Taken once everything is allocated, so the later difference of 5 is exactly ownedBlock1 to
  // ownedBlock5.
  const int64_t blocksBefore = pools.BlocksSinceStart();
  CompiledProgram* program = scan->programContext->program;
  ASSERT_EQ(program->holderCount, 2);

  DestroyPlcCommand(routine);
  // A null command is accepted and changes none of the counts below.
  DestroyPlcCommand(nullptr);

  EXPECT_EQ(routine->owner, CommandPool.FreeList());
  EXPECT_EQ(PlcCycleList->list.count, 0);
  EXPECT_EQ(routine->programContext, nullptr);
  EXPECT_EQ(routine->handle, 0);
  EXPECT_EQ(ArgumentList->list.count, 0);
  EXPECT_EQ(pools.BlocksSinceStart(), blocksBefore - 5);
  // Only the routine's hold went: the scan still runs the program.
  EXPECT_EQ(language.LiveContextCount(), 1);
  EXPECT_EQ(program->holderCount, 1);
  EXPECT_EQ(scan->owner, PlcSignalList);
  // Allocating again shows that the routine's handle went back to its pool.
  EXPECT_EQ(AllocHandle(HandleKind::PlcStatementList), 6000);

  pools.Teardown();
  FreeHandlePools();
}

}  // namespace
