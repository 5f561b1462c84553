// The node-request thread: requests run without ExecutiveLock while their task waits on the
// ETEL wait list; the answer comes under the lock to the task that still waits with its
// token, never to a task ended meanwhile nor to the record reused by another.
#include "server/executive/node_requests.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/win32/lock.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/eventually.h"
#include "server/testing/late_answers.h"

namespace {

class NodeRequestsTest : public ::testing::Test {
 protected:
  ~NodeRequestsTest() override {
    EXPECT_TRUE(Eventually([] { return PendingNodeRequests() == 0; }));
    EXPECT_TRUE(StopNodeRequests(1000));
    env.Locked([] {
      for (CommandList* list : {EtelWaitList, ProcessStepList}) {
        while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) FinishCommand(c);
      }
    });
  }
  CommandRecord* NewTask() {
    CommandRecord* task = nullptr;
    env.Locked([&] {
      task = CommandPool.NewCommand(ProcessStepList);
      task->ownerKind = kOwnerGpTask;
    });
    return task;
  }
  // Posts a request that waits for node's answer and answers value.
  void Post(CommandRecord* waiter, int64_t value) {
    env.Locked([&] {
      ASSERT_TRUE(PostNodeRequest(
          waiter,
          [this, value] {
            if (ExecutiveLock().HeldByCurrentThread()) requestUnderLock = true;
            return node.Wait() ? value : -1;
          },
          [this](CommandRecord* to, int64_t answer) {
            if (!ExecutiveLock().HeldByCurrentThread()) answerOffLock = true;
            answeredTo = to;
            answered = answer;
          }));
    });
  }
  CommandList* OwnerOf(CommandRecord* c) {
    CommandList* owner = nullptr;
    env.Locked([&] { owner = c->owner; });
    return owner;
  }

  server_testing::AutomationTaskEnvironment env;
  server_testing::LateAnswers node;
  std::atomic<bool> requestUnderLock{false};
  std::atomic<bool> answerOffLock{false};
  std::atomic<CommandRecord*> answeredTo{nullptr};
  std::atomic<int64_t> answered{0};
};

TEST_F(NodeRequestsTest, TheTaskWaitsOnTheEtelListUntilItsAnswerTakenOffTheLock) {
  CommandRecord* task = NewTask();
  Post(task, 42);
  EXPECT_EQ(OwnerOf(task), EtelWaitList);
  EXPECT_EQ(task->commandCode, 1);
  EXPECT_NE(task->moduleToken, 0);
  ASSERT_TRUE(node.Asked(1));
  // The request waits for its node and the lock is free: the test takes it.
  env.Locked([&] { EXPECT_EQ(task->owner, EtelWaitList); });
  EXPECT_EQ(answeredTo.load(), nullptr);
  node.Answer();
  ASSERT_TRUE(Eventually([&] { return OwnerOf(task) == ProcessStepList; }));
  EXPECT_EQ(answeredTo.load(), task);
  EXPECT_EQ(answered.load(), 42);
  EXPECT_EQ(task->moduleToken, 0);
  EXPECT_FALSE(requestUnderLock.load());
  EXPECT_FALSE(answerOffLock.load());
}

TEST_F(NodeRequestsTest, ANodeThatNeverAnswersEndsTheWaitAtItsTimeOut) {
  CommandRecord* task = NewTask();
  Post(task, 42);
  ASSERT_TRUE(node.Asked(1));
  env.clock.Advance(server_testing::LateAnswers::kLongestWaitMs);
  ASSERT_TRUE(Eventually([&] { return OwnerOf(task) == ProcessStepList; }));
  EXPECT_EQ(answered.load(), -1);
}

TEST_F(NodeRequestsTest, ATaskEndedMeanwhileGetsNothingNorDoesTheRecordReusedByAnother) {
  CommandRecord* first = NewTask();
  Post(first, 1);
  ASSERT_TRUE(node.Asked(1));
  env.Locked([&] { FinishCommand(first); });  // a kill while its node request runs
  CommandRecord* second = NewTask();          // maybe the same record
  Post(second, 2);
  node.Answer();  // the first request's answer: nobody waits for it
  ASSERT_TRUE(node.Asked(2));
  EXPECT_EQ(answeredTo.load(), nullptr);
  EXPECT_EQ(OwnerOf(second), EtelWaitList);
  node.Answer();
  ASSERT_TRUE(Eventually([&] { return OwnerOf(second) == ProcessStepList; }));
  EXPECT_EQ(answeredTo.load(), second);
  EXPECT_EQ(answered.load(), 2);
}

TEST_F(NodeRequestsTest, ARequestNobodyWaitsForIsAnsweredAndAStoppedThreadStartsAgain) {
  node.Answer();
  Post(nullptr, 7);
  ASSERT_TRUE(Eventually([] { return PendingNodeRequests() == 0; }));
  EXPECT_EQ(answered.load(), 7);
  EXPECT_TRUE(StopNodeRequests(1000));
  node.Answer();
  Post(nullptr, 8);
  ASSERT_TRUE(Eventually([] { return PendingNodeRequests() == 0; }));
  EXPECT_EQ(answered.load(), 8);
}

}  // namespace
