// Start-up helpers and the bridge's texts that need no window: the app origin, the WebView2
// environment, the push script and the window holder.
#include "kelvaro/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/window/page_calls.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/window_harness.hpp"

namespace app = kelvaro::app;

namespace {

TEST(AppOrigin, FromStartUrl) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://v4.vumo.co.kr/index_main_v4.php", "https://v4.vumo.co.kr"},
      {"HTTPS://Example.COM/Path", "https://Example.COM"},
      {"HtTp://Host:8080", "http://Host:8080"},
      {"https://user:pw@host:8443/p?q=1#f", "https://user:pw@host:8443"},
      {"https://host?x=1", "https://host"},
      {"https://host#top", "https://host"},
      {"http://127.0.0.1:17890/kis/ping", "http://127.0.0.1:17890"},
      {"https://[::1]:8443/a", "https://[::1]:8443"},
      {"https://[fe80::1%25eth0]/a", "https://[fe80::1%25eth0]"},
      {"ftp://files.example.com/a", "ftp://files.example.com"},
      {"a+b.c-d://host/x", "a+b.c-d://host"},
      // What browsers open although the strict URL grammar refuses it: only the part before
      // the path counts.
      {"https://v4.vumo.co.kr/index.php?tab=a|b", "https://v4.vumo.co.kr"},
      {"https://v4.vumo.co.kr/시세/종목.php", "https://v4.vumo.co.kr"},
      {"https://v4.vumo.co.kr/index.php?q=100%", "https://v4.vumo.co.kr"},
      {"https://v4.vumo.co.kr/a b/{x}^`\\", "https://v4.vumo.co.kr"},
      {"https://host/#frag#ment", "https://host"},
      {"https://host:/x", "https://host:"},
      {"https://exa mple.com/", "https://exa mple.com"},
      // No scheme, or no network location: the URL itself.
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"https:/path", "https:/path"},
      {"https:path", "https:path"},
      {"https:///path", "https:///path"},
      {"https://", "https://"},
      {"https://?q", "https://?q"},
      {"file:///tmp/page.html", "file:///tmp/page.html"},
      {"//host/path", "//host/path"},
      {"host/path", "host/path"},
      {"localhost:8080", "localhost:8080"},
      {"1http://host/", "1http://host/"},
      {"ht tp://host/", "ht tp://host/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::_origin_from_url(c.url), c.origin) << c.url;
  }
}

// The local server serves the origin that a page of the start URL sends, user information or
// not, for the start URLs that browsers open.
TEST(AppOrigin, ThePageOfTheStartUrlPassesTheOriginCheck) {
  struct Case {
    const char* url;
    const char* page_origin;  // what the engine sends as Origin for a page at `url`
  } cases[] = {
      {"https://v4.vumo.co.kr/index.php?tab=a|b", "https://v4.vumo.co.kr"},
      {"https://v4.vumo.co.kr/시세/종목.php", "https://v4.vumo.co.kr"},
      {"https://v4.vumo.co.kr/index.php?q=100%", "https://v4.vumo.co.kr"},
      {"HTTPS://V4.Vumo.co.kr:443/", "https://v4.vumo.co.kr"},
      {"https://user:pw@v4.vumo.co.kr:8443/x", "https://v4.vumo.co.kr:8443"},
      {"http://127.0.0.1:8080/index.php?a=%zz", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    const std::string origin = kelvaro::http_api::normalise_origin(app::_origin_from_url(c.url));
    EXPECT_TRUE(kelvaro::http_api::same_origin(c.page_origin, origin)) << c.url;
  }
}

TEST(AppOrigin, UrlsThatCannotBeSplitStopStartUp) {
  const char* cases[] = {
      "https://[::1/x",  // bracketed host without its closing bracket
      "https://[::1",   "https://user@[::1:8443/",
      "https://::1]/",  // a closing bracket without its opening one
      "https://a]b[c/",
  };
  for (const char* url : cases) {
    EXPECT_THROW(app::_origin_from_url(url), std::invalid_argument) << url;
  }
}

TEST(AppStart, Webview2ArgumentsAreAppended) {
  kelvaro::testing::TempDir dir;
  const auto& settings = kelvaro::testing::install_window_settings(dir.path());
  const std::string ours =
      "--user-agent=\"" + settings.USER_AGENT + "\" --allow-running-insecure-content";
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, ours},
      {"", ours},
      {"   ", ours},
      {"--disable-gpu", "--disable-gpu " + ours},
      {"  --disable-gpu  ", "--disable-gpu   " + ours},
      {"--a --b", "--a --b " + ours},
  };
  for (const auto& c : cases) {
    if (c.before) {
      ::setenv(app::WEBVIEW2_ARGS_VARIABLE, c.before->c_str(), 1);
    } else {
      ::unsetenv(app::WEBVIEW2_ARGS_VARIABLE);
    }
    app::_prepare_webview2();
    const char* now = std::getenv(app::WEBVIEW2_ARGS_VARIABLE);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now, c.after) << (c.before ? *c.before : "(unset)");
  }
  // A second start-up in the same environment appends again, like the first.
  ::unsetenv(app::WEBVIEW2_ARGS_VARIABLE);
  app::_prepare_webview2();
  app::_prepare_webview2();
  EXPECT_EQ(std::string(std::getenv(app::WEBVIEW2_ARGS_VARIABLE)), ours + " " + ours);
  ::unsetenv(app::WEBVIEW2_ARGS_VARIABLE);
}

