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
//   before the page can change it. Page calls travel as web messages, one per batch
//   (PostWebMessageAsJson, Microsoft's way for frequent data from the host to the page:
//   https://learn.microsoft.com/microsoft-edge/webview2/concepts/performance#communicate-between-the-host-and-web-content),
//   so the page compiles nothing per batch; WEBVIEW2_PAGE_CALLS_SCRIPT receives them, checks
//   its own document's origin and answers each batch, which keeps the queue's back-pressure.
//   They are posted only while the top document is of the app origin, and WebView2 drops a
//   message when a navigation comes first. Calls of the script-callable object travel as web
//   messages too (WEBVIEW2_API_SCRIPT). Every script added runs in the top frame only; frames
//   inside the page get none of them.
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
#include "kelvaro/window/permissions.hpp"
#include "kelvaro/window/script_object.hpp"
#include "kelvaro/window/shell_window.hpp"
#include "kelvaro/window/webview2/dpi.hpp"
#include "kelvaro/window/webview2/resources.h"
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
// The window timers: the geometry's pending write, the next attempt at starting WebView2, and
// the evaluation queue's expiry.
constexpr UINT_PTR GEOMETRY_TIMER = 1;
constexpr UINT_PTR RESTART_TIMER = 2;
constexpr UINT_PTR EXPIRY_TIMER = 3;

// A browser process that a previous run (or the one that just crashed) left still holding the
// profile makes creating the environment or the controller fail with one of these until it
// has gone; a few seconds of retries cover its exit.
constexpr HRESULT PROFILE_IN_USE_ERRORS[] = {
    static_cast<HRESULT>(0x8007139F),  // HRESULT_FROM_WIN32(ERROR_INVALID_STATE)
    static_cast<HRESULT>(0x800700AA),  // HRESULT_FROM_WIN32(ERROR_BUSY)
};
// The pauses before the attempts after the first (3 s in all).
constexpr std::chrono::milliseconds START_RETRY_PAUSES[] = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800),
    std::chrono::milliseconds(1600)};
// A browser process that ended is started again after a pause; more than this many ends
// within the window below means it cannot run here, and the program gives up.
constexpr std::chrono::milliseconds BROWSER_RESTART_PAUSE{500};
constexpr int BROWSER_RESTARTS_ALLOWED = 3;
constexpr std::chrono::minutes BROWSER_RESTART_WINDOW{2};
// How long the program waits at its end for the browser process to let go of the profile.
constexpr std::chrono::seconds BROWSER_EXIT_WAIT{3};
constexpr const wchar_t* WINDOW_CLASS = L"KelvaroWebView2Window";
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPEDWINDOW;

std::shared_ptr<spdlog::logger> logger() { return log::get("kelvaro.window"); }

// ---- process-wide state (GUI thread) ------------------------------------------------------------

GuiThread gui_thread;
int open_windows = 0;
bool loop_running = false;
// The first failure of an asynchronous start-up step; run_gui_loop throws it.
std::exception_ptr startup_failure;

// The browser processes that closing windows wait for, and those that have exited.
int browsers_closing = 0;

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

bool profile_in_use(HRESULT result) {
  return std::find(std::begin(PROFILE_IN_USE_ERRORS), std::end(PROFILE_IN_USE_ERRORS), result) !=
         std::end(PROFILE_IN_USE_ERRORS);
}

// Runs `work` (a WebView2 callback or a window message) so that no C++ exception leaves it:
// one that comes is logged and fails only this callback.
template <class Work>
HRESULT guarded(const char* what, Work&& work) {
  try {
    work();
    return S_OK;
  } catch (const std::exception& e) {
    logger()->error("{} failed: {}", what, log::printable(e.what()));
  } catch (...) {
    logger()->error("{} failed", what);
  }
  return E_UNEXPECTED;
}

