// The window shell on Windows: Microsoft Edge WebView2 in a plain Win32 window. The backend of
// Window; what is not WebView2-specific lives in src/kelvaro/window/ (the evaluation
// queue, page calls, the page scripts, the script-callable object) and is shared with the
// other backends. The loader library and our COM objects are in webview2_com.hpp.
//
// What is WebView2-specific here:
// - Start-up is asynchronous: the environment (with the profile folder as its user data
//   folder), then the controller inside the window, then the page. A failure on the way ends
//   the GUI loop, and run_gui_loop throws it as a StartupError with a message for the user.
// - The evaluation queue's engine (EvalEngine): drains run from a window message
//   posted to the GUI thread; every evaluation goes through ExecuteScript, whose answer is the
//   script's completion value as JSON. ExecuteScript swallows exceptions and reports a script
//   that cannot be parsed as null, which no combined script of the queue ever answers: null is
//   therefore the parse failure.
// - WebView2 has no isolated script worlds. What must not depend on the page's globals runs in
//   scripts added for every document before the page's own scripts, which keep what they use
//   before the page can change it: page calls go to a function that the page can neither
//   replace nor fool about its document's origin (WEBVIEW2_PAGE_CALLS_SCRIPT), and calls of the
//   script-callable object travel as web messages (WEBVIEW2_API_SCRIPT). Every script added
//   runs in the top frame only; frames inside the page get none of them.
// - The window's place (window/geometry.hpp) is created where it was last left, in physical
//   pixels of the whole window, then shown maximised if it was. Its normal rectangle is taken
//   from GetWindowRect only while it is neither maximised nor minimised, and the maximised
//   state from GetWindowPlacement (a minimised window that will come back maximised counts as
//   maximised); the writes while it moves wait on a window timer.
// - No loopback proxy: WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS (app::_prepare_webview2) lets
//   pages loaded over https call http://127.0.0.1 directly.
//
// Threading: windows and WebView2 objects belong to the GUI thread (the one that created the
// first window; it is a single-threaded COM apartment). A Shell is owned through shared_ptr;
// while its window exists it holds itself, and every handler that WebView2 may still call
// holds a reference too. Work for the GUI thread from other threads (drains, close) waits in
// the Shell's task list, announced by one posted window message at a time.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/base/private_files.hpp"
#include "kelvaro/window/eval_queue.hpp"
#include "kelvaro/window/geometry.hpp"
#include "kelvaro/window/page_scripts.hpp"
#include "kelvaro/window/script_object.hpp"
#include "kelvaro/window/shell_window.hpp"
#include "kelvaro/window/webview2/dpi.hpp"
#include "kelvaro/window/webview2/webview2_com.hpp"
#include "kelvaro/window/webview2/window_webview2.hpp"
#include "kelvaro/window/window.hpp"

