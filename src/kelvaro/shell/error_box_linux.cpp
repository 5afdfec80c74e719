#include <gtk/gtk.h>

#include "kelvaro/shell/error_box.hpp"

namespace kelvaro::shell {

bool can_show_dialogs() { return gtk_init_check(nullptr, nullptr) != FALSE; }

void show_error_box(const std::string& title, const std::string& message, const std::string&) {
  // No parent: the failure may come before there is a window, or from its creation.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the display see the dialog go before the process ends.
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace kelvaro::shell
