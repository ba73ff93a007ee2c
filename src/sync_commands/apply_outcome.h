#pragma once
// What the apply of one change answers.
#include <string>

namespace velmora::sync_commands {

struct ApplyOutcome {
  enum Kind {
    Applied,  // the change is in the database
    Skipped,  // not newer, or nothing to do: settled all the same
    Waits,    // cannot be applied yet: a row it needs is not here, or its stamp lies ahead
  } kind = Applied;
  std::string waits_for;  // Waits: "<table> <uuid>" of the row it needs, or "clock"
  std::string reason;     // Waits: why, in words
};

struct ApplyFailure {
  std::string text;
  // The database, not the change, failed (busy, locked, I/O, full): the change may apply later.
  bool passing = false;
};

}  // namespace velmora::sync_commands
