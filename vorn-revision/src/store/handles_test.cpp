/*
 * Checks that the operations of `ReadHandle` and `WriteHandle` keep the store alive after their
 * handle is destroyed. Each case moves the only strong reference into a handle, starts an
 * operation, destroys the handle and looks at the store through a weak pointer before awaiting.
 * The loop then runs the cases one by one, with a new null store for each.
 */
#include "vorn-revision/src/store/handles.h"

#include <gtest/gtest.h>

#include <functional>

#include "vorn-revision/src/test_context.h"

namespace vorn_revision::store::handles {
namespace {

using vorn_base::types::Hash;
using vorn_base::types::Partition;

// An operation is often taken from a temporary handle and awaited later; it
// must keep the store itself rather than read it through the gone handle.
TEST(StoreHandles, AnOperationOutlivesItsHandle) {
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<bool>(std::shared_ptr<MutableStore>, std::weak_ptr<MutableStore>)> run;
  };
  const Partition id{};
  // The lambdas are coroutines, and the captured `id` lives in the closure, not in the coroutine
  // frame, so this vector has to outlive every `block_on` below.
  const std::vector<Case> cases = {
      {"load",
       [id](std::shared_ptr<MutableStore> s, std::weak_ptr<MutableStore> w) -> boost::asio::awaitable<bool> {
         auto handle = std::make_unique<ReadHandle>(std::move(s));
         auto op = handle->load(id, Hash::zero(), 1);
         handle.reset();
         // Read before the await: the operation has not run yet, so only its own copy of the
         // pointer can be keeping the store alive here.
         const bool alive = !w.expired();
         auto r = co_await std::move(op);
         co_return alive && !r.has_value();  // the null store has no keys
       }},
      {"list",
       [id](std::shared_ptr<MutableStore> s, std::weak_ptr<MutableStore> w) -> boost::asio::awaitable<bool> {
         auto handle = std::make_unique<ReadHandle>(std::move(s));
         auto op = handle->list(id, 1);
         handle.reset();
         const bool alive = !w.expired();
         auto r = co_await std::move(op);
         co_return alive && !r.has_value();
       }},
      {"store",
       [id](std::shared_ptr<MutableStore> s, std::weak_ptr<MutableStore> w) -> boost::asio::awaitable<bool> {
         auto handle = std::make_unique<WriteHandle>(std::move(s));
         auto op = handle->store(id, Hash::zero(), Hash::zero(), 1);
         handle.reset();
         const bool alive = !w.expired();
         auto r = co_await std::move(op);
         // Unlike the two reads, a write to the null store is expected to succeed.
         co_return alive&& r.has_value();
       }},
      {"compare_and_swap",
       [id](std::shared_ptr<MutableStore> s, std::weak_ptr<MutableStore> w) -> boost::asio::awaitable<bool> {
         auto handle = std::make_unique<WriteHandle>(std::move(s));
         auto op = handle->compare_and_swap(id, Hash::zero(), Hash::zero(), Hash::zero(), 1);
         handle.reset();
         const bool alive = !w.expired();
         auto r = co_await std::move(op);
         co_return alive&& r.has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<testing::NullMutableStore>();
    std::weak_ptr<MutableStore> weak = store;
    EXPECT_TRUE(testing::block_on(c.run(std::move(store), weak)));
    // The case's frame is gone by now, so a store that is still alive would mean a leaked
    // reference.
    EXPECT_TRUE(weak.expired()) << "the finished operation still holds the store";
  }
}

}  // namespace
}  // namespace vorn_revision::store::handles
