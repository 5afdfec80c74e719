// Downloads in a real WebKitGTK window, as a page of another origin would try them: an attachment
// in a frame, a link or a download link to another origin, or a page of another origin that
// the window was led to. None may put a file in the user's folders; the app's own download asks
// where to save it, writes nothing until the user answers, and then goes where the user chose.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "kelvaro/window/window.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/window_harness.hpp"
#include "support/window_page_server.hpp"

namespace fs = std::filesystem;
namespace window = kelvaro::window;
using kelvaro::testing::page_html;
using kelvaro::testing::PageReply;
using kelvaro::testing::PageRequest;
using kelvaro::testing::PageServer;
using namespace std::chrono_literals;

namespace {

// Files whose name holds `part` anywhere under `root`.
std::vector<fs::path> files_named(const fs::path& root, const std::string& part) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(part) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Answers GET /<name>.bin and /<name>.csv as an attachment of that name.
std::optional<PageReply> attachment(const PageRequest& request) {
  if (!request.path.ends_with(".bin") && !request.path.ends_with(".csv")) return std::nullopt;
  PageReply reply;
  reply.content_type = "application/octet-stream";
  reply.body = "the attachment's bytes\n";
  reply.headers.push_back(
      {"Content-Disposition", "attachment; filename=\"" + request.path.substr(1) + "\""});
  return reply;
}

// What the user does in the file chooser (GUI thread): picks `folder` and `name`, and saves.
// Answers the name the chooser suggested; empty when no chooser was open.
std::string choose_and_save(const fs::path& folder, const std::string& name) {
  struct Choice {
    fs::path folder;
    std::string name;
    std::promise<std::string> suggested;
  } choice{folder, name, {}};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<Choice*>(data);
        std::string suggested;
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w != nullptr; w = w->next) {
          if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data)) continue;
          GtkFileChooser* chooser = GTK_FILE_CHOOSER(w->data);
          gchar* current = gtk_file_chooser_get_current_name(chooser);
          suggested = current != nullptr ? current : "";
          g_free(current);
          gtk_file_chooser_set_current_folder(chooser, c.folder.c_str());
          gtk_file_chooser_set_current_name(chooser, c.name.c_str());
          gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_ACCEPT);
          break;
        }
        g_list_free(all);
        c.suggested.set_value(suggested);
        return G_SOURCE_REMOVE;
      },
      &choice);
  return choice.suggested.get_future().get();
}

TEST(WindowDownload, OnlyTheAppOriginsDownloadIsSavedAndThenWhereTheUserChooses) {
  kelvaro::testing::TempDir dir;
  const auto& settings = kelvaro::testing::install_window_settings(dir.path() / "app-data");
  // The user's folders, where WebKit would save a download nobody decided on: set before GTK
  // first reads them.
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".config");
  fs::create_directories(home / "Downloads");
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << (home / "Downloads").string() << "\"\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DOWNLOAD_DIR", (home / "Downloads").c_str(), 1);

  PageServer app;
  PageServer other;
  app.handle(attachment);
  other.handle(attachment);
  const std::string click = "<script>document.getElementById('l').click();</script>";
  other.page("/led-here", page_html("<a id=l download href=\"/led.bin\">x</a>" + click));

  const std::string cancelled =
      "[INFO] kelvaro.window: a download from " + other.origin() + " was cancelled";
  const std::string asked =
      "[INFO] kelvaro.window: the app's page downloads a file: asking where to save it";
  struct Case {
    const char* name;
    std::string start;  // the window's first page
    std::string body;   // the app page's body, when the window starts there
    std::string file;   // what the attempt asks for
    PageServer* server;
    std::string logged;
    bool user_saves = false;  // the user answers the chooser
  } cases[] = {
      {"a frame of another origin", app.url("/frame"),
       "<iframe src=\"" + other.url("/frame.bin") + "\"></iframe>", "frame.bin", &other, cancelled},
      {"a link to another origin", app.url("/link"),
       "<a id=l href=\"" + other.url("/link.bin") + "\">x</a>" + click, "link.bin", &other,
       cancelled},
      {"a download link to another origin", app.url("/download-link"),
       "<a id=l download href=\"" + other.url("/download-link.bin") + "\">x</a>" + click,
       "download-link.bin", &other, cancelled},
      {"a page of another origin the window was led to", other.url("/led-here"), "", "led.bin",
       &other, cancelled},
      {"the app's own download, left unanswered", app.url("/own"),
       "<a id=l download href=\"/orders.csv\">x</a>" + click, "orders.csv", &app, asked},
      {"the app's own download, saved", app.url("/saved"),
       "<a id=l download href=\"/saved.csv\">x</a>" + click, "saved.csv", &app, asked, true},
  };
  const fs::path chosen = dir.path() / "chosen";
  fs::create_directories(chosen);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.body.empty()) app.page(c.start.substr(app.origin().size()), page_html(c.body));
    kelvaro::testing::LogCapture capture;
    window::WindowProperties props;
    props.title = "download test";
    props.url = c.start;
    props.app_origin = app.origin();
    auto w = window::create_window(props);
    window::GuiOptions options;
    options.user_agent = settings.USER_AGENT;
    options.profile_dir = dir.path() / "profile";
    kelvaro::testing::drive_window(*w, options, [&] {
      EXPECT_TRUE(kelvaro::testing::eventually([&] {
        for (const auto& r : c.server->requests()) {
          if (r.path == "/" + c.file) return true;
        }
        return false;
      })) << "the page never asked for the file";
      EXPECT_TRUE(capture.wait_count(c.logged, 1, 20s)) << capture.text();
      EXPECT_EQ(files_named(home, c.file), std::vector<fs::path>{});
      if (c.user_saves) {
        EXPECT_EQ(choose_and_save(chosen, "my orders.csv"), c.file);
        EXPECT_TRUE(kelvaro::testing::eventually([&] {
          std::ifstream in(chosen / "my orders.csv");
          std::string text;
          std::getline(in, text);
          return text == "the attachment's bytes";
        })) << "the download did not go where the user chose";
      }
    });
    w.reset();
    // Closing the window while the chooser still asks saves nothing either.
    EXPECT_EQ(files_named(home, c.file), std::vector<fs::path>{});
  }
}

}  // namespace
