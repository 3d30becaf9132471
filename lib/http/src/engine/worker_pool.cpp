#include "worker_pool.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "descriptor_limit.h"

namespace http::engine {
namespace {

// Blocks from this size up are mapped for themselves and unmapped when freed.
// The C library otherwise raises this threshold each time such a block is
// freed, and later large blocks (the listing of a big directory, a large head)
// then stay in each loop thread's heap for good once the answer is out.
constexpr int kMappedBlockBytes = 128 * 1024;

// Each loop holds two descriptors (epoll and its wake-up). Loops may take at
// most a quarter of what the process may open, so that under a low limit the
// listeners and clients still find descriptors; one loop is always tried.
constexpr rlim_t kDescriptorsPerLoopBudget = 8;

// Descriptors a server opens after the pool is made (its listener and its
// wake-up), and files read once on first use (services, MIME types): room for
// them beside what is open when the pool is made.
constexpr size_t kLaterFixedDescriptors = 8;

// Descriptors kept free for the files of requests in progress, as a share of
// the limit: from 8 under tiny limits to 256 under large ones. Once an accept
// leaves fewer, idle connections are given up until half as many again are
// free, so that the next few accepts do not start another round at once.
constexpr size_t kReserveShare = 32;
constexpr size_t kLeastReserve = 8;
constexpr size_t kMostReserve = 256;
constexpr size_t kKeptFilesShare = 16;

// A loop this long in a pass that began before a round was posted is serving
// expensive answers, not merely waiting to be scheduled; whether it still is
// gets looked at this often.
constexpr auto kBusyPass = std::chrono::milliseconds(10);
constexpr auto kBusyCheck = std::chrono::milliseconds(1);

size_t wantedLoops() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t n = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = static_cast<size_t>(CPU_COUNT(&set));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const rlim_t budget = std::max<rlim_t>(1, limit.rlim_cur / kDescriptorsPerLoopBudget);
    n = static_cast<size_t>(std::min<rlim_t>(n, budget));
  }
  return n;
}

}  // namespace

WorkerPool& WorkerPool::instance() {
  // Made once and never destroyed: its threads serve until the process ends.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

WorkerPool::WorkerPool() {
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  // Before anything is sized from the limit.
  limit_ = raiseDescriptorLimit();
  const size_t wanted = wantedLoops();
  for (size_t i = 0; i < wanted; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->loop = EventLoop::start(i, failure_);
    if (!worker->loop) break;  // serve with the loops there are
    workers_.push_back(std::move(worker));
  }
  // Files kept open between requests take at most a sixteenth of the limit.
  const size_t keptPerLoop =
      workers_.empty() ? 0 : std::min(OpenFiles::kMostKept, limit_ / kKeptFilesShare / workers_.size());
  runOnEach([this, keptPerLoop](size_t i) { workers_[i]->context.attach(*workers_[i]->loop, keptPerLoop); });
  keptFiles_ = keptPerLoop * workers_.size();
  // Each loop holds its epoll and wake-up descriptors, besides the standard
  // streams, whether or not they could be counted.
  fixed_ = std::max(openDescriptors(), 3 + 2 * workers_.size()) + kLaterFixedDescriptors;
  reserve_ = std::clamp(limit_ / kReserveShare, kLeastReserve, kMostReserve);
}

void WorkerPool::runOnEach(const std::function<void(size_t)>& fn) {
  std::vector<std::function<void()>> tasks;
  tasks.reserve(workers_.size());
  for (size_t i = 0; i < workers_.size(); ++i) tasks.emplace_back([&fn, i] { fn(i); });
  std::vector<EventLoop::Call> calls(workers_.size());
  for (size_t i = 0; i < workers_.size(); ++i) workers_[i]->loop->startCall(calls[i], tasks[i]);
  for (size_t i = 0; i < workers_.size(); ++i) workers_[i]->loop->awaitCall(calls[i]);
}

std::shared_ptr<LoopRound> LoopRound::post(Work work, std::function<void()> onDone) {
  WorkerPool& pool = WorkerPool::instance();
  std::shared_ptr<LoopRound> round(new LoopRound);
  round->work_ = std::move(work);
  round->onDone_ = std::move(onDone);
  round->nodes_.resize(pool.size());
  round->pending_ = pool.size();
  round->postedAt_ = Clock::now();
  if (pool.size() == 0) return round;
  round->self_ = round;
  for (size_t i = 0; i < pool.size(); ++i) {
    Node& node = round->nodes_[i];
    node.run = &LoopRound::runNode;
    node.round = round.get();
    node.index = i;
    pool.at(i).loop->post(node);
  }
  return round;
}

void LoopRound::runNode(LoopTask& task) {
  Node& node = static_cast<Node&>(task);
  LoopRound& round = *node.round;
  round.work_(node.index);
  std::shared_ptr<LoopRound> last;
  {
    std::lock_guard<std::mutex> guard(round.mutex_);
    node.done = true;
    if (--round.pending_ != 0) return;  // from here on another loop may end the round
    last = std::move(round.self_);
    round.finished_.notify_all();
  }
  if (round.onDone_) round.onDone_();
  // The round may end here, on this loop's thread, and with it what its work held.
}

bool LoopRound::done() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pending_ == 0;
}

