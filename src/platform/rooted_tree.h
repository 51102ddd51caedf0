// A directory tree reached from its root without following links, with the
// directory last reached kept open.
#pragma once

#include <string>
#include <string_view>

#include <memory>
#include <optional>

#include "held_dir.h"
#include "posix_fs.h"
#include "result.h"

namespace dorvex {

// Its root is held from the start, opened once as typed (a link there is
// the user's choice); everything below it is reached with `open_beneath`, so a link planted
// inside the tree cannot lead a change out of it. The directory of the last
// lookup stays open: in a depth-first order of paths the next one is most
// often in the same directory or one just below it, which is then reached
// from there in a short step, whatever the depth.
class Tree {
 public:
  // `root` must outlive the tree; its path is never opened again.
  explicit Tree(HeldDir& root) : root_(root) {}

  const std::string& root() const { return root_.path(); }

  // The root itself.
  Result<int> root_dir() { return root_fd(); }

  // Creates the root, with these permission bits when given.
  Status make_root(std::optional<mode_t> permissions);

  // The directory that holds the last component of `relative`.
  Result<int> parent_of(const std::string& relative);

  // The directory the last parent_of returned, shared with a holder on
  // another thread, which it outlives the tree's moving on for (nothing
  // where the root cannot be held twice). Shared, not duplicated: a copy
  // ahead costs no descriptor call of its own.
  std::shared_ptr<const Fd> held_parent();

  // After a change at `relative`: a removal there leaves a descriptor of
  // that directory or one below it on a deleted directory, so the next
  // lookup must find what stands at the path now.
  void changed(const std::string& relative);

 private:
  Result<Fd> open_parent(std::string_view parent);
  bool holds_below(std::string_view path) const;
  Result<int> root_fd();

  HeldDir& root_;
  std::string parent_path_;
  std::shared_ptr<Fd> parent_fd_;  // the directory at parent_path_, when set
  std::shared_ptr<Fd> root_copy_;  // the root, once held_parent asked for it
  bool last_was_root_ = false;
};

}  // namespace dorvex
