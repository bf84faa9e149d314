#pragma once
// The native file dialogs of the office documents.
//
// Threading: main thread only. Both return at once; the answer comes later
// on the main thread, through the callback, exactly once.

#include <functional>
#include <string>
#include <vector>

#include "office/office_env.hpp"

namespace zelvane::office {

// Open dialog, multiple selection, filter "Office": the chosen entries that
// are local office documents, in the dialog's order; empty when cancelled or
// closed. False when another file dialog is open: nothing is shown and done
// gets no documents.
bool show_open_documents_dialog(std::function<void(std::vector<std::string>)> done);

// Save dialog with overwrite confirmation; none when cancelled, "channel
// closed" when it went away unanswered.
void show_save_dialog(const SaveDialogRequest& request, std::function<void(SaveAnswer)> done);

}  // namespace zelvane::office
