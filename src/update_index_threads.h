// The threaded engine: a fixed pool of worker threads finds the answers
// ahead of the walk. They open and list the levels of both trees, take the
// status of every source entry and read the index file of every source
// non-directory, always the work earliest in walk order first, while the
// walk takes the results strictly in its own order (and does a piece of
// work itself rather than wait for it). Levels opened ahead are bounded, so
// the descriptors in use are too; should the descriptors still run out, the
// engine lets go of everything it holds ahead and answers from then on as
// the synchronous walk does, so the walk fails exactly where it would alone.
#pragma once

#include <pthread.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/thread_safety.h"
#include "platform/uring.h"
#include "platform/wake_word.h"
#include "update_index_engine.h"
#include "update_index_sync.h"

namespace dorvex {

class ThreadedWalkIo {
 public:
  // How many workers start, and how many there may be once their reads of
  // index files are seen to wait for the disk; whether index files are read
  // through rings (where io_uring can be had) or with plain calls.
  struct Pool {
    unsigned first;
    unsigned most;
    bool rings = true;
  };
  // The pool the walk uses by default on this machine.
  static Pool default_pool();
  // Nothing when the threads cannot be started here.
  static std::unique_ptr<ThreadedWalkIo> create(Pool pool);
  ~ThreadedWalkIo();

  void start(const LevelRef& root, const IndexPlace& index);
  Result<struct stat> status(Level& level, size_t i);
  Result<bool> stored_equals(Level& level, size_t i, const IndexFile& fresh);
  Result<LevelRef> enter(Level& level, size_t i);
  void done(Level&, size_t) {}
  void leave(Level& level);
  void release_ahead();

 private:
  static constexpr size_t kChunk = 32;  // entries per piece of work
  // Levels opened ahead of the walk at most. Opened in walk order, they are
  // mostly the later siblings of the levels on the walk's way down, so fewer
  // leave the walk opening the levels it needs next itself.
  static constexpr unsigned kMostAhead = 256;
  // Chunks whose index files were a quarter not in memory, before the pool
  // grows.
  static constexpr unsigned kColdChunks = 8;
  enum ChunkState : uint32_t { kQueued, kRunning, kDone };

  // What a worker found out about one source entry.
  struct Facts {
    struct stat status;
    int status_error = 0;
    int stored_error = 0;  // set when the index file could not even be opened for want of fds
    std::optional<IndexFileRead> stored;  // what its index file holds, when it could be read
  };

  struct Ahead;

  // One index file of a chunk in the ring: opened into a direct descriptor,
  // then read and closed.
  struct StoredRead {
    static constexpr unsigned kBuffer = 256;  // a stored record fits
    static constexpr int32_t kPending = INT32_MIN;
    size_t entry = 0;
    int32_t opened = kPending;  // the results of the open and the read
    int32_t read = kPending;
    char buffer[kBuffer];
  };

  // A thread's ring for the index files of its chunks, and the buffers its
  // reads fill.
  struct StoredReader {
    explicit StoredReader(Uring queue) : ring(std::move(queue)) {}
    Uring ring;
    StoredRead reads[kChunk];
    UringCompletion done[2 * kChunk];
    bool abandoned = false;  // failed: may still be reading
  };

  // A source subdirectory of a level ahead, on its way to being opened.
  struct Child {
    enum State : uint8_t { Queued, Opening, Opened, Failed, Taken } state = Queued;
    Ahead* ahead = nullptr;
    std::optional<IoError> error;
  };
  using Children = std::unordered_map<size_t, Child>;  // by entry

  // Entry indices from the root down to a level, shared by the level and
  // its queued work, so queuing a piece of work allocates nothing.
  using Place = std::shared_ptr<const std::vector<uint32_t>>;

  // What the engine keeps of one level: the level, its place in walk order,
  // the facts of its entries piece by piece. Kept until the engine goes (its
  // work items may still name it); what is big is dropped as soon as the
  // walk leaves it. Its subdirectories are the engine's `children_[id]`.
  struct Ahead {
    LevelRef level;
    size_t id = 0;
    Place order;
    std::string rel;
    std::vector<Facts> facts;
    std::unique_ptr<std::atomic<uint32_t>[]> chunks;  // ChunkState of each piece
    size_t chunk_count = 0;
  };

  // A piece of work: the entries of one chunk of a level, or the opening
  // of subdirectory `entry` of a level. Ordered by walk order: by the
  // level's place followed by `entry`.
  struct Task {
    Place order;
    Ahead* ahead;
    size_t entry;  // the first entry of the chunk, or the subdirectory
    bool opens;
    bool operator>(const Task& other) const;
  };

