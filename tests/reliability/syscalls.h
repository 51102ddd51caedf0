// strace as a fault injector: a log of every system call of one run (with
// the paths behind descriptors), and a prefix that fails one call at an
// exact invocation, counted the way strace counts them (per
// system call name, per process, from the start).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "reliability/trees.h"
#include "support/harness.h"

namespace dorvex::reliability {

struct Call {
  std::string name;
  size_t ordinal;    // 1-based among the calls of this name
  std::string line;  // the logged text, paths shown behind descriptors
  // Index of the first call logged after this one returned: the next one,
  // unless another thread's calls were logged while it was unfinished;
  // SIZE_MAX when it never returned.
  size_t finished_at = SIZE_MAX;
};

struct SyscallLog {
  std::vector<Call> calls;
  size_t locked = 0;   // index of the first call after the run's lock on the index
  size_t confirm = 0;  // index of the first call after reading the confirmation
  test::RunResult result;
};

inline bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

inline std::vector<Call> parse_strace_log(const std::string& text) {
  std::vector<Call> calls;
  std::map<std::string, size_t> counts;
  std::map<std::string, size_t> unfinished;  // by the pid that begins a -f line
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t start = line.find_first_not_of("0123456789 ");
    if (start == std::string::npos) continue;
    std::string pid = line.substr(0, line.find(' '));
    if (line.compare(start, 4, "<...") == 0) {
      auto waiting = unfinished.find(pid);
      if (waiting != unfinished.end()) calls[waiting->second].finished_at = calls.size();
      if (waiting != unfinished.end()) unfinished.erase(waiting);
      continue;
    }
    size_t open = line.find('(', start);
    if (open == std::string::npos || line.compare(start, 3, "+++") == 0) continue;
    std::string name = line.substr(start, open - start);
    if (name.find_first_of(" <>") != std::string::npos) continue;
    calls.push_back({name, ++counts[name], line.substr(start)});
    if (ends_with(line, "<unfinished ...>")) {
      unfinished[pid] = calls.size() - 1;
    } else {
      calls.back().finished_at = calls.size();
    }
  }
  return calls;
}