std::string uri_text(LPWSTR raw) {
  std::string text = raw != nullptr ? webview2::narrow(raw) : "";
  if (raw != nullptr) CoTaskMemFree(raw);
  return text;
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

// The work area of the monitor that `hwnd` is on (the primary one without a window), physical
// pixels; empty when the system does not say.
Rect work_area_of(HWND hwnd) {
  HMONITOR monitor = hwnd != nullptr ? MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST)
                                     : MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return {};
  const RECT& r = info.rcWork;
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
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

  // Start-up, and start-up again after the browser process ended: the environment, the
  // controller, the page's scripts and grants, then the first navigation.
  void start_engine();
  void engine_failed(const char* what, HRESULT result);
  void on_environment(HRESULT result, ICoreWebView2Environment* environment);
  void on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void set_up_page();
  void add_document_scripts();
  void grant_network_access();
  void setup_done(const char* what, HRESULT result, bool required);
  void navigate();
  void drop_engine();
  void restart_browser();
  void on_navigation_completed();
  void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args);
  void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void fail_startup(const webview2::StartupError& error);
  void focus_page();

  // EvalEngine
  void schedule_drain() override {
    post_to_gui([](Shell& shell) { shell._queue.drain(); });
  }
  void evaluate(EvalRequest request) override;
  // Page calls go as web messages, other scripts through ExecuteScript: two ways into the page
  // that keep no order between them.
  bool kinds_may_overtake() const override { return true; }
  void post_calls(EvalRequest& request);
  void set_expiry_timer(std::optional<std::chrono::milliseconds> delay) override;
  void finish(std::uint64_t id, EvalOutcome outcome);
  void finish_later(std::uint64_t id, std::string error);
  void finish_later(std::uint64_t id, EvalOutcome outcome);
  bool on_calls_done(const json::object& fields);
  static EvalOutcome outcome_of(HRESULT result, LPCWSTR answer);

  const WindowProperties _props;
  std::string _user_agent;
  std::wstring _user_data;  // the profile folder; empty: WebView2's default
  webview2::CreateEnvironmentFn _create = nullptr;
  // Attempts at starting the engine since the last success, and when the browser process
  // ended lately.
  std::size_t _start_attempts = 0;
  std::vector<std::chrono::steady_clock::time_point> _browser_ends;
  // Start-up steps that the first navigation waits for (document scripts, grants).
  int _setups_pending = 0;
  bool _navigated = false;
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
  // Those of them that went as web messages: only the page's answer to one of these finishes it.
  std::set<std::uint64_t> _posted;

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
  _create = create;

  // The profile holds the web app's login cookies. Private mode has no folder of its own to
  // forget: WebView2 keeps a profile wherever it runs.
  if (!options.profile_dir.empty()) {
    os::make_private_dir(options.profile_dir.parent_path());
    os::make_private_dir(options.profile_dir);
    _user_data = options.profile_dir.wstring();
  }

  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    // The program's icon (its resources), in the title bar and the task bar.
    wc.hIcon = static_cast<HICON>(LoadImageW(wc.hInstance, MAKEINTRESOURCEW(KELVARO_ICON_ID),
                                             IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), LR_SHARED));
    wc.hIconSm = static_cast<HICON>(LoadImageW(wc.hInstance, MAKEINTRESOURCEW(KELVARO_ICON_ID),
                                               IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_SHARED));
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
  const SIZE min = window_size(_props.min_width, _props.min_height, webview2::dpi_for_system());
  const std::vector<Rect> areas = work_areas();
  if (const auto saved = _geometry.restore()) {
    const Rect placed = fit_to_work_areas(saved->normal, areas, min.cx, min.cy);
    at = {placed.x, placed.y};
    size = {placed.width, placed.height};
    if (saved->maximized) show = SW_SHOWMAXIMIZED;
  } else if (!areas.empty() && (size.cx > areas.front().width || size.cy > areas.front().height)) {
    // The first start on a monitor too small for the usual size (or a large scale): the
    // whole window on the primary monitor, as large as it holds.
    const Rect& area = areas.front();
    const Rect placed =
        fit_to_work_areas({area.x, area.y, size.cx, size.cy}, areas, min.cx, min.cy);
    at = {placed.x, placed.y};
    size = {placed.width, placed.height};
  }
  HWND hwnd =
      CreateWindowExW(0, WINDOW_CLASS, webview2::widen(_props.title).c_str(), WINDOW_STYLE, at.x,
                      at.y, size.cx, size.cy, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (hwnd == nullptr) {
    throw std::runtime_error("cannot open a window: error " + std::to_string(GetLastError()));
  }
  // WM_NCCREATE has set _hwnd and _self.

  start_engine();
  if (_hwnd == nullptr) return;  // failed at once: the failure waits in startup_failure
  ShowWindow(hwnd, show);
  UpdateWindow(hwnd);
}

