#pragma once
// The folders the user has opened, picked or created since start, and the parent folders chosen
// for new investigations. In memory only; each set has its own lock and no lock is held while
// files are touched (callers copy what they need out first).
#include <filesystem>
#include <mutex>
#include <set>

namespace tavlo {

class AuthorizedInvestigationRoots {
 public:
  void authorize_investigation(const std::filesystem::path& root) {
    std::lock_guard lock(investigations_mutex_);
    investigations_.insert(root);
  }
  bool is_investigation_authorized(const std::filesystem::path& root) const {
    std::lock_guard lock(investigations_mutex_);
    return investigations_.count(root) != 0;
  }
  void authorize_parent(const std::filesystem::path& parent) {
    std::lock_guard lock(parents_mutex_);
    parents_.insert(parent);
  }
  bool is_parent_authorized(const std::filesystem::path& parent) const {
    std::lock_guard lock(parents_mutex_);
    return parents_.count(parent) != 0;
  }

 private:
  mutable std::mutex investigations_mutex_;
  std::set<std::filesystem::path> investigations_;
  mutable std::mutex parents_mutex_;
  std::set<std::filesystem::path> parents_;
};

}  // namespace tavlo