namespace kelvaro::window {
namespace json = boost::json;
namespace scripts = scripts;
using webview2::Com;

namespace {

// ---- limits and names ---------------------------------------------------------------------------

// The oldest WebView2 runtime with everything used here: the base interfaces and
// ICoreWebView2Settings2 (the user agent) came with runtime 86.0.616.0. The loader refuses
// runtimes older than this; a newer SDK's default would refuse working runtimes for nothing.
constexpr const wchar_t* MIN_RUNTIME_VERSION = L"86.0.616.0";

// The message that tells the window that work waits in its task list.
constexpr UINT WM_KELVARO_TASKS = WM_APP + 1;
// The window timer of the geometry's pending write.
constexpr UINT_PTR GEOMETRY_TIMER = 1;
constexpr const wchar_t* WINDOW_CLASS = L"KelvaroWebView2Window";
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPEDWINDOW;

// The application-defined name of page calls' target (see WEBVIEW2_PAGE_CALLS_SCRIPT).
constexpr const char* PAGE_CALLS_FUNCTION = "window.__kelvaroPageCalls";

std::shared_ptr<spdlog::logger> logger() { return log::get("kelvaro.window"); }

// ---- process-wide state (GUI thread) ------------------------------------------------------------

GuiThread gui_thread;
int open_windows = 0;
bool loop_running = false;
// The first failure of an asynchronous start-up step; run_gui_loop throws it.
std::exception_ptr startup_failure;

std::mutex loader_mutex;
std::filesystem::path loader_path;  // empty: webview2::default_loader_path()
webview2::CreateEnvironmentFn create_environment = nullptr;

bool on_gui_thread() { return gui_thread.is_current(); }

void ensure_gui() {
  if (gui_thread.prepared()) return;
  // WebView2 wants a single-threaded apartment on its thread. S_FALSE: already initialised.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) {
    throw std::runtime_error("cannot prepare the GUI thread: " + webview2::hresult_text(com));
  }
  // Sharp text on every monitor; sizes below are scaled by the window's DPI.
  webview2::make_process_dpi_aware();
  gui_thread.claim();
}

webview2::CreateEnvironmentFn loader() {
  std::lock_guard lock(loader_mutex);
  if (create_environment == nullptr) {
    const auto path = loader_path.empty() ? webview2::default_loader_path() : loader_path;
    try {
      create_environment = webview2::load_loader(path);
    } catch (const webview2::StartupError&) {
      logger()->error("cannot load the WebView2 loader {}",
                      log::printable(webview2::narrow(path.wstring())));
      throw;
    }
  }
  return create_environment;
}

int scaled(int size, UINT dpi) { return MulDiv(size, static_cast<int>(dpi), 96); }

// The outer size of a window whose client area is `width` x `height` at 96 DPI, at `dpi`.
SIZE window_size(int width, int height, UINT dpi) {
  RECT r{0, 0, scaled(width, dpi), scaled(height, dpi)};
  webview2::adjust_window_rect_for_dpi(&r, WINDOW_STYLE, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

// The monitors' work areas (what the taskbar leaves free) in physical pixels, the primary
// monitor first.
std::vector<Rect> work_areas() {
  std::vector<Rect> out;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (GetMonitorInfoW(monitor, &info)) {
          auto& list = *reinterpret_cast<std::vector<Rect>*>(data);
          const RECT& r = info.rcWork;
          const Rect area{r.left, r.top, r.right - r.left, r.bottom - r.top};
          if ((info.dwFlags & MONITORINFOF_PRIMARY) != 0) {
            list.insert(list.begin(), area);
          } else {
            list.push_back(area);
          }
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// A script added to every document, kept to the top frame.
std::wstring top_frame_only(std::string_view script) {
  return webview2::widen("if(window===window.top){\n" + std::string(script) + "\n}");
}

// ---- one window ---------------------------------------------------------------------------------

class Shell : public std::enable_shared_from_this<Shell>, private EvalEngine {
 public:
  explicit Shell(WindowProperties props)
      : _props(std::move(props)), _geometry(_props.geometry_file), _queue(*this, gui_thread.id()) {}

  void realise(const GuiOptions& options, webview2::CreateEnvironmentFn create);
  void enqueue(std::string script, ScriptFailed on_failed) {
    _queue.push(std::move(script), std::move(on_failed));
  }
  void request_present() {
    post_to_gui([](Shell& shell) { shell.present_now(); });
  }
  void request_close() {
    post_to_gui([](Shell& shell) { shell.destroy_now(); });
  }
  void present_now() {
    if (_hwnd == nullptr) return;
    if (IsIconic(_hwnd)) ShowWindow(_hwnd, SW_RESTORE);
    // Granted when the program that asked (a second start) allowed it the foreground.
    SetForegroundWindow(_hwnd);
  }
  void destroy_now() {
    if (_hwnd != nullptr) DestroyWindow(_hwnd);  // on_destroy does the rest
  }
  void add_loaded_handler(std::function<void()> handler) {
    _loaded_handlers.push_back(std::move(handler));
  }

 private:
  // Runs `task` on the GUI thread from the message loop. Any thread; tasks handed over before
  // the window exists run once it does, and those left when it goes never run.
  void post_to_gui(std::function<void(Shell&)> task);
  void run_tasks();

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
  void on_destroy();
  void fit_to_window();
  void note_geometry();
  void arm_geometry_timer(GeometryKeeper::Clock::duration delay);

  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void set_up_page();
  void add_document_scripts();
  void on_navigation_completed();
  void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void fail_startup(const webview2::StartupError& error);

  // EvalEngine
  void schedule_drain() override {
    post_to_gui([](Shell& shell) { shell._queue.drain(); });
  }
  void evaluate(EvalRequest request) override;
  void finish(std::uint64_t id, EvalOutcome outcome);
  void finish_later(std::uint64_t id, std::string error);
  static EvalOutcome outcome_of(bool calls, HRESULT result, LPCWSTR answer);

  const WindowProperties _props;
  std::string _user_agent;
  // Set while the window exists (GUI thread): the window's own reference.
  std::shared_ptr<Shell> _self;
  HWND _hwnd = nullptr;
  Com<ICoreWebView2Environment> _environment;
  Com<ICoreWebView2Controller> _controller;
  Com<ICoreWebView2> _webview;
  std::vector<std::function<void()>> _loaded_handlers;
  // The window's place: the file, and what was last seen of it (nothing before the window
  // exists).
  GeometryKeeper _geometry;
  std::optional<Geometry> _seen;
  // Evaluations handed to ExecuteScript and not finished: those still open when the window
  // goes are finished then, whether or not WebView2 still answers them.
  std::set<std::uint64_t> _evaluating;

  std::mutex _tasks_mutex;
  std::vector<std::function<void(Shell&)>> _tasks;
  HWND _task_window = nullptr;  // _hwnd, for other threads: under _tasks_mutex
  bool _tasks_announced = false;

  EvalQueue _queue;
};

// Windows created but not yet shown by a GUI loop (GUI thread).
PendingShells<Shell> unrealised;

void Shell::post_to_gui(std::function<void(Shell&)> task) {
  std::lock_guard lock(_tasks_mutex);
  _tasks.push_back(std::move(task));
  if (_task_window != nullptr && !_tasks_announced) {
    _tasks_announced = PostMessageW(_task_window, WM_KELVARO_TASKS, 0, 0) != FALSE;
  }
}

void Shell::run_tasks() {
  std::vector<std::function<void(Shell&)>> tasks;
  {
    std::lock_guard lock(_tasks_mutex);
    tasks.swap(_tasks);
    _tasks_announced = false;
  }
  // A reference of its own: a task may close the window, which drops the window's one.
  const auto keep = shared_from_this();
  for (auto& task : tasks) task(*this);
}

void Shell::realise(const GuiOptions& options, webview2::CreateEnvironmentFn create) {
  _user_agent = options.user_agent;

  // The profile holds the web app's login cookies. Private mode has no folder of its own to
  // forget: WebView2 keeps a profile wherever it runs.
  std::wstring user_data;
  if (!options.profile_dir.empty()) {
    os::make_private_dir(options.profile_dir.parent_path());
    os::make_private_dir(options.profile_dir);
    user_data = options.profile_dir.wstring();
  }

  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = WINDOW_CLASS;
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) throw std::runtime_error("cannot register the window class");

  // Created on the monitor where it was left, so that it takes that monitor's DPI from the
  // start rather than being moved (and rescaled) there afterwards.
  POINT at{CW_USEDEFAULT, CW_USEDEFAULT};
  SIZE size = window_size(_props.width, _props.height, webview2::dpi_for_system());
  int show = SW_SHOWNORMAL;
  if (const auto saved = _geometry.restore()) {
    const SIZE min = window_size(_props.min_width, _props.min_height, webview2::dpi_for_system());
    const std::vector<Rect> areas = work_areas();
    const Rect placed = fit_to_work_areas(saved->normal, areas, min.cx, min.cy);
    at = {placed.x, placed.y};
    size = {placed.width, placed.height};
    if (saved->maximized) show = SW_SHOWMAXIMIZED;
  }
  HWND hwnd =
      CreateWindowExW(0, WINDOW_CLASS, webview2::widen(_props.title).c_str(), WINDOW_STYLE, at.x,
                      at.y, size.cx, size.cy, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (hwnd == nullptr) {
    throw std::runtime_error("cannot open a window: error " + std::to_string(GetLastError()));
  }
  // WM_NCCREATE has set _hwnd and _self.

  auto environment_options = webview2::EnvironmentOptions::make();
  environment_options->put_TargetCompatibleBrowserVersion(MIN_RUNTIME_VERSION);
  auto handler = webview2::EnvironmentCompleted::make(
      [self = shared_from_this()](HRESULT result, ICoreWebView2Environment* environment) {
        return self->on_environment(result, environment);
      });
  const HRESULT result = create(nullptr, user_data.empty() ? nullptr : user_data.c_str(),
                                environment_options.get(), handler.get());
  if (FAILED(result)) {
    logger()->error("cannot create the WebView2 environment: {}", webview2::hresult_text(result));
    DestroyWindow(hwnd);
    throw webview2::startup_error(result);
  }
  ShowWindow(hwnd, show);
  UpdateWindow(hwnd);
}

LRESULT CALLBACK Shell::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Shell*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->_hwnd = hwnd;
    self->_self = self->shared_from_this();
    ++open_windows;
    std::lock_guard lock(self->_tasks_mutex);
    self->_task_window = hwnd;
    if (!self->_tasks.empty()) {
      self->_tasks_announced = PostMessageW(hwnd, WM_KELVARO_TASKS, 0, 0) != FALSE;
    }
  }
  auto* self = reinterpret_cast<Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->on_message(message, wparam, lparam);
}

LRESULT Shell::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_KELVARO_TASKS:
      run_tasks();
      return 0;
    case WM_SIZE:
      fit_to_window();
      note_geometry();
      return 0;
    case WM_MOVE:
      note_geometry();
      return 0;
    case WM_TIMER:
      if (wparam != GEOMETRY_TIMER) break;
      KillTimer(_hwnd, GEOMETRY_TIMER);
      if (const auto again = _geometry.on_timer(GeometryKeeper::Clock::now())) {
        arm_geometry_timer(*again);
      }
      return 0;
    case WM_GETMINMAXINFO: {
      UINT dpi = webview2::dpi_for_window(_hwnd);
      if (dpi == 0) dpi = 96;
      const SIZE min = window_size(_props.min_width, _props.min_height, dpi);
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* r = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(_hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      on_destroy();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(_hwnd, message, wparam, lparam);
}

void Shell::on_destroy() {
  // The window's own reference goes last, when this returns.
  const auto keep = std::move(_self);
  _queue.close();
  KillTimer(_hwnd, GEOMETRY_TIMER);
  if (_seen) _geometry.closing(*_seen, GeometryKeeper::Clock::now());
  for (const auto id : std::set(std::move(_evaluating))) {
    EvalOutcome outcome;
    outcome.error = "the window is closed";
    _queue.finish(id, std::move(outcome));
  }
  _evaluating.clear();
  if (_controller) _controller->Close();
  _webview.reset();
  _controller.reset();
  _environment.reset();
  {
    std::lock_guard lock(_tasks_mutex);
    _task_window = nullptr;
  }
  SetWindowLongPtrW(_hwnd, GWLP_USERDATA, 0);
  _hwnd = nullptr;
  // Quit only a loop that runs: a quit message left in the queue would end the next modal
  // loop of this thread at once (the message box that reports a start-up failure).
  if (--open_windows == 0 && loop_running) PostQuitMessage(0);
}

void Shell::fit_to_window() {
  if (!_controller) return;
  RECT bounds{};
  GetClientRect(_hwnd, &bounds);
  _controller->put_Bounds(bounds);
}

void Shell::note_geometry() {
  if (_hwnd == nullptr || !_geometry.enabled()) return;
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  if (!GetWindowPlacement(_hwnd, &placement)) return;
  const bool minimised = IsIconic(_hwnd) != FALSE;
  const bool maximised = IsZoomed(_hwnd) != FALSE;
  Geometry seen = _seen.value_or(Geometry{});
  if (!minimised && !maximised) {
    RECT r{};
    if (!GetWindowRect(_hwnd, &r)) return;
    seen.normal = {r.left, r.top, r.right - r.left, r.bottom - r.top};
  } else if (!_seen) {
    return;  // no normal size seen yet
  }
  seen.maximized = minimised ? (placement.flags & WPF_RESTORETOMAXIMIZED) != 0 : maximised;
  _seen = seen;
  if (const auto delay = _geometry.changed(seen, GeometryKeeper::Clock::now())) {
    arm_geometry_timer(*delay);
  }
}

void Shell::arm_geometry_timer(GeometryKeeper::Clock::duration delay) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  SetTimer(_hwnd, GEOMETRY_TIMER, static_cast<UINT>(ms), nullptr);
}

void Shell::fail_startup(const webview2::StartupError& error) {
  if (!startup_failure) startup_failure = std::make_exception_ptr(error);
  destroy_now();
}

HRESULT Shell::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (_hwnd == nullptr) return S_OK;  // closed meanwhile
  if (FAILED(result) || environment == nullptr) {
    const HRESULT why = FAILED(result) ? result : E_UNEXPECTED;
    logger()->error("cannot create the WebView2 environment: {}", webview2::hresult_text(why));
    fail_startup(webview2::startup_error(why));
    return S_OK;
  }
  _environment = Com<ICoreWebView2Environment>::share(environment);
  auto handler = webview2::ControllerCompleted::make(
      [self = shared_from_this()](HRESULT r, ICoreWebView2Controller* controller) {
        return self->on_controller(r, controller);
      });
  const HRESULT started = _environment->CreateCoreWebView2Controller(_hwnd, handler.get());
  if (FAILED(started)) return on_controller(started, nullptr);
  return S_OK;
}

HRESULT Shell::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (_hwnd == nullptr) {  // closed meanwhile
    if (SUCCEEDED(result) && controller != nullptr) controller->Close();
    return S_OK;
  }
  if (FAILED(result) || controller == nullptr) {
    const HRESULT why = FAILED(result) ? result : E_UNEXPECTED;
    logger()->error("cannot create the WebView2 controller: {}", webview2::hresult_text(why));
    fail_startup(webview2::startup_error(why));
    return S_OK;
  }
  _controller = Com<ICoreWebView2Controller>::share(controller);
  const HRESULT got = _controller->get_CoreWebView2(_webview.put());
  if (FAILED(got) || !_webview) {
    const HRESULT why = FAILED(got) ? got : E_UNEXPECTED;
    logger()->error("cannot reach the WebView2 page: {}", webview2::hresult_text(why));
    fail_startup(webview2::startup_error(why));
    return S_OK;
  }
  fit_to_window();
  set_up_page();
  return S_OK;
}

void Shell::set_up_page() {
  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(_webview->get_Settings(settings.put())) && settings) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    Com<ICoreWebView2Settings2> settings2;
    if (!_user_agent.empty()) {
      const HRESULT has = settings->QueryInterface(IID_ICoreWebView2Settings2,
                                                   reinterpret_cast<void**>(settings2.put()));
      const HRESULT put = SUCCEEDED(has) && settings2
                              ? settings2->put_UserAgent(webview2::widen(_user_agent).c_str())
                              : has;
      // The browser arguments carry the user agent too; pages still get it.
      if (FAILED(put)) {
        logger()->warn("cannot set the user agent: {}", webview2::hresult_text(put));
      }
    }
  }

  EventRegistrationToken token{};
  auto navigated = webview2::NavigationCompleted::make(
      [self = shared_from_this()](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        self->on_navigation_completed();
        return S_OK;
      });
  _webview->add_NavigationCompleted(navigated.get(), &token);
  if (!_props.api.name.empty()) {
    auto received = webview2::WebMessageReceived::make(
        [self = shared_from_this()](ICoreWebView2*,
                                    ICoreWebView2WebMessageReceivedEventArgs* args) {
          self->on_web_message(args);
          return S_OK;
        });
    _webview->add_WebMessageReceived(received.get(), &token);
  }
  // Added before the first navigation starts: they run in its document already.
  add_document_scripts();

  const HRESULT navigate = _webview->Navigate(webview2::widen(_props.url).c_str());
  if (FAILED(navigate)) {
    logger()->error("cannot open {}: {}", log::printable(_props.url),
                    webview2::hresult_text(navigate));
  }
  // Scripts handed over before the page existed.
  _queue.start();
}