void Shell::start_engine() {
  ++_start_attempts;
  auto environment_options = webview2::EnvironmentOptions::make();
  environment_options->put_TargetCompatibleBrowserVersion(MIN_RUNTIME_VERSION);
  auto handler = webview2::EnvironmentCompleted::make(
      [self = shared_from_this()](HRESULT result, ICoreWebView2Environment* environment) {
        return guarded("the WebView2 environment's arrival",
                       [&] { self->on_environment(result, environment); });
      });
  const HRESULT result = _create(nullptr, _user_data.empty() ? nullptr : _user_data.c_str(),
                                 environment_options.get(), handler.get());
  if (FAILED(result)) engine_failed("environment", result);
}

// A failed step of starting the engine: tried again while a previous browser process may
// still hold the profile, else the end of the window with a message for the user.
void Shell::engine_failed(const char* what, HRESULT result) {
  drop_engine();
  if (profile_in_use(result) && _start_attempts <= std::size(START_RETRY_PAUSES)) {
    const auto pause = START_RETRY_PAUSES[_start_attempts - 1];
    logger()->warn("cannot create the WebView2 {} yet ({}): trying again in {} ms", what,
                   webview2::hresult_text(result), pause.count());
    SetTimer(_hwnd, RESTART_TIMER, static_cast<UINT>(pause.count()), nullptr);
    return;
  }
  logger()->error("cannot create the WebView2 {}: {}", what, webview2::hresult_text(result));
  fail_startup(webview2::startup_error(result));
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
  // No C++ exception may unwind through the system's code that called us.
  LRESULT answer = 0;
  const HRESULT handled =
      guarded("a window message", [&] { answer = self->on_message(message, wparam, lparam); });
  if (FAILED(handled)) return DefWindowProcW(hwnd, message, wparam, lparam);
  return answer;
}

LRESULT Shell::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_KELVARO_TASKS:
      run_tasks();
      return 0;
    case WM_SIZE:
      // Minimised, the page is hidden rather than squeezed to nothing: WebView2 then lowers
      // its work, and the page keeps its layout for when it comes back.
      // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#put_isvisible
      if (_controller) _controller->put_IsVisible(wparam == SIZE_MINIMIZED ? FALSE : TRUE);
      if (wparam != SIZE_MINIMIZED) fit_to_window();
      note_geometry();
      return 0;
    case WM_MOVE:
      // Pop-ups of the page (select lists, date pickers, the IME's window) open where the page
      // now is.
      // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#notifyparentwindowpositionchanged
      if (_controller) _controller->NotifyParentWindowPositionChanged();
      note_geometry();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) != WA_INACTIVE && HIWORD(wparam) == 0) focus_page();
      break;
    case WM_TIMER:
      if (wparam == RESTART_TIMER) {
        KillTimer(_hwnd, RESTART_TIMER);
        start_engine();
        return 0;
      }
      if (wparam == EXPIRY_TIMER) {
        KillTimer(_hwnd, EXPIRY_TIMER);
        _queue.expire();
        return 0;
      }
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
      // No larger than the monitor's work area: a minimum that does not fit would keep the
      // window partly off the screen.
      const auto [width, height] = minimum_on(work_area_of(_hwnd), min.cx, min.cy);
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {width, height};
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

