#pragma once
// One log line for every act the sync engine does to a file the user has
// here, naming the rule that decided it, so that a moved, trashed, replaced
// or renamed file can always be traced back to why.
//
// The rule is a short name of our own (the function or stage that decided:
// "identity", "uncarried_server_move", "last_look"); the paths come from the
// disk or the server and are escaped by the log itself. A server can make a
// round act on many files at once, so the lines pass a gate: a burst, then a
// few a minute and a count of those held back.
//
// Threading: any thread.

#include <string_view>

namespace zelvane::sync {

enum class FileAct {
  Moved,         // renamed or moved here to follow the server or a plan
  Trashed,       // moved into the sync trash
  Replaced,      // overwritten by a download
  KeptAsCopy,    // kept under a conflict copy's name
  SentAsNew,     // sent up as a new item because a find was refused
  PutBack,       // a file looked at aside went back to its name
};

std::string_view file_act_name(FileAct act) noexcept;

// `to` is the second place of a move or a copy, else empty.
void log_file_act(FileAct act, std::string_view rule, std::string_view path, std::string_view to = {});

// Writes the count the gate held back, at the end of a round.
void flush_file_acts();

}  // namespace zelvane::sync
