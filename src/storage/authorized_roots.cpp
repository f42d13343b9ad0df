/*
 * Owns the descriptors behind the session locks: one per root, closed on release, on replacement
 * by a narrower set, or on destruction, and closing is what gives the lock up.
 */
#include "storage/authorized_roots.h"

#include <unistd.h>

namespace tavlo {

// Takes no mutex, as no other thread may still use the object here.
AuthorizedInvestigationRoots::~AuthorizedInvestigationRoots() {
  for (const auto& [root, fd] : session_locks_) ::close(fd);
}

bool AuthorizedInvestigationRoots::holds_session_lock(const std::filesystem::path& root) const {
  std::lock_guard lock(session_locks_mutex_);
  return session_locks_.count(root) != 0;
}

void AuthorizedInvestigationRoots::keep_session_lock(const std::filesystem::path& root, int fd) {
  std::lock_guard lock(session_locks_mutex_);
  if (!session_locks_.emplace(root, fd).second) ::close(fd);
}

void AuthorizedInvestigationRoots::release_session_lock(const std::filesystem::path& root) {
  std::lock_guard lock(session_locks_mutex_);
  if (auto it = session_locks_.find(root); it != session_locks_.end()) {
    ::close(it->second);
    session_locks_.erase(it);
  }
}

// With nullopt every lock is closed.
void AuthorizedInvestigationRoots::release_session_locks_except(const std::optional<std::filesystem::path>& keep) {
  std::lock_guard lock(session_locks_mutex_);
  for (auto it = session_locks_.begin(); it != session_locks_.end();) {
    if (keep && it->first == *keep) {
      ++it;
      continue;
    }
    ::close(it->second);
    // erase returns the next entry; advancing the erased iterator would be invalid.
    it = session_locks_.erase(it);
  }
}

}  // namespace tavlo