void Shell::focus_page() {
  // Keys go to the page, not to the empty host window around it.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller#movefocus
  if (_controller) _controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void Shell::on_destroy() {
  // The window's own reference goes last, when this returns.
  const auto keep = std::move(_self);
  _queue.close();
  KillTimer(_hwnd, GEOMETRY_TIMER);
  KillTimer(_hwnd, RESTART_TIMER);
  KillTimer(_hwnd, EXPIRY_TIMER);
  if (_seen) _geometry.closing(*_seen, GeometryKeeper::Clock::now());
  for (const auto id : std::set(std::move(_evaluating))) {
    EvalOutcome outcome;
    outcome.error = "the window is closed";
    _queue.finish(id, std::move(outcome));
  }
  _evaluating.clear();
  _posted.clear();
  // The browser process lets go of the profile only some time after its last controller
  // closed; the program waits for that (run_gui_loop) so that a start right after this one
  // finds the profile free.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2environment5#add_browserprocessexited
  Com<ICoreWebView2Environment5> environment5;
  if (_environment &&
      SUCCEEDED(_environment->QueryInterface(IID_ICoreWebView2Environment5,
                                             reinterpret_cast<void**>(environment5.put()))) &&
      environment5) {
    auto exited = webview2::BrowserProcessExited::make(
        [counted = std::make_shared<bool>(true)](ICoreWebView2Environment*,
                                                 ICoreWebView2BrowserProcessExitedEventArgs*) {
          if (std::exchange(*counted, false)) --browsers_closing;
          return S_OK;
        });
    EventRegistrationToken token{};
    if (SUCCEEDED(environment5->add_BrowserProcessExited(exited.get(), &token))) {
      ++browsers_closing;
    }
  }
  drop_engine();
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

void Shell::drop_engine() {
  if (_controller) _controller->Close();
  _webview.reset();
  _controller.reset();
  _environment.reset();
  _setups_pending = 0;
  _navigated = false;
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

void Shell::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (_hwnd == nullptr) return;  // closed meanwhile
  if (FAILED(result) || environment == nullptr) {
    engine_failed("environment", FAILED(result) ? result : E_UNEXPECTED);
    return;
  }
  _environment = Com<ICoreWebView2Environment>::share(environment);
  auto handler = webview2::ControllerCompleted::make(
      [self = shared_from_this()](HRESULT r, ICoreWebView2Controller* controller) {
        return guarded("the WebView2 controller's arrival",
                       [&] { self->on_controller(r, controller); });
      });
  const HRESULT started = _environment->CreateCoreWebView2Controller(_hwnd, handler.get());
  if (FAILED(started)) on_controller(started, nullptr);
}

void Shell::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (_hwnd == nullptr || !_environment) {  // closed, or given up, meanwhile
    if (SUCCEEDED(result) && controller != nullptr) controller->Close();
    return;
  }
  if (FAILED(result) || controller == nullptr) {
    engine_failed("controller", FAILED(result) ? result : E_UNEXPECTED);
    return;
  }
  _controller = Com<ICoreWebView2Controller>::share(controller);
  const HRESULT got = _controller->get_CoreWebView2(_webview.put());
  if (FAILED(got) || !_webview) {
    const HRESULT why = FAILED(got) ? got : E_UNEXPECTED;
    logger()->error("cannot reach the WebView2 page: {}", webview2::hresult_text(why));
    fail_startup(webview2::startup_error(why));
    return;
  }
  _start_attempts = 0;
  if (IsIconic(_hwnd)) _controller->put_IsVisible(FALSE);
  fit_to_window();
  if (GetActiveWindow() == _hwnd) focus_page();
  set_up_page();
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
        return guarded("the loaded event", [&] { self->on_navigation_completed(); });
      });
  _webview->add_NavigationCompleted(navigated.get(), &token);
  // The page's answers to page calls, and the script-callable object's requests.
  auto received = webview2::WebMessageReceived::make(
      [self = shared_from_this()](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        return guarded("a web message", [&] { self->on_web_message(args); });
      });
  _webview->add_WebMessageReceived(received.get(), &token);
  auto asked = webview2::PermissionRequested::make(
      [self = shared_from_this()](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        return guarded("a permission request", [&] { self->on_permission_requested(args); });
      });
  _webview->add_PermissionRequested(asked.get(), &token);
  // Downloads: only the app origin's (ICoreWebView2_4, runtime 1.0.902).
  Com<ICoreWebView2_4> webview4;
  if (SUCCEEDED(_webview->QueryInterface(IID_ICoreWebView2_4,
                                         reinterpret_cast<void**>(webview4.put()))) &&
      webview4) {
    auto downloading = webview2::DownloadStarting::make(
        [self = shared_from_this()](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
          return guarded("a download", [&] { self->on_download_starting(args); });
        });
    webview4->add_DownloadStarting(downloading.get(), &token);
  } else {
    logger()->warn("this WebView2 runtime cannot hold back downloads of other pages");
  }
  auto failed = webview2::ProcessFailed::make(
      [self = shared_from_this()](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        return guarded("a WebView2 process failure", [&] { self->on_process_failed(args); });
      });
  _webview->add_ProcessFailed(failed.get(), &token);

  // The first navigation waits until every document script is in place (or its first
  // document could run without them) and the grants are stored (or its first requests could
  // be refused).
  _setups_pending = 1;
  add_document_scripts();
  grant_network_access();
  setup_done("start-up", S_OK, true);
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
    if (!_webview) return;  // a failure before ended the window
    ++_setups_pending;
    auto added = webview2::ScriptAdded::make(
        [self = shared_from_this(), webview = _webview.get()](HRESULT result, LPCWSTR) {
          return guarded("adding a page script", [&] {
            if (self->_webview.get() == webview) {
              self->setup_done("add a script to every page", result, true);
            }
          });
        });
    const HRESULT result =
        _webview->AddScriptToExecuteOnDocumentCreated(source.c_str(), added.get());
    if (FAILED(result)) setup_done("add a script to every page", result, true);
  }
}

