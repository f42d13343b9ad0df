#pragma once
// The folders the user has opened, picked or created since start, and the parent folders chosen
// for new investigations. In memory only; each set has its own lock and no lock is held while
// files are touched (callers copy what they need out first).
//
// It also keeps the session locks of the investigations this program has open: an open file in
// ".tavlo" with an exclusive flock, so a second running copy cannot open (and write the journal
// of) the same investigation. The kernel drops the lock when the process ends, however it ends.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

namespace tavlo {

class AuthorizedInvestigationRoots {
 public:
  AuthorizedInvestigationRoots() = default;
  ~AuthorizedInvestigationRoots();
  AuthorizedInvestigationRoots(const AuthorizedInvestigationRoots&) = delete;
  AuthorizedInvestigationRoots& operator=(const AuthorizedInvestigationRoots&) = delete;

  // Lookups answer nullopt and inserts false when the set's lock cannot be taken; the callers
  // turn that into their lock sentence.
  std::optional<bool> has_investigation(const std::filesystem::path& root) const {
    return locked(investigations_mutex_, [&] { return investigations_.count(root) != 0; });
  }
  bool add_investigation(const std::filesystem::path& root) {
    return locked(investigations_mutex_, [&] { return investigations_.insert(root), true; }).has_value();
  }
  std::optional<bool> has_parent(const std::filesystem::path& parent) const {
    return locked(parents_mutex_, [&] { return parents_.count(parent) != 0; });
  }
  bool add_parent(const std::filesystem::path& parent) {
    return locked(parents_mutex_, [&] { return parents_.insert(parent), true; }).has_value();
  }

  bool holds_session_lock(const std::filesystem::path& root) const;
  // Takes ownership of `fd`; a second lock for the same root closes the newer descriptor.
  void keep_session_lock(const std::filesystem::path& root, int fd);
  // Closes the lock of `root`, if held.
  void release_session_lock(const std::filesystem::path& root);
  // Closes every lock but the one of `keep`: a window has one investigation open, so the one it
  // closed or left is free for another window at once.
  void release_session_locks_except(const std::optional<std::filesystem::path>& keep);

 private:
  template <typename F>
  static std::optional<bool> locked(std::mutex& mutex, F&& body) {
    try {
      std::lock_guard lock(mutex);
      return body();
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }

  mutable std::mutex investigations_mutex_;
  std::set<std::filesystem::path> investigations_;
  mutable std::mutex parents_mutex_;
  std::set<std::filesystem::path> parents_;
  mutable std::mutex session_locks_mutex_;
  std::map<std::filesystem::path, int> session_locks_;
};

}  // namespace tavlo