bool LoopRound::awaitUntil(Clock::time_point until, Clock::time_point busyFrom) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (pending_ == 0) return true;
    const Clock::time_point now = Clock::now();
    if (now >= until || (now >= busyFrom && pendingAreBusy(now))) return false;
    // A loop becomes busy without a word: looked at again every kBusyCheck.
    finished_.wait_until(lock, std::min(until, now >= busyFrom ? now + kBusyCheck : busyFrom));
  }
}

bool LoopRound::pendingAreBusy(Clock::time_point now) const {
  WorkerPool& pool = WorkerPool::instance();
  for (const Node& node : nodes_) {
    if (node.done) continue;
    const std::optional<Clock::time_point> began = pool.at(node.index).loop->passBegan();
    if (!began || *began >= postedAt_ || now - *began < kBusyPass) return false;
  }
  return true;
}

size_t WorkerPool::pick(size_t here, uint64_t& connections) {
  size_t best = here;
  uint32_t fewest = here < workers_.size() ? workers_[here]->context.load() : UINT32_MAX;
  connections = 1;
  for (size_t i = 0; i < workers_.size(); ++i) {
    const uint32_t load = workers_[i]->context.load();
    connections += load;
    if (load < fewest) {
      best = i;
      fewest = load;
    }
  }
  workers_[best]->context.addLoad();
  return best;
}

void WorkerPool::keepReserve(uint64_t connections) {
  if (limit_ == SIZE_MAX) return;
  // A connection holds its socket and, while a request is under way, at most
  // one file: far from the limit, that bound is enough.
  if (fixed_ + 2 * connections + keptFiles_ + reserve_ <= limit_) return;
  uint64_t held = fixed_ + connections;
  for (const auto& worker : workers_) held += worker->context.exchangesOut() + worker->context.files().kept();
  if (held + reserve_ <= limit_) return;
  const uint64_t free = held < limit_ ? limit_ - held : 0;
  reclaim(static_cast<size_t>(reserve_ + reserve_ / 2 - free));
}

void WorkerPool::descriptorsExhausted() { reclaim(reserve_ + reserve_ / 2); }

size_t WorkerPool::reclaimShare() const {
  return workers_.empty() ? 0 : (reserve_ + reserve_ / 2 + workers_.size() - 1) / workers_.size();
}

// One round at a time: accepts that come while it runs find the same
// shortage, and the round under way already answers it.
void WorkerPool::reclaim(size_t count) {
  if (workers_.empty() || reclaiming_.exchange(true, std::memory_order_acq_rel)) return;
  const size_t each = (count + workers_.size() - 1) / workers_.size();
  try {
    // Files kept between requests go first: they only save an open.
    LoopRound::post(
        [this, each](size_t i) {
          LoopContext& context = workers_[i]->context;
          const size_t closed = context.files().dropAll();
          if (closed < each) context.giveUpIdle(each - closed);
        },
        [this] { reclaiming_.store(false, std::memory_order_release); });
  } catch (const std::bad_alloc&) {
    reclaiming_.store(false, std::memory_order_release);  // the next accept tries again
  }
}

}  // namespace http::engine