void Shell::add_document_scripts() {
  std::vector<std::wstring> sources;
  sources.push_back(top_frame_only(scripts::PAGE_CALLS_SCRIPT));
  sources.push_back(top_frame_only(replace_all(std::string(scripts::WEBVIEW2_PAGE_CALLS_SCRIPT),
                                               "@ORIGIN@", json_text::quote(_props.app_origin))));
  if (!_props.api.name.empty()) {
    sources.push_back(top_frame_only(scripts::WEBVIEW2_API_SCRIPT));
    sources.push_back(top_frame_only(api_script(_props.api)));
  }
  for (const auto& source : sources) {
    auto added = webview2::ScriptAdded::make([](HRESULT result, LPCWSTR) {
      if (FAILED(result)) {
        logger()->error("cannot add a script to every page: {}", webview2::hresult_text(result));
      }
      return S_OK;
    });
    const HRESULT result =
        _webview->AddScriptToExecuteOnDocumentCreated(source.c_str(), added.get());
    if (FAILED(result)) added->Invoke(result, nullptr);
  }
}

void Shell::on_navigation_completed() {
  // A handler may subscribe another one; call the ones known now.
  const auto handlers = _loaded_handlers;
  for (const auto& handler : handlers) handler();
}

void Shell::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw)) || raw == nullptr) return;
  const std::string text = webview2::narrow(raw);
  CoTaskMemFree(raw);
  // Any page of the top frame can post anything here: only a request of the form that
  // API_SCRIPT sends is answered.
  std::optional<json::value> request;
  try {
    request = json_text::parse(text);
  } catch (const json_text::JsonLimitExceeded&) {
  }
  const json::object* fields = request && request->is_object() ? &request->get_object() : nullptr;
  const json::value* id = fields != nullptr ? fields->if_contains("id") : nullptr;
  const json::value* op = fields != nullptr ? fields->if_contains("op") : nullptr;
  if (id == nullptr || !id->is_number() || op == nullptr || !op->is_string()) {
    logger()->debug("ignored a web message: {}", log::printable(text.substr(0, 200)));
    return;
  }
  const auto answer = call_operation(_props.api, op->get_string());
  json::object reply{{"id", *id}};
  reply[answer.ok ? "answer" : "error"] = answer.text;
  _webview->PostWebMessageAsJson(webview2::widen(json_text::write(reply)).c_str());
}