void Shell::grant_network_access() {
  if (_props.app_origin.empty() || !_webview) return;
  // A grant stored in the profile for the app origin: the page's service and shared workers
  // raise no PermissionRequested, and requests made before the event could be answered need
  // it too. Microsoft asks to wait for its completion before the page's first requests.
  // https://learn.microsoft.com/microsoft-edge/webview2/release-notes/sdk/1-0-4392-prerelease
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2profile4#setpermissionstate
  Com<ICoreWebView2_13> webview13;
  Com<ICoreWebView2Profile> profile;
  Com<ICoreWebView2Profile4> profile4;
  if (FAILED(_webview->QueryInterface(IID_ICoreWebView2_13,
                                      reinterpret_cast<void**>(webview13.put()))) ||
      !webview13 || FAILED(webview13->get_Profile(profile.put())) || !profile ||
      FAILED(profile->QueryInterface(IID_ICoreWebView2Profile4,
                                     reinterpret_cast<void**>(profile4.put()))) ||
      !profile4) {
    logger()->info("this WebView2 runtime stores no permissions; the page asks when it needs to");
    return;
  }
  const std::wstring origin = webview2::widen(_props.app_origin);
  for (const auto kind :
       {webview2::PERMISSION_KIND_LOOPBACK_NETWORK, webview2::PERMISSION_KIND_LOCAL_NETWORK}) {
    if (!_webview) return;
    ++_setups_pending;
    auto set = webview2::PermissionStateSet::make(
        [self = shared_from_this(), webview = _webview.get()](HRESULT result) {
          return guarded("storing a permission", [&] {
            if (self->_webview.get() == webview) {
              self->setup_done("store the local network permission", result, false);
            }
          });
        });
    const HRESULT result = profile4->SetPermissionState(
        kind, origin.c_str(), COREWEBVIEW2_PERMISSION_STATE_ALLOW, set.get());
    if (FAILED(result)) setup_done("store the local network permission", result, false);
  }
}

