// What every IVelomarch object shares, on the transport tests' fake: the interfaces it
// answers, and the object as the one point of its container with the enumerators over them.
#include "platform/com/velomarch_object.h"

#include <gtest/gtest.h>

#include "platform/com/tests/fakes/fake_velomarch.h"
#include "platform/com/tests/fakes/recording_sink.h"

namespace com {
namespace {

using testing::FakeVelomarch;
using testing::RecordingSink;

// Member order matters: object_ is built from sinks_, and self_ is taken from object_. Identity is
// compared through IUnknown pointers, because pointers to different interfaces of one object need
// not be equal.
class VelomarchObjectTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventSinkTable> sinks_ = std::make_shared<EventSinkTable>();
  std::shared_ptr<FakeVelomarch> object_ = std::make_shared<FakeVelomarch>(sinks_);
  IUnknown* self_ = static_cast<IUnknown*>(object_.get());
};

TEST_F(VelomarchObjectTest, AnswersItsOwnInterfacesAndNoDispatch) {
  const IID other = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* name;
    IID iid;
    HRESULT answer;
  };
  const Case cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"IVelomarch", IID_IVelomarch, S_OK},
      {"IConnectionPointContainer", IID_IConnectionPointContainer, S_OK},
      {"IConnectionPoint", IID_IConnectionPoint, S_OK},
      {"IDispatch: no dispatch member", IID_IDispatch, E_NOINTERFACE},
      {"an enumerator's", IID_IEnumConnections, E_NOINTERFACE},
      {"a foreign one", other, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts out holding an unrelated sink, so a refusal passes only if the call really resets the
    // pointer.
    std::shared_ptr<IUnknown> answer = std::make_shared<RecordingSink>();
    EXPECT_EQ(object_->QueryInterface(c.iid, &answer), c.answer);
    EXPECT_EQ(answer.get(), c.answer == S_OK ? self_ : nullptr);
  }
}

TEST_F(VelomarchObjectTest, TheContainerEnumeratesItsOnePointWhoseContainerItIs) {
  std::shared_ptr<IEnumConnectionPoints> points;
  ASSERT_EQ(object_->EnumConnectionPoints(&points), S_OK);
  ASSERT_NE(points, nullptr);
  // The enumerator answers for its own interface with itself, not with a copy.
  EXPECT_EQ(QueryAs<IEnumConnectionPoints>(*points, IID_IEnumConnectionPoints), points);

  std::shared_ptr<IConnectionPoint> got[3];
  // A starting value no call here would give, which shows that Next writes the count.
  uint32_t fetched = 99;
  // A short read still hands over what there is: one point, a count of 1 and S_FALSE, with the
  // remaining slots left null.
  EXPECT_EQ(points->Next(3, got, &fetched), S_FALSE) << "one point, three asked";
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(static_cast<IUnknown*>(got[0].get()), self_);
  EXPECT_EQ(got[1], nullptr);
  IID iid{};
  EXPECT_EQ(got[0]->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID__IVelomarchEventi);
  std::shared_ptr<IConnectionPointContainer> container;
  ASSERT_EQ(got[0]->GetConnectionPointContainer(&container), S_OK);
  // Container and point are the same object, so going from the point back to its container ends
  // where it began.
  EXPECT_EQ(static_cast<IUnknown*>(container.get()), self_);

  // At the end: nothing more; a clone keeps its own position from where it was made.
  std::shared_ptr<IConnectionPoint> more;
  // A null count is allowed when exactly one item is asked, as the result code alone then tells
  // whether it came.
  EXPECT_EQ(points->Next(1, &more, nullptr), S_FALSE);
  EXPECT_EQ(more, nullptr);
  EXPECT_EQ(points->Skip(1), S_FALSE);
  EXPECT_EQ(points->Reset(), S_OK);
  std::shared_ptr<IEnumConnectionPoints> copy;
  // The clone is made at position 0, after the Reset. Skipping the original past its only point
  // must not move the clone, which still yields that point.
  ASSERT_EQ(points->Clone(&copy), S_OK);
  EXPECT_EQ(points->Skip(1), S_OK);
  EXPECT_EQ(points->Next(1, &more, nullptr), S_FALSE);
  EXPECT_EQ(copy->Next(1, &more, nullptr), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(more.get()), self_);
  // More than one item asked needs a count to answer in.
  EXPECT_EQ(copy->Next(2, got, nullptr), E_POINTER);
}

TEST_F(VelomarchObjectTest, EnumConnectionsYieldsNothingWhileSinksAreConnected) {
  std::shared_ptr<IConnectionPoint> point;
  ASSERT_EQ(object_->FindConnectionPoint(IID__IVelomarchEventi, &point), S_OK);
  uint32_t cookie = 0;
  ASSERT_EQ(point->Advise(std::make_shared<RecordingSink>(), &cookie), S_OK);
  ASSERT_EQ(point->Advise(std::make_shared<RecordingSink>(), &cookie), S_OK);
  // The cookie is overwritten by the second Advise because only the number of sinks matters; two
  // are connected before the enumerator is made.
  ASSERT_EQ(sinks_->OccupiedCount(), 2);

  std::shared_ptr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(&connections), S_OK);
  ASSERT_NE(connections, nullptr);
  CONNECTDATA data[2];
  uint32_t fetched = 99;
  // S_FALSE with a count of 0 is the answer despite the two sinks: the enumeration succeeds but
  // lists no connections.
  EXPECT_EQ(connections->Next(2, data, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // The slot was never written, so it still has its initial null.
  EXPECT_EQ(data[0].pUnk, nullptr);
  EXPECT_EQ(connections->Skip(1), S_FALSE);
}

}  // namespace
}  // namespace com
