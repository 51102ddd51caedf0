#include "rooted_tree.h"

#include "paths.h"

#include "open_beneath.h"

namespace dorvex {

Result<int> Tree::parent_of(const std::string& relative) {
  size_t slash = relative.rfind('/');
  last_was_root_ = slash == std::string::npos;
  if (last_was_root_) return root_fd();
  std::string_view parent(relative.data(), slash);
  if (parent_fd_ && parent == parent_path_) return parent_fd_->get();
  Result<Fd> opened = open_parent(parent);
  parent_fd_.reset();
  TRY_ASSIGN(Fd fd, std::move(opened));
  parent_fd_ = std::make_shared<Fd>(std::move(fd));
  parent_path_.assign(parent);
  return parent_fd_->get();
}

std::shared_ptr<const Fd> Tree::held_parent() {
  if (!last_was_root_) return parent_fd_;
  if (root_copy_) return root_copy_;
  Result<int> root = root_fd();
  if (!root.ok()) return nullptr;
  Result<Fd> copy = duplicate_fd(root.value());
  if (!copy.ok()) return nullptr;
  root_copy_ = std::make_shared<Fd>(std::move(copy).value());
  return root_copy_;
}

void Tree::changed(const std::string& relative) {
  if (relative.empty()) {
    parent_fd_.reset();  // the root itself was just created
    root_copy_.reset();
    return;
  }
  if (parent_path_ == relative || is_below(parent_path_, relative)) parent_fd_.reset();
}

// From the directory kept open when `parent` lies below it, else from the
// root.
Result<Fd> Tree::open_parent(std::string_view parent) {
  if (holds_below(parent))
    return open_beneath(parent_fd_->get(), parent.substr(parent_path_.size() + 1));
  TRY_ASSIGN(int root, root_fd());
  return open_beneath(root, parent);
}

bool Tree::holds_below(std::string_view path) const {
  return parent_fd_ && !parent_path_.empty() && is_below(path, parent_path_);
}

// A root that could not be held fails each step that needs it with the
// open's error.
Result<int> Tree::root_fd() {
  if (!root_.exists()) return root_.error();
  return root_.fd();
}

Status Tree::make_root(std::optional<mode_t> permissions) {
  Status made = root_.make(permissions);
  changed("");
  return made;
}

}  // namespace dorvex