// One start-up step ended; the last one starts the navigation. A step that is `required`
// (the page cannot work without it) and failed ends the window with a message.
void Shell::setup_done(const char* what, HRESULT result, bool required) {
  if (FAILED(result)) {
    if (required) {
      logger()->error("cannot {}: {}", what, webview2::hresult_text(result));
      fail_startup(webview2::startup_error(result));
      return;
    }
    // A runtime older than Local Network Access does not know its permission kinds.
    logger()->info("cannot {} ({}): the runtime asks when the page needs it", what,
                   webview2::hresult_text(result));
  }
  if (_setups_pending > 0 && --_setups_pending == 0 && !_navigated && _webview) navigate();
}

void Shell::navigate() {
  _navigated = true;
  const HRESULT navigate = _webview->Navigate(webview2::widen(_props.url).c_str());
  if (FAILED(navigate)) {
    logger()->error("cannot open {}: {}", log::printable(_props.url),
                    webview2::hresult_text(navigate));
    fail_startup(webview2::StartupError("시작 페이지를 열 수 없습니다 (오류 " +
                                        webview2::hresult_text(navigate) +
                                        "). 설정의 주소를 확인해 주세요: " + _props.url));
    return;
  }
  // Scripts handed over before the page existed.
  _queue.start();
}

void Shell::on_navigation_completed() {
  // A handler may subscribe another one; call the ones known now.
  const auto handlers = _loaded_handlers;
  for (const auto& handler : handlers) handler();
}

void Shell::on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args) {
  LPWSTR raw = nullptr;
  const std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? uri_text(raw) : uri_text(nullptr);
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  args->get_PermissionKind(&kind);
  const PermissionAnswer answer =
      answer_permission(webview2::is_network_permission(kind), uri, _props.app_origin);
  if (answer == PermissionAnswer::engine_default) {
    logger()->debug("permission {} asked by the app's page: the engine decides",
                    static_cast<int>(kind));
    return;
  }
  const bool allow = answer == PermissionAnswer::allow;
  args->put_State(allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
  // Handled: the answer is final, no frame's handler or prompt is asked after us.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2permissionrequestedeventargs2
  Com<ICoreWebView2PermissionRequestedEventArgs2> args2;
  if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2PermissionRequestedEventArgs2,
                                     reinterpret_cast<void**>(args2.put()))) &&
      args2) {
    args2->put_Handled(TRUE);
  }
  // The app origin's grant is kept in the profile; a refusal is for this request only, so
  // that a page that later becomes the app origin (a changed start address) is never held to
  // an old refusal.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2permissionrequestedeventargs3
  Com<ICoreWebView2PermissionRequestedEventArgs3> args3;
  if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2PermissionRequestedEventArgs3,
                                     reinterpret_cast<void**>(args3.put()))) &&
      args3) {
    args3->put_SavesInProfile(allow ? TRUE : FALSE);
  }
  logger()->info("permission {} {} for {}", static_cast<int>(kind), allow ? "granted" : "refused",
                 log::printable(origin_of_url(uri)));
}

void Shell::on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
  Com<ICoreWebView2DownloadOperation> operation;
  LPWSTR raw = nullptr;
  const std::string uri = SUCCEEDED(args->get_DownloadOperation(operation.put())) && operation &&
                                  SUCCEEDED(operation->get_Uri(&raw))
                              ? uri_text(raw)
                              : uri_text(nullptr);
  // The app origin's download is left to WebView2, which shows its own download UI. Any other
  // page's is cancelled: no file is written and no dialog shown.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2downloadstartingeventargs
  if (download_allowed(uri, _props.app_origin)) return;
  args->put_Cancel(TRUE);
  const std::string origin = origin_of_url(uri);
  logger()->info("a download from {} was cancelled: only the app's own are saved",
                 log::printable(origin.empty() ? uri.substr(0, 16) : origin));
}

