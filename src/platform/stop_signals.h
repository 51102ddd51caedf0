// What a request to stop (SIGINT, SIGTERM, SIGHUP) does while files are
// being written: the temporary file of the copy at hand is removed, then the
// process ends as the signal would have ended it. Knows nothing of backups.
#pragma once

namespace dorvex {

// Installs the handlers. Until then a stop signal acts as by default, which
// is how a run still at its prompt is declined without touching anything.
void remove_temporary_file_on_stop_signals();

// While armed, a stop signal removes `name` in `dir` before the process
// ends. One file at a time: arming another replaces the mark. `dir` must
// stay open while armed.
class TemporaryFileMark {
 public:
  TemporaryFileMark(int dir, const char* name);
  ~TemporaryFileMark();
  TemporaryFileMark(const TemporaryFileMark&) = delete;
  TemporaryFileMark& operator=(const TemporaryFileMark&) = delete;
};

}  // namespace dorvex
