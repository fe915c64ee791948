#include "common/ordered_work.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vexilor {
namespace {

ThreadStartFailure refused(const std::system_error& e) {
  return ThreadStartFailure(std::string("cannot start a worker thread: ") + e.what());
}

}  // namespace

TaskBeside::TaskBeside(std::function<void()> work, bool on_a_thread) : work_(std::move(work)) {
  if (!on_a_thread) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    throw refused(e);
  }
}

TaskBeside::~TaskBeside() {
  if (thread_.joinable()) thread_.join();
}

void TaskBeside::run() {
  try {
    work_();
  } catch (...) {
    failed_ = std::current_exception();
  }
}

void TaskBeside::finish() {
  if (done_) return;
  done_ = true;
  if (thread_.joinable()) {
    thread_.join();
  } else {
    run();
  }
  if (failed_) std::rethrow_exception(failed_);
}

OrderedWork::OrderedWork(const Plan& plan, Work work)
    : plan_(plan), work_(std::move(work)), limit_(std::max<size_t>(plan.window, 1)) {
  try {
    threads_.reserve(static_cast<size_t>(std::max(plan.workers, 0)));
    for (int w = 1; w <= plan.workers; ++w) threads_.emplace_back([this, w] { run_worker(w); });
  } catch (const std::system_error& e) {
    stop_and_join();
    throw refused(e);
  } catch (...) {
    stop_and_join();
    throw;
  }
}

OrderedWork::~OrderedWork() { stop_and_join(); }

void OrderedWork::stop_and_join() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  claimable_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

bool OrderedWork::claim(size_t& item) {
  if (stop_ || next_ >= offered_ || next_ >= limit_) return false;
  item = next_++;
  return true;
}

void OrderedWork::record_failure(std::exception_ptr failure) {
  if (!failure_) failure_ = std::move(failure);
  stop_ = true;
  claimable_.notify_all();
  finished_.notify_all();
}

void OrderedWork::run_worker(int worker) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    size_t item = 0;
    while (!claim(item)) {
      if (stop_) return;
      ++sleeping_;
      claimable_.wait(hold);
      --sleeping_;
    }
    hold.unlock();
    try {
      work_(item, worker);
    } catch (...) {
      hold.lock();
      record_failure(std::current_exception());
      return;
    }
    hold.lock();
    done_[item] = 1;
    if (item == awaited_) finished_.notify_one();
  }
}

void OrderedWork::offer(size_t count) {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (count <= offered_) return;
    const size_t added = count - offered_;
    offered_ = count;
    done_.resize(count, 0);
    const size_t reachable = std::min(offered_, limit_);
    if (sleeping_ == 0 || reachable < next_ + plan_.wake_every) return;
    if (added > 1) {
      claimable_.notify_all();
      return;
    }
  }
  claimable_.notify_one();
}

void OrderedWork::take(size_t item) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (plan_.window != SIZE_MAX) {
    const size_t step = std::max<size_t>(plan_.window / 2, 1);
    const size_t limit = item + plan_.window < item ? SIZE_MAX : item + plan_.window;
    if (limit >= limit_ + step) {
      limit_ = limit;
      claimable_.notify_all();
    }
  }
  for (;;) {
    if (failure_) std::rethrow_exception(failure_);
    if (done_[item]) return;
    size_t mine = 0;
    if (next_ == item) {
      // No worker has claimed it: doing it here is sooner than waking one.
      mine = next_++;
    } else if (!(plan_.help && claim(mine))) {
      awaited_ = item;
      finished_.wait(hold);
      awaited_ = SIZE_MAX;
      continue;
    }
    hold.unlock();
    work_(mine, 0);
    hold.lock();
    done_[mine] = 1;
  }
}

void OrderedWork::finish() {
  stop_and_join();
  const std::lock_guard<std::mutex> hold(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void run_ordered_work(size_t count, int threads, size_t window, const OrderedWork::Work& work,
                      const std::function<void(size_t item)>& consume) {
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      work(i, 0);
      consume(i);
    }
    return;
  }
  OrderedWork::Plan plan;
  plan.workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads) - 1, count));
  plan.window = window;
  OrderedWork ordered(plan, work);
  ordered.offer(count);
  for (size_t i = 0; i < count; ++i) {
    ordered.take(i);
    consume(i);
  }
  ordered.finish();
}

}  // namespace vexilor