void Shell::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  args->get_ProcessFailedKind(&kind);
  // What each kind asks of the app:
  // https://learn.microsoft.com/microsoft-edge/webview2/concepts/process-related-events
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      restart_browser();
      return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      logger()->error("the page's process ended: loading the page again");
      _queue.fail_in_flight("the page's process ended");
      _evaluating.clear();
      _posted.clear();
      if (_webview) _webview->Reload();
      return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // The page may still come back (a long script of its own); what it holds of ours
      // expires on its own (EVAL_TIMEOUT), so nothing waits on it.
      logger()->warn("the page is not responding");
      return;
    default:
      // Frames, the GPU and helper processes: WebView2 starts them again itself.
      logger()->warn("a WebView2 helper process ended (kind {})", static_cast<int>(kind));
      return;
  }
}

// The browser process ended: every WebView2 object of this window is dead. The controller is
// closed and the engine started afresh in the same window; the page loads again. Scripts
// handed over meanwhile wait for the new page.
void Shell::restart_browser() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(_browser_ends, [&](auto at) { return now - at > BROWSER_RESTART_WINDOW; });
  _browser_ends.push_back(now);
  _queue.pause();
  _queue.fail_in_flight("the browser process ended");
  _evaluating.clear();
  _posted.clear();
  drop_engine();
  if (std::ssize(_browser_ends) > BROWSER_RESTARTS_ALLOWED) {
    logger()->error("the WebView2 browser process ended {} times within {} minutes: giving up",
                    _browser_ends.size(), BROWSER_RESTART_WINDOW.count());
    fail_startup(webview2::StartupError(webview2::BROWSER_FAILING_MESSAGE));
    return;
  }
  logger()->error("the WebView2 browser process ended: starting it again");
  _start_attempts = 0;
  SetTimer(_hwnd, RESTART_TIMER, static_cast<UINT>(BROWSER_RESTART_PAUSE.count()), nullptr);
}

void Shell::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw)) || raw == nullptr) return;
  const std::string text = webview2::narrow(raw);
  CoTaskMemFree(raw);
  // Any page of the top frame can post anything here: only the page's answers to page calls
  // and requests of the form that API_SCRIPT sends are taken.
  std::optional<json::value> request;
  try {
    request = json_text::parse(text);
  } catch (const json_text::JsonLimitExceeded&) {
  }
  const json::object* fields = request && request->is_object() ? &request->get_object() : nullptr;
  // A document of another origin answers too (it refused the calls).
  if (fields != nullptr && on_calls_done(*fields)) return;
  if (_props.api.name.empty()) return;
  // Only the app's own page may use the script-callable object: a top document of another
  // origin (the window navigated away) gets no answer.
  LPWSTR raw_source = nullptr;
  const std::string source =
      SUCCEEDED(args->get_Source(&raw_source)) ? uri_text(raw_source) : uri_text(nullptr);
  if (answer_permission(true, source, _props.app_origin) != PermissionAnswer::allow) {
    logger()->debug("ignored a web message from {}", log::printable(origin_of_url(source)));
    return;
  }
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
  if (request.calls) {
    post_calls(request);
    return;
  }
  const std::string source = std::move(request.source);
  auto handler = webview2::ScriptExecuted::make(
      [self = shared_from_this(), id = request.id](HRESULT result, LPCWSTR answer) {
        return guarded("a script's answer", [&] { self->finish(id, outcome_of(result, answer)); });
      });
  const HRESULT result = _webview->ExecuteScript(webview2::widen(source).c_str(), handler.get());
  if (FAILED(result)) {
    finish_later(request.id, "the page cannot run scripts: " + webview2::hresult_text(result));
  }
}