// The arguments of a logged call, split at the commas between them (not
// those inside a string, a descriptor's path or a structure).
inline std::vector<std::string> arguments_of(const Call& call) {
  std::vector<std::string> args;
  std::string current;
  int depth = 0;
  bool quoted = false;
  for (size_t i = call.line.find('(') + 1; i < call.line.size(); ++i) {
    char c = call.line[i];
    if (quoted) {
      current += c;
      if (c == '\\' && i + 1 < call.line.size()) current += call.line[++i];
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '<' || c == '{' || c == '[' || c == '(') ++depth;
    if (c == '>' || c == '}' || c == ']') --depth;
    if (c == ')' && depth-- == 0) break;
    if (c == ',' && depth == 0) {
      args.push_back(current);
      current.clear();
      if (i + 1 < call.line.size() && call.line[i + 1] == ' ') ++i;
      continue;
    }
    current += c;
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

// The path strace shows behind a descriptor argument (`12</w/dst>`), or
// behind a descriptor value it returned; empty for an unnamed file (one
// made with O_TMPFILE, shown as deleted) or an argument without one.
inline std::string descriptor_path(const std::string& arg) {
  size_t open = arg.find('<');
  size_t close = arg.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  if (arg.find("(deleted)") != std::string::npos) return {};
  return arg.substr(open + 1, close - open - 1);
}

// A quoted string argument without its quotes (escapes left as logged).
inline std::string unquoted(const std::string& arg) {
  if (arg.size() < 2 || arg.front() != '"') return {};
  return arg.substr(1, arg.rfind('"') - 1);
}

// The entry a (descriptor, name) pair of arguments names, as an absolute
// path without a trailing "/".
inline std::string entry_at(const std::string& dir_arg, const std::string& name_arg) {
  std::string name = unquoted(name_arg), dir = descriptor_path(dir_arg);
  if (name.empty() || name.front() != '/') {
    if (dir.empty()) return {};
    name = name.empty() ? dir : dir + "/" + name;
  }
  std::string path = name;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The diff reads the trees on worker threads or through io_uring where it
// can; strace counts a call's invocations per thread and cannot fail a
// single io_uring operation, so these runs refuse both threads and io_uring
// and the walk takes the plain system calls, one per operation, on the one
// thread. The other engines meet the same faults made real (permissions,
// mounts, descriptor limits) in the other suites.
inline const std::vector<std::string> kStraceBase = {"strace",
                                                     "-f",
                                                     "-qq",
                                                     "-e",
                                                     "inject=io_uring_setup:error=ENOSYS",
                                                     "-e",
                                                     "inject=clone3:error=ENOSYS",
                                                     "-e",
                                                     "inject=clone:error=EAGAIN"};
inline const std::string kRefusedCalls = ",io_uring_setup,clone3,clone";

// Runs one backup under strace and logs every call.
inline SyscallLog trace_backup(const std::string& src, const std::string& idx,
                               const std::string& dst, const std::string& log_path,
                               const std::string& program = DORVEX_BIN) {
  std::vector<std::string> prefix = kStraceBase;
  prefix.insert(prefix.end(), {"-y", "-s", "0", "-o", log_path});
  SyscallLog log;
  log.result = backup(src, idx, dst, prefix, program);
  log.calls = parse_strace_log(slurp(log_path));
  for (size_t i = 0; i < log.calls.size(); ++i) {
    if (log.calls[i].name == "flock" && log.locked == 0) log.locked = i + 1;
    if (log.calls[i].name == "read" && log.calls[i].line.rfind("read(0<", 0) == 0) {
      log.confirm = i + 1;
      break;
    }
  }
  return log;
}

// Fails the calls `name` chosen by `when` (strace's first[..last][+step])
// with `error` (a name such as EIO) instead of running them.
inline std::vector<std::string> fail_calls(const std::string& name, const std::string& error,
                                           const std::string& when) {
  std::vector<std::string> prefix = kStraceBase;
  prefix.insert(prefix.end(), {"-o", "/dev/null", "-e", "trace=" + name + kRefusedCalls, "-e",
                               "inject=" + name + ":error=" + error + ":when=" + when});
  return prefix;
}

// A call's line names `place` when it appears as a path argument or
// behind a descriptor (followed by a quote, a "/" or a ">"), or as a name
// relative to a descriptor open on its parent: `3</parent>, "name"`.
inline bool names(const Call& call, const std::string& place) {
  for (const char* end : {"\"", "/", ">"}) {
    if (call.line.find(place + end) != std::string::npos) return true;
  }
  size_t slash = place.rfind('/');
  if (slash == std::string::npos) return false;
  std::string relative = place.substr(0, slash) + ">, \"" + place.substr(slash + 1);
  return call.line.find(relative + "\"") != std::string::npos ||
         call.line.find(relative + "/") != std::string::npos;
}

// The first call in [from, to) named one of `names_list` ("unlink|unlinkat")
// that names `place`: its name and ordinal; an empty name when there is none.
// `marker`, when given, must appear in the call's line too (a flag, say).
inline std::pair<std::string, size_t> first_call(const SyscallLog& log,
                                                 const std::string& names_list,
                                                 const std::string& place, size_t from, size_t to,
                                                 const std::string& marker = {}) {
  std::string wanted = "|" + names_list + "|";
  for (size_t i = from; i < to && i < log.calls.size(); ++i) {
    const Call& call = log.calls[i];
    if (wanted.find("|" + call.name + "|") != std::string::npos && names(call, place) &&
        call.line.find(marker) != std::string::npos) {
      return {call.name, call.ordinal};
    }
  }
  return {{}, 0};
}

}  // namespace dorvex::reliability