  ThreadedWalkIo(Pool pool, DescriptorReservation ahead, DescriptorReservation reads)
      : pool_(pool),
        max_ahead_(static_cast<unsigned>(ahead.units())),
        read_batch_(static_cast<unsigned>(reads.units() - 1)),
        levels_ahead_(std::move(ahead)),
        read_batches_(std::move(reads)) {}

  static void* worker_main(void* engine);
  bool start_threads(unsigned threads) REQUIRES(walk_);
  void grow_if_cold() REQUIRES(walk_);
  void stop_threads() REQUIRES(walk_);
  void work();
  bool pick(Task& task) REQUIRES(mutex_);
  void run_task(const Task& task, StoredReader* reader);
  void run_chunk(Ahead& ahead, size_t chunk, StoredReader* reader);
  void queue_openings(Ahead& ahead, const size_t* dirs, size_t count) EXCLUDES(mutex_);
  void take_status(const Level& level, size_t i, Facts& facts) const;
  void read_stored(Ahead& ahead, size_t begin, size_t end, StoredReader* reader);
  void finish_reads(Ahead& ahead, size_t count, StoredReader& reader);
  static void run_ring(StoredReader& reader, size_t queued);
  static Result<IndexFileRead> read_result(const Level& level, const StoredRead& read);
  static void note_stored(const Result<IndexFileRead>& stored, Facts& facts);
  std::unique_ptr<StoredReader> make_reader() const;
  static void drop_reader(std::unique_ptr<StoredReader>& reader);
  void open_ahead(Ahead& parent, size_t entry);
  static Place extended(const Place& order, size_t entry);
  static Ahead make_level(LevelRef level, Place order, std::string rel);
  Ahead& add_level(Ahead made) REQUIRES(mutex_);
  unsigned queue_chunks(Ahead& ahead) REQUIRES(mutex_);
  unsigned to_wake(size_t tasks) REQUIRES(mutex_);
  void tell_walk() EXCLUDES(mutex_);
  Ahead* known(const Level& level) REQUIRES(walk_);
  const Facts* facts_of(Level& level, size_t i) REQUIRES(walk_);
  void wait_for_chunk(Ahead& ahead, size_t chunk) REQUIRES(walk_);
  Result<LevelRef> open_own(Ahead& parent, size_t entry) REQUIRES(walk_);
  Result<LevelRef> entered(Ahead& child) REQUIRES(walk_);
  void fall_back() REQUIRES(walk_);

  const Pool pool_;
  const unsigned max_ahead_;   // levels opened ahead of the walk at most
  const unsigned read_batch_;  // index files a thread reads at once
  // The descriptors of both, held while the walk runs.
  DescriptorReservation levels_ahead_, read_batches_;
  std::atomic<unsigned> cold_chunks_ = 0;   // since the pool last grew
  IndexPlace index_;                        // set before the first worker looks
  std::atomic<bool> walk_waiting_ = false;  // the walk sleeps on work_done_

  Mutex mutex_;
  std::condition_variable work_done_;  // for the walk
  WakeWord work_queued_;               // for the workers
  bool stopping_ GUARDED_BY(mutex_) = false;
  unsigned idle_ GUARDED_BY(mutex_) = 0;              // workers asleep or going to sleep
  unsigned opened_ahead_ GUARDED_BY(mutex_) = 0;      // levels opened or opening ahead, not entered
  std::atomic<uint64_t> settled_ = 0;                 // levels opened ahead (or failed) so far
  std::vector<Task> chunk_tasks_ GUARDED_BY(mutex_);  // heaps, earliest in walk order on top
  std::vector<Task> open_tasks_ GUARDED_BY(mutex_);
  std::deque<Ahead> levels_ GUARDED_BY(mutex_);       // stable addresses
  std::deque<Children> children_ GUARDED_BY(mutex_);  // of levels_[id]

  // The walk's own: its threads, its levels by address, and the last one
  // looked up.
  ThreadRole walk_;
  std::vector<pthread_t> threads_ GUARDED_BY(walk_);
  std::unordered_map<const Level*, Ahead*> walk_levels_ GUARDED_BY(walk_);
  const Level* last_level_ GUARDED_BY(walk_) = nullptr;
  Ahead* last_ahead_ GUARDED_BY(walk_) = nullptr;
  bool synchronous_ GUARDED_BY(walk_) = false;  // after running out of descriptors
  SyncWalkIo sync_ GUARDED_BY(walk_);
  std::unique_ptr<StoredReader> walk_reader_ GUARDED_BY(walk_);  // for chunks the walk runs
};

static_assert(WalkIo<ThreadedWalkIo>);

}  // namespace dorvex
