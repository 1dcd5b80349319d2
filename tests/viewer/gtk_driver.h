// Drives the control's GTK dialogs from inside their modal loops, as a user would: a timer on the
// thread's main loop waits for a window with the given title and hands it to a function that reads
// and sets its widgets and presses its buttons.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace tovex::testing {

inline GtkWidget* FindToplevel(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(w))) found = GTK_WIDGET(w);
  }
  g_list_free(all);
  return found;
}

// The widget whose name is `name` below root (the dialogs name their controls by id).
inline GtkWidget* FindWidget(GtkWidget* root, const std::string& name) {
  if (!root) return nullptr;
  const char* n = gtk_widget_get_name(root);
  if (n && name == n) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  struct Search {
    const std::string* name;
    GtkWidget* found;
  } search{&name, nullptr};
  gtk_container_forall(
      GTK_CONTAINER(root),
      [](GtkWidget* child, gpointer p) {
        auto* s = static_cast<Search*>(p);
        if (!s->found) s->found = FindWidget(child, *s->name);
      },
      &search);
  return search.found;
}

inline std::string WidgetText(GtkWidget* w) {
  if (!w) return "<none>";
  if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
  if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
  if (GTK_IS_BUTTON(w)) return gtk_button_get_label(GTK_BUTTON(w)) ? gtk_button_get_label(GTK_BUTTON(w)) : "";
  return "<not text>";
}

inline std::vector<std::string> ComboEntries(GtkWidget* w) {
  std::vector<std::string> entries;
  if (!w || !GTK_IS_COMBO_BOX(w)) return entries;
  GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(w));
  GtkTreeIter it;
  for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
    gchar* text = nullptr;
    gtk_tree_model_get(model, &it, 0, &text, -1);
    entries.push_back(text ? text : "");
    g_free(text);
  }
  return entries;
}

inline void Click(GtkWidget* root, const std::string& id) {
  if (GtkWidget* b = FindWidget(root, id); b && GTK_IS_BUTTON(b)) gtk_button_clicked(GTK_BUTTON(b));
}

// Calls answer(window) once a window titled `title` is shown (polling every 20 ms, for up to 10 s).
// Returns a flag that tells whether it was answered.
inline std::shared_ptr<bool> AnswerWhenShown(const std::string& title, std::function<void(GtkWidget*)> answer) {
  struct Pending {
    std::string title;
    std::function<void(GtkWidget*)> answer;
    std::shared_ptr<bool> done;
    int ticks = 0;
  };
  auto done = std::make_shared<bool>(false);
  auto* pending = new Pending{title, std::move(answer), done};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer p) -> gboolean {
        auto* pending = static_cast<Pending*>(p);
        if (++pending->ticks > 500) return G_SOURCE_REMOVE;
        GtkWidget* w = FindToplevel(pending->title);
        if (!w) return G_SOURCE_CONTINUE;
        *pending->done = true;
        pending->answer(w);
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer p) { delete static_cast<Pending*>(p); });
  return done;
}

}  // namespace tovex::testing
