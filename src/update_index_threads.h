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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/uring.h"
#include "update_index_engine.h"
#include "update_index_sync.h"

namespace dorvex {

class ThreadedWalkIo {
 public:
  // How many workers start, and how many there may be once the workers
  // are seen to wait for the disk.
  struct Pool {
    unsigned first;
    unsigned most;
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
  void release_ahead() { fall_back(); }

 private:
  static constexpr size_t kChunk = 16;  // entries per piece of work
  // Levels opened ahead of the walk at most. Opened in walk order, they are
  // mostly the later siblings of the levels on the walk's way down, so fewer
  // leave the walk opening the levels it needs next itself.
  static constexpr unsigned kMostAhead = 256;
  // Chunks that slept on a quarter of their entries, before the pool grows.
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

  // One index file of a chunk, open and being read.
  struct StoredRead {
    static constexpr unsigned kBuffer = 256;  // a stored record fits
    size_t entry = 0;
    Fd fd;
    int32_t result = 0;
    bool read = false;  // `result` is what the queued read gave
    char buffer[kBuffer];
  };

  // A thread's way to read the index files of a chunk together: one ring
  // and the buffers its reads fill.
  struct StoredReader {
    std::optional<Uring> ring;
    StoredRead reads[kChunk];
    UringCompletion done[kChunk];
    bool abandoned = false;  // failed: may still be reading
  };

  // A source subdirectory of a level ahead, on its way to being opened.
  struct Child {
    enum State : uint8_t { Queued, Opening, Opened, Failed, Taken } state = Queued;
    Ahead* ahead = nullptr;
    std::optional<IoError> error;
  };

  // What the engine keeps of one level: the level, its place in walk order,
  // the facts of its entries piece by piece and its subdirectories. Kept
  // until the engine goes (its work items may still name it); what is big
  // is dropped as soon as the walk leaves it.
  struct Ahead {
    LevelRef level;
    std::vector<uint32_t> order;  // entry indices from the root down to this level
    std::string rel;
    std::vector<Facts> facts;
    std::unique_ptr<std::atomic<uint32_t>[]> chunks;  // ChunkState of each piece
    size_t chunk_count = 0;
    std::unordered_map<size_t, Child> children;  // by entry; under the lock
  };

  // A piece of work: the entries of one chunk of a level, or the opening
  // of subdirectory `entry` of a level. Ordered by walk order.
  struct Task {
    std::vector<uint32_t> order;
    Ahead* ahead;
    size_t entry;  // the first entry of the chunk, or the subdirectory
    bool opens;
    bool operator>(const Task& other) const { return order > other.order; }
  };

  ThreadedWalkIo(Pool pool, DescriptorReservation ahead, DescriptorReservation reads)
      : pool_(pool),
        max_ahead_(static_cast<unsigned>(ahead.units())),
        read_batch_(static_cast<unsigned>(reads.units() - 1)),
        levels_ahead_(std::move(ahead)),
        read_batches_(std::move(reads)) {}

  static void* worker_main(void* engine);
  bool start_threads(unsigned threads);
  void grow_if_cold();
  void stop_threads();
  void work();
  bool pick(std::unique_lock<std::mutex>& lock, Task& task);
  void run_chunk(Ahead& ahead, size_t chunk, StoredReader* reader);
  void take_status(const Level& level, size_t i, Facts& facts) const;
  void read_stored(Ahead& ahead, size_t begin, size_t end, StoredReader* reader);
  void finish_reads(Ahead& ahead, size_t count, StoredReader& reader);
  static void queue_reads(StoredReader& reader, size_t count);
  static void note_stored(const Result<IndexFileRead>& stored, Facts& facts);
  std::unique_ptr<StoredReader> make_reader() const;
  static void drop_reader(std::unique_ptr<StoredReader>& reader);
  void open_ahead(Ahead& parent, size_t entry);
  Ahead& add_level(LevelRef level, std::vector<uint32_t> order, std::string rel);
  void queue_chunks(Ahead& ahead);
  void wake_workers(size_t tasks);
  Ahead* known(const Level& level);
  const Facts* facts_of(Level& level, size_t i);
  void wait_for_chunk(Ahead& ahead, size_t chunk);
  Result<LevelRef> open_own(Ahead& parent, size_t entry);
  Result<LevelRef> entered(Ahead& child);
  void fall_back();

  const Pool pool_;
  const unsigned max_ahead_;   // levels opened ahead of the walk at most
  const unsigned read_batch_;  // index files a thread holds open at once
  // The descriptors of both, held while the walk runs.
  DescriptorReservation levels_ahead_, read_batches_;
  std::atomic<unsigned> waited_chunks_ = 0;  // since the pool last grew
  IndexPlace index_;
  std::vector<pthread_t> threads_;

  std::mutex mutex_;
  std::condition_variable work_ready_;  // for the workers
  std::condition_variable work_done_;   // for the walk
  bool stopping_ = false;
  bool walk_waiting_ = false;
  unsigned idle_ = 0;                  // workers waiting for work
  unsigned opened_ahead_ = 0;          // levels opened or opening ahead, not yet entered
  std::atomic<uint64_t> settled_ = 0;  // levels opened ahead (or failed) so far
  std::vector<Task> chunk_tasks_;      // heaps, earliest in walk order on top
  std::vector<Task> open_tasks_;
  std::deque<Ahead> levels_;  // stable addresses

  // The walk's own: its levels by address, and the last one looked up.
  std::unordered_map<const Level*, Ahead*> walk_levels_;
  const Level* last_level_ = nullptr;
  Ahead* last_ahead_ = nullptr;
  bool synchronous_ = false;  // after running out of descriptors
  SyncWalkIo sync_;
  std::unique_ptr<StoredReader> walk_reader_;  // for the chunks the walk runs itself
};

static_assert(WalkIo<ThreadedWalkIo>);

}  // namespace dorvex
