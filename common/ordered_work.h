#pragma once
// Work ahead on threads, taken in order: the one way the program runs work
// on threads. Items 0, 1, 2, ... are offered by the calling thread (all at
// once, or one by one as it finds them); worker threads claim them in
// ascending order and run work(item, worker) on each; the calling thread
// takes them in ascending order with take(item), which returns once the
// item's work is done, and does the work itself when no worker has claimed
// the item yet. What work(item) makes is stored by item, so what the
// calling thread does with the items is the serial loop's whatever the
// threads did when.
//
// The first exception, from a worker's work or a thread that cannot start,
// stops the rest: no item is claimed after it, and it reaches the calling
// thread from take() or finish(). An exception on the calling thread
// (in its own work or between takes) leaves through the caller's scope,
// whose end stops and joins the workers.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vexilor {

// Thrown when the system refuses to start a worker thread (its limit on
// threads or memory reached); what() names the system's reason.
class ThreadStartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Work run beside the calling thread until finish(), or, without a
// thread, inside finish() itself: the same result either way. finish()
// passes on what the work threw; a task never finished is still waited
// for when it goes, so that no thread outlives what it reads.
class TaskBeside {
 public:
  // Throws ThreadStartFailure where the system refuses the thread.
  TaskBeside(std::function<void()> work, bool on_a_thread);
  ~TaskBeside();
  TaskBeside(const TaskBeside&) = delete;
  TaskBeside& operator=(const TaskBeside&) = delete;
  void finish();

 private:
  void run();
  std::function<void()> work_;
  std::thread thread_;
  std::exception_ptr failed_;
  bool done_ = false;
};

class OrderedWork {
 public:
  // `worker` is 0 on the calling thread and 1..workers on the workers, so
  // that state a worker owns (scratch buffers, search contexts) can be
  // kept per worker.
  using Work = std::function<void(size_t item, int worker)>;

  struct Plan {
    int workers = 0;  // threads started beside the calling one
    // Items past the one the calling thread takes that workers may claim:
    // what is made ahead and not yet taken is held in memory. Raised in
    // steps of half of it, so that workers are woken seldom.
    size_t window = SIZE_MAX;
    // Items offered and unclaimed before a sleeping worker is woken: a
    // wake-up costs about as much as a small item's work, and the calling
    // thread does an unclaimed item itself when it needs it.
    size_t wake_every = 1;
    // Whether take() works on the next unclaimed item while the one it
    // waits for is being worked on elsewhere (for a calling thread that has
    // nothing better to do than wait).
    bool help = false;
  };

  // Starts the workers. Throws ThreadStartFailure, having stopped and joined
  // those already started, when one cannot start.
  OrderedWork(const Plan& plan, Work work);
  // Stops the workers (each ends the item it works on) and joins them; an
  // exception not yet passed on by take() or finish() is dropped.
  ~OrderedWork();
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Items below `count` may be claimed; count never goes down.
  void offer(size_t count);
  // Returns once item's work is done; items are taken in ascending order,
  // each below the count offered. Rethrows the first exception of any work.
  void take(size_t item);
  // Stops and joins the workers, then rethrows the first exception of any
  // work. The object takes nothing more.
  void finish();

 private:
  void run_worker(int worker);
  void stop_and_join();
  // With the mutex held: claims the next item when it is offered and
  // inside the window.
  bool claim(size_t& item);
  void record_failure(std::exception_ptr failure);

  const Plan plan_;
  const Work work_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;  // guards every member below
  std::condition_variable claimable_;  // an item may be claimed, or stop_
  std::condition_variable finished_;   // the item the calling thread waits for is done, or failure_
  std::vector<char> done_;             // by item
  size_t offered_ = 0;
  size_t next_ = 0;        // the next item to claim
  size_t limit_ = 0;       // items below it are inside the window
  size_t awaited_ = SIZE_MAX;  // the item the calling thread waits for
  int sleeping_ = 0;       // workers waiting on claimable_
  bool stop_ = false;
  std::exception_ptr failure_;  // the first exception of a worker's work
};

// Runs work(i, worker) for i = 0..count-1 on threads - 1 workers and the
// calling thread, at most `window` items ahead of consume(i), which is
// called for every i in ascending order on the calling thread after i's
// work. With threads <= 1 both run on the calling thread, item after item.
// The first exception of either reaches the caller once the workers have
// stopped.
void run_ordered_work(size_t count, int threads, size_t window, const OrderedWork::Work& work,
                      const std::function<void(size_t item)>& consume);

}  // namespace vexilor
