/*
 * Shows GTK's native open and save choosers and turns each response into one call of the caller's
 * callback. The callback travels in a job attached to the dialog as object data, so the dialog's
 * lifetime decides the job's. A response handler answers the job and then drops the reference
 * taken at creation; finalizing the dialog deletes the job. The turn is asked for before a dialog
 * is shown, so a refused one is released without ever appearing.
 */
#include "office/dialogs.hpp"

#include <gtk/gtk.h>

#include <optional>

#include "office/documents.hpp"
#include "webshell/opener.hpp"

namespace zelvane::office {

namespace {

// The callback lives with the dialog: a dialog that goes away unanswered
// still answers, so nobody waits for ever.
template <class Answer>
struct Job {
  std::function<void(Answer)> done;
  Answer unanswered;
  bool answered = false;
  void answer(Answer a) {
    // The first answer wins: the dialog's destroy notify calls this again after a normal response
    // and must then do nothing. The flag is set before done runs, so a callback that leads back
    // here cannot answer twice.
    if (answered) return;
    answered = true;
    done(std::move(a));
  }
};

// The dialog owns the returned job, so the pointer dangles once the dialog's last reference is
// gone.
template <class Answer>
Job<Answer>* attach(GtkFileChooserNative* dialog, std::function<void(Answer)> done, Answer unanswered) {
  auto* job = new Job<Answer>{std::move(done), std::move(unanswered)};
  g_object_set_data_full(G_OBJECT(dialog), "zelvane-office-job", job, [](gpointer p) {
    auto* j = static_cast<Job<Answer>*>(p);
    j->answer(j->unanswered);
    delete j;
  });
  return job;
}

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<Job<std::vector<std::string>>*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Both the list and the files in it belong to the caller, hence the full free below.
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      // An entry that is no local file (a remote location) has no path.
      if (char* path = g_file_get_path(G_FILE(f->data))) {
        if (is_office_document(path)) paths.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  // A cancelled dialog gets here with an empty list. The answer has to come before the unref,
  // which may delete the job.
  job->answer(std::move(paths));
  g_object_unref(dialog);
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<Job<SaveAnswer>*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A choice without a local file name gives null and leaves path empty, the same answer as a
    // cancel.
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::string(file);
      g_free(file);
    }
  }
  job->answer(SaveAnswer(std::move(path)));
  g_object_unref(dialog);
}

}  // namespace

bool show_open_documents_dialog(std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Office");
  for (const auto ext : OFFICE_EXTENSIONS) gtk_file_filter_add_pattern(filter, ("*." + std::string(ext)).c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  // Attached before the turn is asked for, so that a refusal can answer through the job's
  // destruction.
  auto* job = attach<std::vector<std::string>>(dialog, std::move(done), {});
  if (!webshell::take_file_dialog_turn(G_OBJECT(dialog))) {
    g_object_unref(dialog);  // answers no documents
    return false;
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return true;
}

void show_save_dialog(const SaveDialogRequest& request, std::function<void(SaveAnswer)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  std::optional<std::string> folder;
  // A given folder wins over the downloads flag; if neither yields a directory, the chooser picks
  // its own starting place.
  if (request.folder) {
    folder = request.folder->string();
  } else if (request.downloads) {
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) folder = downloads;
  }
  if (folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder->c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request.name.c_str());
  auto* job = attach<SaveAnswer>(dialog, std::move(done), SaveAnswer(core::fail("channel closed")));
  if (!webshell::take_file_dialog_turn(G_OBJECT(dialog))) {
    // Answered by hand, because the unref alone would report "channel closed" instead of "busy".
    job->answer(SaveAnswer(core::fail("busy")));
    return g_object_unref(dialog);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace zelvane::office
