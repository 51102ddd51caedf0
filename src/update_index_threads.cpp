#include "update_index_threads.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <variant>

#include "platform/paths.h"
#include "platform/worker_pool.h"

namespace dorvex {

namespace {

thread_local bool on_worker = false;  // this thread is one of a pool's workers

// Waking a sleeping thread takes longer than a worker's piece of work on a
// warm cache (a level of a deep chain of directories is opened and
// compared by turns): the walk looks for the result a while before it sleeps.
template <class Ready>
bool spin_until(Ready&& ready) {
  constexpr auto kSpin = std::chrono::microseconds(50);
  auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int n = 0; n < 64; ++n) {
      if (ready()) return true;
      relax_cpu();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace

// The place in walk order of subdirectory `entry` of the level at `order`.
ThreadedWalkIo::Place ThreadedWalkIo::extended(const Place& order, size_t entry) {
  auto longer = std::make_shared<std::vector<uint32_t>>();
  longer->reserve(order->size() + 1);
  *longer = *order;
  longer->push_back(static_cast<uint32_t>(entry));
  return longer;
}

// Whether this comes later in walk order, comparing `*order` followed by
// `entry` with the other's the same way, element by element.
bool ThreadedWalkIo::Task::operator>(const Task& other) const {
  const std::vector<uint32_t>& mine = *order;
  const std::vector<uint32_t>& theirs = *other.order;
  size_t common = std::min(mine.size(), theirs.size());
  for (size_t k = 0; k < common; ++k) {
    if (mine[k] != theirs[k]) return mine[k] > theirs[k];
  }
  if (mine.size() == theirs.size()) return entry > other.entry;
  // Where one place is a prefix of the other, an equal next element means
  // the shorter key is a prefix of the longer, which comes later.
  if (mine.size() < theirs.size()) return entry > theirs[common];
  return mine[common] >= other.entry;
}

// Warm, the work is all system calls on the CPU, and more threads than
// cores only contend for it (the walk's own thread works too, and a worker
// it waits for must not be the one waiting for a core); cold, each thread
// mostly waits for the disk, and the disk serves the more at once the more
// requests it is given.
ThreadedWalkIo::Pool ThreadedWalkIo::default_pool() {
  unsigned cores = available_cores();
  unsigned workers = std::max(1u, cores - 1);
  return {workers, std::clamp(4 * cores, workers, 64u)};
}

std::unique_ptr<ThreadedWalkIo> ThreadedWalkIo::create(Pool pool) {
  if (pool.first == 0) return nullptr;
  // Each level opened ahead holds two descriptors; a quarter of the table
  // serves them, leaving most to the walk's own levels and the index files
  // being read.
  DescriptorReservation ahead =
      reserve_descriptors({.part_of = 4, .each = 2, .at_least = 1, .at_most = kMostAhead});
  // Each thread holds the index files of a chunk open while their reads
  // run together, and one ring: a quarter of the table serves them. Where
  // it is too little for two files a thread, each is read on its own.
  DescriptorReservation reads = reserve_descriptors(
      {.part_of = 4, .each = pool.most + 1, .at_least = 2, .at_most = kChunk + 1});
  // Each worker would get a malloc arena of its own, whose high-water marks
  // add up to several times what the walk holds at once; with two, the
  // workers mostly wait for each other's allocations. Four hold both down.
  mallopt(M_ARENA_MAX, 4);
  std::unique_ptr<ThreadedWalkIo> io(new ThreadedWalkIo(pool, std::move(ahead), std::move(reads)));
  io->walk_.acting();
  if (!io->start_threads(pool.first)) return nullptr;
  io->walk_reader_ = io->make_reader();
  return io;
}

ThreadedWalkIo::~ThreadedWalkIo() {
  walk_.acting();
  stop_threads();
  drop_reader(walk_reader_);
}

// Nothing where each index file is read on its own: no ring to be had, or
// too few descriptors for a batch.
std::unique_ptr<ThreadedWalkIo::StoredReader> ThreadedWalkIo::make_reader() const {
  if (!pool_.rings || read_batch_ < 2) return nullptr;
  Result<Uring> ring = Uring::create(4 * kChunk, kChunk);
  if (!ring.ok()) return nullptr;
  return std::make_unique<StoredReader>(std::move(ring).value());
}

// A ring that failed while reads were running may still fill its buffers:
// it and they are left to the end of the process.
void ThreadedWalkIo::drop_reader(std::unique_ptr<StoredReader>& reader) {
  if (reader && reader->abandoned) {
    (void)reader.release();
    return;
  }
  reader.reset();
}

void* ThreadedWalkIo::worker_main(void* engine) {
  static_cast<ThreadedWalkIo*>(engine)->work();
  return nullptr;
}

// Workers block every signal, so a handler of the program's always runs on
// the walk's own thread.
bool ThreadedWalkIo::start_threads(unsigned threads) {
  size_t before = threads_.size();
  start_threads_blocking_signals(threads, worker_main, this, threads_);
  return threads_.size() - before == threads;
}

// The walk is about to wait for the workers: when their reads keep finding
// index files not in memory, more of them keep more requests at the disk.
// Warm, more threads than cores would only contend for them.
void ThreadedWalkIo::grow_if_cold() {
  if (threads_.size() >= pool_.most) return;
  if (cold_chunks_.load(std::memory_order_relaxed) < kColdChunks) return;
  cold_chunks_.store(0, std::memory_order_relaxed);
  start_threads(std::min<unsigned>(pool_.first, pool_.most - threads_.size()));
}

void ThreadedWalkIo::stop_threads() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    work_queued_.change();
  }
  work_queued_.wake_all();
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
}

// A worker that finds nothing to do sleeps on `work_queued_`, read before
// it looked, so work queued after the look wakes it or keeps it awake.
void ThreadedWalkIo::work() {
  on_worker = true;
  std::unique_ptr<StoredReader> reader = make_reader();
  MutexLock lock(mutex_);
  while (!stopping_) {
    Task task;
    uint32_t seen = work_queued_.seen();
    if (!pick(task)) {
      ++idle_;
      lock.unlock();
      // On a warm cache the next piece of work comes sooner than a wake-up.
      if (!spin_until([&] { return work_queued_.seen() != seen; })) work_queued_.sleep(seen);
      lock.lock();
      --idle_;
      continue;
    }
    lock.unlock();
    run_task(task, reader.get());
    task.order.reset();  // the last reference frees it: not under the lock
    lock.lock();
  }
  lock.unlock();
  drop_reader(reader);
}

void ThreadedWalkIo::run_task(const Task& task, StoredReader* reader) {
  if (task.opens) {
    open_ahead(*task.ahead, task.entry);
    return;
  }
  size_t chunk = task.entry / kChunk;
  uint32_t queued = kQueued;
  if (task.ahead->chunks[chunk].compare_exchange_strong(queued, kRunning)) {
    run_chunk(*task.ahead, chunk, reader);
  }
}

// The earliest work in walk order; an opening only while the levels opened
// ahead stay within bounds.
bool ThreadedWalkIo::pick(Task& task) {
  bool can_open = !open_tasks_.empty() && opened_ahead_ < max_ahead_;
  bool has_chunk = !chunk_tasks_.empty();
  if (!can_open && !has_chunk) return false;
  bool opens = can_open && (!has_chunk || chunk_tasks_.front() > open_tasks_.front());
  std::vector<Task>& heap = opens ? open_tasks_ : chunk_tasks_;
  std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
  task = std::move(heap.back());
  heap.pop_back();
  if (opens) ++opened_ahead_;
  return true;
}

void ThreadedWalkIo::take_status(const Level& level, size_t i, Facts& facts) const {
  Result<struct stat> status = entry_status(level.source.get(), level.entries[i].name);
  if (status.ok()) {
    facts.status = status.value();
  } else {
    facts.status_error = status.error().code();
  }
}

namespace {

// The index file of entry i is read ahead: a non-directory whose index
// entry is no special file (that is never opened).
bool wants_stored(const Level& level, size_t i, const struct stat& status, int status_error) {
  if (status_error != 0 || S_ISDIR(status.st_mode) || !level.index.valid()) return false;
  return level.view.peek(level.entries[i].name_view()) != Held::Special;
}

}  // namespace

// The index files of entries [begin, end) of a level, a batch at a time:
// opened together into direct descriptors, so the descriptor table is never
// touched, then read and closed together in one submission of this
// thread's, so that the reads of files whose data lie side by side, as a
// backup writes them, reach the disk as one.
void ThreadedWalkIo::read_stored(Ahead& ahead, size_t begin, size_t end, StoredReader* reader) {
  const Level& level = *ahead.level;
  size_t count = 0;
  for (size_t i = begin; i < end; ++i) {
    Facts& facts = ahead.facts[i];
    if (!wants_stored(level, i, facts.status, facts.status_error)) continue;
    const char* name = level.entries[i].name;
    if (!reader || reader->abandoned) {
      note_stored(IndexFile::from_path_at(level.index.get(), name), facts);
      continue;
    }
    StoredRead& read = reader->reads[count];
    read.entry = i;
    read.opened = read.read = StoredRead::kPending;
    // Direct descriptors take no O_CLOEXEC; they never reach a child.
    reader->ring.open_direct(level.index.get(), name, kIndexFileOpenFlags,
                             static_cast<unsigned>(count), 4 * count);
    if (++count == read_batch_) {
      finish_reads(ahead, count, *reader);
      count = 0;
    }
  }
  if (count > 0) finish_reads(ahead, count, *reader);
}

// Takes what the ring did; whatever it did not take or finish is read with
// plain calls, and the ring is not used again.
void ThreadedWalkIo::run_ring(StoredReader& reader, size_t queued) {
  Result<size_t> taken = reader.ring.submit_and_reap_all(reader.done);
  if (!taken.ok() || taken.value() < queued) reader.abandoned = true;
  for (size_t k = 0; taken.ok() && k < taken.value(); ++k) {
    StoredRead& read = reader.reads[reader.done[k].tag / 4];
    int32_t result = reader.done[k].result;
    if (reader.done[k].tag % 4 == 0) read.opened = result;
    if (reader.done[k].tag % 4 == 1) read.read = result;
  }
}

// Reads that gave EAGAIN found their data not in memory (and started
// reading it): the sign of a cold cache that more workers serve better.
void ThreadedWalkIo::finish_reads(Ahead& ahead, size_t count, StoredReader& reader) {
  run_ring(reader, count);
  size_t queued = 0;
  for (size_t k = 0; k < count && !reader.abandoned; ++k) {
    StoredRead& read = reader.reads[k];
    if (read.opened != 0) continue;
    reader.ring.read_close_direct(static_cast<unsigned>(k), read.buffer, StoredRead::kBuffer,
                                  4 * k + 1);
    queued += 2;
  }
  if (queued > 0) run_ring(reader, queued);
  const Level& level = *ahead.level;
  size_t cold = 0;
  for (size_t k = 0; k < count; ++k) {
    const StoredRead& read = reader.reads[k];
    cold += read.read == -EAGAIN;
    note_stored(read_result(level, read), ahead.facts[read.entry]);
  }
  if (cold > 0 && 4 * cold >= count) cold_chunks_.fetch_add(1, std::memory_order_relaxed);
}

// What the ring gave, or the read of the file with plain calls where the
// ring cannot tell: it did not get to the file, the read would have waited
// (the data not in memory: its disk read is started by now), the file
// system cannot read without waiting, or the buffer is full and the file
// may be longer. `from_path_at` reads it the same way, failures included.
Result<IndexFileRead> ThreadedWalkIo::read_result(const Level& level, const StoredRead& read) {
  const char* name = level.entries[read.entry].name;
  bool plain = read.opened == StoredRead::kPending;
  if (!plain && read.opened < 0) {
    if (!failed_for_the_queue(read.opened)) return IoError::from_errno(-read.opened);
    plain = true;
  }
  plain = plain || read.read < 0 || static_cast<size_t>(read.read) == StoredRead::kBuffer;
  if (plain) return IndexFile::from_path_at(level.index.get(), name);
  return IndexFile::from_bytes({read.buffer, static_cast<size_t>(read.read)});
}

// Only running out of descriptors matters of a failed read: it stops the
// walk. Any other failure leaves nothing, which compares unequal.
void ThreadedWalkIo::note_stored(const Result<IndexFileRead>& stored, Facts& facts) {
  if (!stored.ok()) {
    if (out_of_descriptors(stored.error())) facts.stored_error = stored.error().code();
    return;
  }
  facts.stored = stored.value();
}

// Takes the facts of one chunk and queues the opening of every source
// subdirectory in it that the walk will enter.
void ThreadedWalkIo::run_chunk(Ahead& ahead, size_t chunk, StoredReader* reader) {
  const Level& level = *ahead.level;
  size_t begin = chunk * kChunk;
  size_t end = std::min(begin + kChunk, level.entries.size());
  // The subdirectories first, and their openings queued before the rest of
  // the chunk: the work below them waits for those, and on a cold cache the
  // rest (statuses, index files) takes several disk reads.
  auto may_be_dir = [&](size_t i) {
    uint8_t type = level.entries[i].type;
    return type == DT_DIR || type == DT_UNKNOWN;
  };
  size_t dirs[kChunk];
  size_t dir_count = 0;
  for (size_t i = begin; i < end; ++i) {
    if (!may_be_dir(i)) continue;
    Facts& facts = ahead.facts[i];
    take_status(level, i, facts);
    if (facts.status_error != 0 || !S_ISDIR(facts.status.st_mode)) continue;
    if (index_.skips(ahead.rel, level.entries[i].name_view(), facts.status)) continue;
    dirs[dir_count++] = i;
  }
  queue_openings(ahead, dirs, dir_count);
  for (size_t i = begin; i < end; ++i) {
    if (!may_be_dir(i)) take_status(level, i, ahead.facts[i]);
  }
  read_stored(ahead, begin, end, reader);
  ahead.chunks[chunk].store(kDone);
  tell_walk();
}

void ThreadedWalkIo::queue_openings(Ahead& ahead, const size_t* dirs, size_t count) {
  if (count == 0) return;
  unsigned wake = 0;
  {
    MutexLock lock(mutex_);
    Children& children = children_[ahead.id];
    for (size_t k = 0; k < count; ++k) {
      children.emplace(dirs[k], Child{});
      open_tasks_.push_back({ahead.order, &ahead, dirs[k], true});
      std::push_heap(open_tasks_.begin(), open_tasks_.end(), std::greater<>{});
    }
    wake = to_wake(count);
  }
  work_queued_.wake(wake);
}

// After a change the walk may be waiting for: the walk notes that it waits
// before it looks a last time, and the change is made before this looks at
// the note, so one of the two sees the other. The lock keeps the wake-up
// from falling between the walk's last look and its sleep.
void ThreadedWalkIo::tell_walk() {
  if (!walk_waiting_.load()) return;
  { MutexLock lock(mutex_); }
  work_done_.notify_one();
}

// What is built of the new level is built before the lock is taken again,
// which the other workers are waiting for.
void ThreadedWalkIo::open_ahead(Ahead& parent, size_t entry) {
  Place parent_order;
  std::string rel;
  {
    MutexLock lock(mutex_);
    Children& children = children_[parent.id];
    auto it = children.find(entry);
    if (it == children.end() || it->second.state != Child::Queued) {
      --opened_ahead_;  // the walk took it, or is through with the level
      return;
    }
    it->second.state = Child::Opening;
    parent_order = parent.order;
    rel = child_path(parent.rel, parent.level->entries[entry].name_view());
  }
  // The walk waits for this level before it leaves the parent.
  const Level& level = *parent.level;
  Result<LevelRef> opened = open_child(level, level.entries[entry]);
  std::optional<Ahead> made;
  if (opened.ok()) {
    made = make_level(std::move(opened).value(), extended(parent_order, entry), std::move(rel));
  }
  unsigned wake = 0;
  {
    MutexLock lock(mutex_);
    Child& child = children_[parent.id][entry];
    if (made) {
      child.ahead = &add_level(std::move(*made));
      wake = queue_chunks(*child.ahead);
      child.state = Child::Opened;
    } else {
      child.error = opened.error();
      child.state = Child::Failed;
      --opened_ahead_;
    }
    settled_.fetch_add(1);
  }
  tell_walk();
  work_queued_.wake(wake);
}

ThreadedWalkIo::Ahead ThreadedWalkIo::make_level(LevelRef level, Place order, std::string rel) {
  Ahead ahead;
  size_t entries = level->entries.size();
  ahead.level = std::move(level);
  ahead.order = std::move(order);
  ahead.rel = std::move(rel);
  ahead.facts.resize(entries);
  ahead.chunk_count = (entries + kChunk - 1) / kChunk;
  ahead.chunks = std::make_unique<std::atomic<uint32_t>[]>(ahead.chunk_count);
  return ahead;
}

ThreadedWalkIo::Ahead& ThreadedWalkIo::add_level(Ahead made) {
  Ahead& ahead = levels_.emplace_back(std::move(made));
  children_.emplace_back();
  ahead.id = levels_.size() - 1;
  return ahead;
}

// Returns how many workers to wake for the new work, once the lock is let go.
unsigned ThreadedWalkIo::queue_chunks(Ahead& ahead) {
  for (size_t chunk = 0; chunk < ahead.chunk_count; ++chunk) {
    chunk_tasks_.push_back({ahead.order, &ahead, chunk * kChunk, false});
    std::push_heap(chunk_tasks_.begin(), chunk_tasks_.end(), std::greater<>{});
  }
  return to_wake(ahead.chunk_count);
}

// One sleeping worker per new piece of work, not the whole pool, all in one
// call; a worker that queued it takes one piece itself as it goes on, sooner
// than a sleeping one could wake.
unsigned ThreadedWalkIo::to_wake(size_t tasks) {
  if (tasks == 0) return 0;
  work_queued_.change();
  if (on_worker) --tasks;
  return static_cast<unsigned>(std::min<size_t>(tasks, idle_));
}

void ThreadedWalkIo::start(const LevelRef& root, const IndexPlace& index) {
  walk_.acting();
  unsigned wake = 0;
  {
    MutexLock lock(mutex_);
    index_ = index;
    Ahead& ahead = add_level(make_level(root, std::make_shared<std::vector<uint32_t>>(), ""));
    wake = queue_chunks(ahead);
    walk_levels_[root.get()] = &ahead;
  }
  work_queued_.wake(wake);
}

ThreadedWalkIo::Ahead* ThreadedWalkIo::known(const Level& level) {
  if (last_level_ != &level) {
    auto it = walk_levels_.find(&level);
    last_level_ = &level;
    last_ahead_ = it == walk_levels_.end() ? nullptr : it->second;
  }
  return last_ahead_;
}

// The facts of entry i, found by a worker or, rather than wait for a
// worker to start on them, by the walk itself; nothing once the engine
// answers synchronously.
const ThreadedWalkIo::Facts* ThreadedWalkIo::facts_of(Level& level, size_t i) {
  if (synchronous_) return nullptr;
  Ahead* ahead = known(level);
  if (!ahead) return nullptr;
  size_t chunk = i / kChunk;
  std::atomic<uint32_t>& state = ahead->chunks[chunk];
  if (state.load(std::memory_order_acquire) != kDone) {
    uint32_t queued = kQueued;
    if (state.compare_exchange_strong(queued, kRunning)) {
      run_chunk(*ahead, chunk, walk_reader_.get());
    } else {
      wait_for_chunk(*ahead, chunk);
    }
  }
  return &ahead->facts[i];
}

void ThreadedWalkIo::wait_for_chunk(Ahead& ahead, size_t chunk) {
  grow_if_cold();
  auto done = [&] { return ahead.chunks[chunk].load() == kDone; };
  if (spin_until(done)) return;
  MutexLock lock(mutex_);
  walk_waiting_.store(true);
  while (!done()) lock.wait(work_done_);
  walk_waiting_.store(false);
}

Result<struct stat> ThreadedWalkIo::status(Level& level, size_t i) {
  walk_.acting();
  const Facts* facts = facts_of(level, i);
  if (!facts) return sync_.status(level, i);
  if (facts->status_error == 0) return facts->status;
  IoError error = IoError::from_errno(facts->status_error);
  if (!out_of_descriptors(error)) return error;
  fall_back();
  return sync_.status(level, i);
}

Result<bool> ThreadedWalkIo::stored_equals(Level& level, size_t i, const IndexFile& fresh) {
  walk_.acting();
  const Facts* facts = facts_of(level, i);
  if (!facts) return sync_.stored_equals(level, i, fresh);
  if (facts->stored_error == 0) {
    if (!facts->stored) return false;
    return stored_read_equals(*facts->stored, fresh);
  }
  fall_back();
  return sync_.stored_equals(level, i, fresh);
}

Result<LevelRef> ThreadedWalkIo::enter(Level& level, size_t i) {
  walk_.acting();
  Ahead* parent = synchronous_ ? nullptr : known(level);
  if (!parent) return sync_.enter(level, i);
  MutexLock lock(mutex_);
  Children& children = children_[parent->id];
  auto it = children.find(i);
  if (it == children.end()) {
    lock.unlock();
    return open_own(*parent, i);
  }
  Child& child = it->second;
  for (;;) {
    switch (child.state) {
      case Child::Queued:
        child.state = Child::Taken;
        lock.unlock();
        return open_own(*parent, i);
      case Child::Opening: {
        uint64_t settled = settled_.load(std::memory_order_relaxed);
        lock.unlock();
        grow_if_cold();
        spin_until([&] { return settled_.load(std::memory_order_acquire) != settled; });
        lock.lock();
        walk_waiting_.store(true);
        if (child.state == Child::Opening) lock.wait(work_done_);
        walk_waiting_.store(false);
        continue;
      }
      case Child::Opened: {
        child.state = Child::Taken;
        --opened_ahead_;
        Ahead* opened = child.ahead;
        unsigned wake = open_tasks_.empty() ? 0 : to_wake(1);  // room for one more level ahead
        lock.unlock();
        work_queued_.wake(wake);
        return entered(*opened);
      }
      case Child::Failed:
      case Child::Taken: {
        child.state = Child::Taken;
        IoError error = child.error ? *child.error : IoError::from_errno(EIO);
        lock.unlock();
        if (!out_of_descriptors(error)) return error;
        fall_back();
        return sync_.enter(level, i);
      }
    }
  }
}

// Opens subdirectory `entry` of `parent` as the walk's own, as the
// synchronous walk would, and queues the work on its entries.
Result<LevelRef> ThreadedWalkIo::open_own(Ahead& parent, size_t entry) {
  Level& level = *parent.level;
  Result<LevelRef> opened = open_child(level, level.entries[entry]);
  if (!opened.ok()) {
    if (!out_of_descriptors(opened.error())) return opened.error();
    fall_back();
    return sync_.enter(level, entry);
  }
  Ahead made = make_level(std::move(opened).value(), extended(parent.order, entry),
                          child_path(parent.rel, level.entries[entry].name_view()));
  Ahead* child = nullptr;
  unsigned wake = 0;
  {
    MutexLock lock(mutex_);
    child = &add_level(std::move(made));
    wake = queue_chunks(*child);
  }
  work_queued_.wake(wake);
  return entered(*child);
}

Result<LevelRef> ThreadedWalkIo::entered(Ahead& child) {
  walk_levels_[child.level.get()] = &child;
  return child.level;
}

// Every chunk of the level is done and every subdirectory entered by now,
// so no worker looks at it again but to find it finished.
void ThreadedWalkIo::leave(Level& level) {
  walk_.acting();
  auto it = walk_levels_.find(&level);
  if (it == walk_levels_.end()) return;
  Ahead& ahead = *it->second;
  walk_levels_.erase(it);
  if (last_level_ == &level) last_level_ = nullptr;
  // Taken out under the lock and let go of after it: freeing memory and
  // closing descriptors would keep the workers waiting.
  Children children;
  std::vector<Facts> facts;
  Place order;
  std::string rel;
  LevelRef held;
  {
    MutexLock lock(mutex_);
    children.swap(children_[ahead.id]);
    facts.swap(ahead.facts);
    order.swap(ahead.order);
    rel.swap(ahead.rel);
    held = std::move(ahead.level);
  }
}

void ThreadedWalkIo::release_ahead() {
  walk_.acting();
  fall_back();
}

// Out of descriptors: the workers stop and every level opened ahead is
// closed, so the walk goes on holding what it would hold alone.
void ThreadedWalkIo::fall_back() {
  stop_threads();
  MutexLock lock(mutex_);
  for (Ahead& ahead : levels_) ahead.level.reset();
  chunk_tasks_.clear();
  open_tasks_.clear();
  synchronous_ = true;
}

}  // namespace dorvex
