#pragma once
// A fast single-pass check of snapshot text that builds no tree. It only ever says "certainly
// passes": whenever it meets anything it is unsure of (a failure, a duplicate top-level key, an
// evidence package, an odd number), it answers false and the full validator decides and words the
// sentence. So it can only be stricter than the full rules, never more lenient.
#include <string_view>

namespace tavlo {

bool quick_workspace_snapshot_ok(std::string_view text);
bool quick_investigation_snapshot_ok(std::string_view text);
// Any JSON value the strict reader accepts and whose field names the protected-field rule allows.
bool quick_protected_value_ok(std::string_view text);

}  // namespace tavlo