void Shell::evaluate(EvalRequest request) {
  _evaluating.insert(request.id);
  if (!_webview) {
    finish_later(request.id, "there is no page");
    return;
  }
  std::string source;
  if (request.calls) {
    // The name arrays are JSON, which is JavaScript too: the page's JSON is never asked. A
    // document without the function (which no page can define first) refuses the calls.
    source = "(function(c){return typeof c==='function'?c(" + request.page_calls.functions + "," +
             request.page_calls.texts + "):String(self.origin);})(" + PAGE_CALLS_FUNCTION + ")";
  } else {
    source = std::move(request.source);
  }
  auto handler =
      webview2::ScriptExecuted::make([self = shared_from_this(), id = request.id,
                                      calls = request.calls](HRESULT result, LPCWSTR answer) {
        self->finish(id, outcome_of(calls, result, answer));
        return S_OK;
      });
  const HRESULT result = _webview->ExecuteScript(webview2::widen(source).c_str(), handler.get());
  if (FAILED(result)) {
    finish_later(request.id, "the page cannot run scripts: " + webview2::hresult_text(result));
  }
}

void Shell::finish(std::uint64_t id, EvalOutcome outcome) {
  if (_evaluating.erase(id) > 0) _queue.finish(id, std::move(outcome));
}

void Shell::finish_later(std::uint64_t id, std::string error) {
  post_to_gui([id, error = std::move(error)](Shell& shell) {
    EvalOutcome outcome;
    outcome.error = error;
    shell.finish(id, std::move(outcome));
  });
}

