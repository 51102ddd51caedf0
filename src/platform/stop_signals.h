// What a request to stop (SIGINT, SIGTERM, SIGHUP) does while files are
// being written: every temporary file being written, on any thread, is
// removed, then the process ends as the signal would have ended it. Knows
// nothing of backups.
#pragma once

namespace dorvex {

// Installs the handlers. Until then a stop signal acts as by default, which
// is how a run still at its prompt is declined without touching anything.
// The handlers run on a thread that has not blocked the signals; threads
// that write temporary files on behalf of another block them all.
void remove_temporary_file_on_stop_signals();

// For a process about to end by itself as a stop would end it (no memory
// left): removes every marked file now, as a stop signal does; a thread
// about to mark another waits for the end from then on.
void remove_marked_temporary_files();

// How many temporary files can be marked at once; one more goes unmarked.
inline constexpr int kTemporaryFileMarks = 128;

// While armed, a stop signal removes `name` in `dir` before the process
// ends. One mark per file being written, from any thread. `dir` must stay
// open while armed. A directory (made empty, or holding only marked empty
// directories) is marked as one, and goes once they have gone.
//
// A file about to be created is marked in two steps, so that no moment
// exists in which it stands on disk unmarked: `reserve` before the call
// that creates it (the stop signals wait on this thread meanwhile, and a
// stop signal handled on another thread waits for the outcome), then
// `made` once it exists, or `abandon` when the creation failed.
class TemporaryFileMark {
 public:
  TemporaryFileMark() = default;
  ~TemporaryFileMark() { clear(); }
  TemporaryFileMark(const TemporaryFileMark&) = delete;
  TemporaryFileMark& operator=(const TemporaryFileMark&) = delete;

  // False when every mark is taken: the file will go unmarked. Once a stop
  // has begun, this thread waits here for the end of the process.
  bool reserve(int dir, const char* name, bool directory = false);
  void made();
  void abandon();
  // The file is gone or in place under its final name.
  void clear();

 private:
  int slot_ = -1;
  bool signals_held_ = false;
};

}  // namespace dorvex
