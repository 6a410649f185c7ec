/*
 * Checks the gate's two-slot counting by running drains as tasks next to holds taken at chosen
 * moments. The epoch tells a test that a drain has begun and moved new holds to the other slot,
 * the slot counts show which holds are still out, and a task's finished state shows whether the
 * drain waited. Gates are declared before their holds, so the holds are destroyed first and
 * release into a live gate.
 */
#include "vorn-storage/src/local/immutable_store/payload_gate.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/async/test_util.h"

namespace {

using vorn_storage::local::immutable_store::payload_gate::PayloadGate;
using vorn_storage::local::immutable_store::payload_gate::PayloadHold;
namespace pt = platform::async::testing;

boost::asio::awaitable<void> drain_gate(PayloadGate* gate) { co_await gate->drain(); }

TEST(PayloadGate, DrainWithoutHoldsReturnsAtOnce) {
  auto rt = pt::make_runtime(2);
  PayloadGate gate;
  ASSERT_TRUE(rt.block_on(drain_gate(&gate)));
  ASSERT_TRUE(rt.block_on(drain_gate(&gate)));
  EXPECT_EQ(gate.epoch(), 2u);
}

TEST(PayloadGate, DrainWaitsForEarlierHoldsOnly) {
  auto rt = pt::make_runtime(2);
  PayloadGate gate;
  std::optional<PayloadHold> before = gate.hold();
  auto task = rt.spawn(drain_gate(&gate));
  // The drain advanced the epoch and waits for the earlier hold.
  ASSERT_TRUE(pt::eventually([&] { return gate.epoch() == 1 && pt::pending_waits(rt.handle()) > 0; }));
  PayloadHold during = gate.hold();  // counted in the new slot: does not delay the drain
  EXPECT_NE(during.slot(), before->slot());
  EXPECT_FALSE(task.is_finished());
  before.reset();
  ASSERT_TRUE(pt::eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(gate.count(during.slot()), 1u);
}

TEST(PayloadGate, ASecondDrainWaitsForHoldsLeftFromBeforeTheFirst) {
  auto rt = pt::make_runtime(2);
  PayloadGate gate;
  PayloadHold old = gate.hold();  // slot 0
  auto first = rt.spawn(drain_gate(&gate));
  // Taken before the epoch moves, `mid` would be counted in slot 0, where the first drain would
  // wait for it too and not finish while it is held.
  ASSERT_TRUE(pt::eventually([&] { return gate.epoch() == 1; }));
  PayloadHold mid = gate.hold();  // slot 1
  old.release();
  ASSERT_TRUE(pt::eventually([&] { return first.is_finished(); }));
  // The next drain must first see slot 1 (taken before it) emptied.
  auto second = rt.spawn(drain_gate(&gate));
  ASSERT_TRUE(pt::eventually([&] { return pt::pending_waits(rt.handle()) > 0; }));
  EXPECT_FALSE(second.is_finished());
  mid.release();
  ASSERT_TRUE(pt::eventually([&] { return second.is_finished(); }));
  EXPECT_EQ(gate.epoch(), 2u);
}

}  // namespace