EvalOutcome Shell::outcome_of(bool calls, HRESULT result, LPCWSTR answer) {
  EvalOutcome outcome;
  if (FAILED(result)) {
    outcome.error = "the page could not run the script: " + webview2::hresult_text(result);
    return outcome;
  }
  std::optional<json::value> value;
  try {
    value = json_text::parse(webview2::narrow(answer != nullptr ? answer : L"null"));
  } catch (const json_text::JsonLimitExceeded&) {
  }
  if (calls) {
    if (value && value->is_string()) {
      outcome.refused_by = std::string(value->get_string());
    } else if (!value || !value->is_bool()) {
      outcome.error = "the page did not take the calls";
    }
  } else if (value && value->is_string()) {
    outcome.answer = std::string(value->get_string());
  } else if (!value || value->is_null()) {
    // Every combined script completes with a number or a string once it has run.
    outcome.error = "SyntaxError: the script cannot be parsed";
    outcome.unparsable = true;
  }
  return outcome;
}

}  // namespace

std::unique_ptr<Window> create_window(const WindowProperties& props) {
  ensure_gui();
  loader();  // a missing loader stops start-up before anything shows
  return unrealised.make_window(std::make_shared<Shell>(props), on_gui_thread);
}

void run_gui_loop(const GuiOptions& options) {
  // WebView2 is this platform's own web view.
  ensure_gui();
  const auto create = loader();
  startup_failure = nullptr;
  for (const auto& shell : unrealised.take()) shell->realise(options, create);
  if (open_windows > 0) {
    loop_running = true;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    loop_running = false;
  }
  if (auto failure = std::exchange(startup_failure, nullptr)) std::rethrow_exception(failure);
}

void trust_certificate_for_testing(const std::string&, const std::string&) {
  throw std::logic_error("trusting a test certificate is not available with WebView2");
}

void set_webview2_loader_for_testing(const std::filesystem::path& dll) {
  std::lock_guard lock(loader_mutex);
  loader_path = dll;
  create_environment = nullptr;
}

}  // namespace kelvaro::window
