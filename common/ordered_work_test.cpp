#include "common/ordered_work.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_budget.h"

namespace vexilor {
namespace {

// Every item worked on once, before it is consumed, consumed in order, and
// never claimed further ahead of the consumer than the window; with more
// threads than items or cores too.
TEST(OrderedWork, EachItemOnceInOrderInsideTheWindow) {
  struct Row {
    size_t count;
    int threads;
    size_t window;
  };
  const Row rows[] = {{0, 4, 8},    {1, 4, 8},   {200, 1, 8},  {200, 2, 1},  {200, 3, 3},
                      {500, 8, 16}, {50, 64, 4}, {300, 4, SIZE_MAX}, {7, 200, SIZE_MAX}};
  for (const Row& r : rows) {
    std::unique_ptr<std::atomic<int>[]> worked(new std::atomic<int>[r.count + 1]);
    for (size_t i = 0; i <= r.count; ++i) worked[i] = 0;
    std::atomic<size_t> consumed{0};
    std::atomic<bool> outside_window{false};
    std::vector<size_t> order;
    run_ordered_work(
        r.count, r.threads, r.window,
        [&](size_t i, int) {
          if (r.window != SIZE_MAX && i >= consumed.load() + r.window) outside_window = true;
          ++worked[i];
        },
        [&](size_t i) {
          EXPECT_EQ(worked[i].load(), 1) << "item " << i;
          order.push_back(i);
          consumed = i + 1;
        });
    EXPECT_FALSE(outside_window.load()) << "count " << r.count << " threads " << r.threads << " window " << r.window;
    ASSERT_EQ(order.size(), r.count) << "threads " << r.threads;
    for (size_t i = 0; i < r.count; ++i) EXPECT_EQ(order[i], i) << "threads " << r.threads;
  }
}

// Items offered one by one as the calling thread finds them, taken with
// help (the calling thread works on later items while it waits), and the
// per-worker numbers stay within the workers started.
TEST(OrderedWork, ItemsOfferedAsTheyAreFoundWithHelp) {
  for (const bool help : {false, true}) {
    OrderedWork::Plan plan;
    plan.workers = 3;
    plan.wake_every = 4;
    plan.help = help;
    constexpr size_t kItems = 400;
    std::vector<int> squares(kItems, -1);
    std::atomic<bool> bad_worker{false};
    OrderedWork work(plan, [&](size_t i, int worker) {
      if (worker < 0 || worker > 3) bad_worker = true;
      squares[i] = static_cast<int>(i * i);
    });
    size_t taken = 0;
    for (size_t i = 1; i <= kItems; ++i) {
      work.offer(i);
      if (i % 7 == 0) {
        for (; taken + 3 < i; ++taken) work.take(taken);
      }
    }
    for (; taken < kItems; ++taken) work.take(taken);
    work.finish();
    EXPECT_FALSE(bad_worker.load());
    for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(squares[i], static_cast<int>(i * i)) << "help " << help;
  }
}

// Memory exhausted on a worker reaches the calling thread as itself (the
// program turns it into its "out of memory" message) and stops the rest.
TEST(OrderedWork, AWorkersExceptionReachesTheCaller) {
  std::atomic<bool> thrown{false};
  std::atomic<int> after{0};
  OrderedWork::Plan plan;
  plan.workers = 2;
  OrderedWork work(plan, [&](size_t, int worker) {
    if (thrown) ++after;
    if (worker != 0) {
      thrown = true;
      throw std::bad_alloc();
    }
  });
  work.offer(1000);
  while (!thrown) std::this_thread::yield();
  EXPECT_THROW(work.take(0), std::bad_alloc);
  EXPECT_THROW(work.finish(), std::bad_alloc);
  // A worker that had claimed an item before the failure may still end it;
  // nothing is claimed after.
  EXPECT_LE(after.load(), 2);

  // Through the loop too, whichever thread meets it.
  EXPECT_THROW(run_ordered_work(
                   1000, 4, 16,
                   [](size_t i, int) {
                     if (i == 37) throw std::bad_alloc();
                   },
                   [](size_t) {}),
               std::bad_alloc);
}

TEST(OrderedWork, TheConsumersExceptionStopsTheWorkers) {
  std::atomic<size_t> highest{0};
  EXPECT_THROW(run_ordered_work(
                   100000, 4, 8,
                   [&](size_t i, int) {
                     size_t seen = highest.load();
                     while (i > seen && !highest.compare_exchange_weak(seen, i)) {
                     }
                   },
                   [](size_t i) {
                     if (i == 20) throw std::runtime_error("consumer");
                   }),
               std::runtime_error);
  // The window held the workers near the consumer when it stopped.
  EXPECT_LT(highest.load(), 20u + 8u + 1u);
}

// A thread the system refuses to start: with no more processes allowed to
// this user (root gives way to an ordinary user first, since the limit does
// not bind it), the workers cannot start, and the failure reaches the
// caller, the threads that did start stopped. Ends with 3 when it did.
[[noreturn]] void start_workers_past_the_limit() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(10);
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(11);
  try {
    OrderedWork::Plan plan;
    plan.workers = 4;
    OrderedWork work(plan, [](size_t, int) {});
  } catch (const ThreadStartFailure& e) {
    const std::string what = e.what();
    std::_Exit(what.rfind("cannot start a worker thread: ", 0) == 0 ? 3 : 13);
  }
  std::_Exit(12);
}

TEST(OrderedWork, AThreadThatCannotStartReachesTheCaller) {
  EXPECT_EXIT(start_workers_past_the_limit(), ::testing::ExitedWithCode(3), "");
}

// Work beside the caller: on a thread while the caller goes on, or inline
// in finish(); either way done once, by finish(), with what it threw passed
// on there; a task dropped unfinished (the caller's own error) is waited
// for, not left running.
TEST(TaskBeside, DoneOnceByFinishWithItsErrorPassedOn) {
  for (bool on_a_thread : {true, false}) {
    SCOPED_TRACE(on_a_thread);
    std::atomic<int> runs{0};
    TaskBeside task([&] { ++runs; }, on_a_thread);
    task.finish();
    task.finish();
    EXPECT_EQ(runs.load(), 1);

    TaskBeside failing([] { throw std::runtime_error("beside"); }, on_a_thread);
    EXPECT_THROW(failing.finish(), std::runtime_error);
  }
  std::atomic<bool> done{false};
  {
    TaskBeside dropped(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          done = true;
        },
        true);
  }
  EXPECT_TRUE(done.load());
}

TEST(ThreadBudget, NeverMoreThanTheUsableCores) {
  const int cores = usable_cores();
  ASSERT_GE(cores, 1);
  EXPECT_EQ(thread_budget(0), cores);
  EXPECT_EQ(thread_budget(1), 1);
  EXPECT_EQ(thread_budget(cores), cores);
  EXPECT_EQ(thread_budget(cores + 1), cores);
  EXPECT_EQ(thread_budget(1000000), cores);
}

}  // namespace
}  // namespace vexilor