void Shell::post_calls(EvalRequest& request) {
  // Only to a top document of the app origin: the message would reach any page's own
  // listeners. WebView2 drops it when a navigation starts before it arrives.
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#postwebmessageasjson
  LPWSTR raw = nullptr;
  const std::string source =
      SUCCEEDED(_webview->get_Source(&raw)) ? uri_text(raw) : uri_text(nullptr);
  if (answer_permission(true, source, _props.app_origin) != PermissionAnswer::allow) {
    EvalOutcome outcome;
    const std::string origin = origin_of_url(source);
    outcome.refused_by = origin.empty() ? source : origin;
    finish_later(request.id, std::move(outcome));
    return;
  }
  // The name and text arrays are JSON already: the message is built around them.
  const PageCallBatch& calls = request.page_calls;
  std::string message;
  message.reserve(calls.functions.size() + calls.texts.size() + 48);
  message += "{\"kelvaroCalls\":";
  message += std::to_string(request.id);
  message += ",\"f\":";
  message += calls.functions;
  message += ",\"t\":";
  message += calls.texts;
  message += '}';
  const HRESULT result = _webview->PostWebMessageAsJson(webview2::widen(message).c_str());
  if (FAILED(result)) {
    finish_later(request.id, "the page cannot take messages: " + webview2::hresult_text(result));
    return;
  }
  _posted.insert(request.id);
}

// The page's answer to a batch of page calls; false when `fields` is no such answer.
bool Shell::on_calls_done(const json::object& fields) {
  const json::value* done = fields.if_contains("kelvaroDone");
  if (done == nullptr) return false;
  // Any document can post this: it finishes only a batch that went to the page and is still
  // open, which the page could only stall or hurry, never fake into another's answer.
  if (!done->is_uint64() && !done->is_int64()) return true;
  const std::uint64_t id =
      done->is_uint64() ? done->get_uint64() : static_cast<std::uint64_t>(done->get_int64());
  if (_posted.erase(id) == 0) return true;
  EvalOutcome outcome;
  if (const json::value* origin = fields.if_contains("origin"); origin && origin->is_string()) {
    outcome.refused_by = std::string(origin->get_string());
  }
  finish(id, std::move(outcome));
  return true;
}

void Shell::set_expiry_timer(std::optional<std::chrono::milliseconds> delay) {
  if (_hwnd == nullptr) return;
  if (delay) {
    SetTimer(_hwnd, EXPIRY_TIMER, static_cast<UINT>(delay->count()), nullptr);
  } else {
    KillTimer(_hwnd, EXPIRY_TIMER);
  }
}

void Shell::finish(std::uint64_t id, EvalOutcome outcome) {
  _posted.erase(id);
  if (_evaluating.erase(id) > 0) _queue.finish(id, std::move(outcome));
}

void Shell::finish_later(std::uint64_t id, std::string error) {
  EvalOutcome outcome;
  outcome.error = std::move(error);
  finish_later(id, std::move(outcome));
}

void Shell::finish_later(std::uint64_t id, EvalOutcome outcome) {
  post_to_gui([id, outcome = std::move(outcome)](Shell& shell) mutable {
    shell.finish(id, std::move(outcome));
  });
}

EvalOutcome Shell::outcome_of(HRESULT result, LPCWSTR answer) {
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
  if (value && value->is_string()) {
    outcome.answer = std::string(value->get_string());
  } else if (!value || value->is_null()) {
    // Every combined script completes with a number or a string once it has run.
    outcome.error = "SyntaxError: the script cannot be parsed";
    outcome.unparsable = true;
  }
  return outcome;
}

// Lets the browser processes of closed windows end (BROWSER_EXIT_WAIT at most), answering
// this thread's messages meanwhile, as their exit events arrive through them.
void wait_for_browsers() {
  const auto until = std::chrono::steady_clock::now() + BROWSER_EXIT_WAIT;
  while (browsers_closing > 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      logger()->warn("the WebView2 browser process has not ended yet; leaving it");
      break;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  browsers_closing = 0;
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
  wait_for_browsers();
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