// The window learns everything from start-up; it reads no settings of its own.
TEST(AppStart, TheWindowsProfileIsInTheAppDataFolder) {
  kelvaro::testing::TempDir dir;
  const auto& settings = kelvaro::testing::install_window_settings(dir.path());
  const kelvaro::window::GuiOptions gui = app::gui_options();
  EXPECT_EQ(gui.profile_dir, dir.path() / "VumoHantu" / "WebView");
  EXPECT_EQ(gui.profile_dir.parent_path(), settings.CACHE_PATH.parent_path());
  EXPECT_FALSE(gui.private_mode);
  EXPECT_EQ(gui.user_agent, settings.USER_AGENT);
  EXPECT_EQ(gui.engine, kelvaro::window::is_windows ? kelvaro::window::Engine::webview2
                                                    : kelvaro::window::Engine::shell_default);
}

TEST(AppStart, TheWindowRemembersItsPlaceInTheAppDataFolder) {
  kelvaro::testing::TempDir dir;
  kelvaro::testing::install_window_settings(dir.path());
  const auto props = app::window_properties("https://v4.example/index.php", app::DesktopApi{});
  EXPECT_EQ(props.geometry_file, dir.path() / "VumoHantu" / "window.json");
  // The first start, and the least the window can be made.
  EXPECT_EQ(std::pair(props.width, props.height), std::pair(1400, 900));
  EXPECT_EQ(std::pair(props.min_width, props.min_height), std::pair(1024, 700));
}

TEST(AppBridge, PushScriptText) {
  const std::string suffix = ");}}catch(e){}";
  // The messages' and the connection state's page calls: the same form, each its own callback.
  const struct {
    std::string function;
    std::string (*script)(const std::string&);
  } pushes[] = {{"__VUMO_DESKTOP_ON_KIS__", app::push_script},
                {"__VUMO_DESKTOP_ON_KIS_STATE__", app::push_state_script}};
  struct Case {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a "quote" and \ backslash)", R"("a \"quote\" and \\ backslash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"/ slash", R"("/ slash")"},
      // Non-ASCII stays as it is, line and paragraph separators included.
      {"체결 \u2028 \u2029", "\"체결 \u2028 \u2029\""},
  };
  for (const auto& push : pushes) {
    const std::string prefix = "try{if(window." + push.function + "){window." + push.function + "(";
    for (const auto& c : cases) {
      const std::string script = push.script(c.text);
      EXPECT_EQ(script, prefix + c.encoded + suffix) << c.encoded;
      // The window's protected path takes it only in exactly this form.
      const auto call = kelvaro::window::as_page_call(script);
      ASSERT_TRUE(call) << script;
      EXPECT_EQ(call->function, push.function);
    }
  }
}

TEST(AppBridge, EmptyHolderDropsSilently) {
  kelvaro::testing::LogCapture capture;
  auto logger = kelvaro::log::get("kelvaro.app");
  logger->set_level(spdlog::level::debug);
  app::WindowHolder holder;
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_NO_THROW(app::push_kis(holder, "dropped"));
  EXPECT_NO_THROW(app::on_loaded(holder));
  logger->set_level(spdlog::level::info);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(AppBridge, HolderIsWrittenOnce) {
  struct NoWindow final : kelvaro::window::Window {
    void on_loaded(std::function<void()>) override {}
    void evaluate(std::string, kelvaro::window::ScriptFailed) override {}
    void present() override {}
    void close() override {}
  } first, second;
  app::WindowHolder holder;
  holder.set(&first);
  EXPECT_EQ(holder.get(), &first);
  EXPECT_THROW(holder.set(&second), std::logic_error);
  EXPECT_EQ(holder.get(), &first);
}

TEST(AppBridge, PingAnswersTheSameEveryTime) {
  const app::DesktopApi api;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kelvaro::json_text::write(api.ping()), R"({"ok": true, "desktop": true})");
  }
}

}  // namespace
