#include "platform/console_events.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "platform/windows/win.hpp"

namespace asio = boost::asio;

namespace ombrix::platform {

namespace {

constexpr int kShutdown = static_cast<int>(ConsoleEvent::Shutdown);
constexpr int kClose = static_cast<int>(ConsoleEvent::Close);

std::atomic<bool> g_arrived[4];
std::atomic<bool> g_listening[4];
std::atomic<HANDLE> g_wake{nullptr};
std::atomic<bool> g_exists{false};

// Records the event when it is listened to; false leaves it to the system.
bool arrive(int i) {
  if (!g_listening[i].load()) return false;
  g_arrived[i].store(true);
  if (HANDLE wake = g_wake.load()) ::SetEvent(wake);
  return true;
}

// After a console close, a log-off or a shutdown, the system ends the process
// as soon as the handler returns: it must not return before the agent's own
// orderly stop has ended the process (or the system's time-out has).
[[noreturn]] void hold_until_the_process_ends() {
  for (;;) ::Sleep(INFINITE);
}

BOOL WINAPI on_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      return arrive(static_cast<int>(ConsoleEvent::CtrlC)) ? TRUE : FALSE;
    case CTRL_BREAK_EVENT:
      return arrive(static_cast<int>(ConsoleEvent::CtrlBreak)) ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
      if (!arrive(kClose)) return FALSE;
      hold_until_the_process_ends();
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!arrive(kShutdown)) return FALSE;
      hold_until_the_process_ends();
    default:
      return FALSE;
  }
}

// Once user32 is loaded (the known-folder lookup loads it), a console
// program hears of the end of the session only through a top-level window:
// a hidden one, on a thread of its own, for the life of the process.
LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // the agent does not hold up a shutdown, it stops
    case WM_ENDSESSION:
      // After this returns the session may end at any time.
      if (wparam && arrive(kShutdown)) hold_until_the_process_ends();
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

void start_session_window() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ready == nullptr) return;
    std::thread([ready] {
      HINSTANCE self = ::GetModuleHandleW(nullptr);
      WNDCLASSW cls{};
      cls.lpfnWndProc = on_window_message;
      cls.hInstance = self;
      cls.lpszClassName = L"OmbrixSessionEnd";
      HWND window = nullptr;
      // Not a message-only window: those never get the session's broadcasts.
      if (::RegisterClassW(&cls) != 0) {
        window = ::CreateWindowExW(0, cls.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, self,
                                   nullptr);
      }
      ::SetEvent(ready);
      if (window == nullptr) return;
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }).detach();
    ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
  });
}

}  // namespace

struct ConsoleEvents::Impl {
  windows::Handle wake;
  std::optional<asio::windows::object_handle> waiter;  // on a copy of `wake`
  bool handler = false;
};

ConsoleEvents::ConsoleEvents(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>()) {
  if (g_exists.exchange(true)) throw FatalError("console events are already being listened to");
  impl_->wake = windows::Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));  // auto-reset: a wait consumes it
  HANDLE copy = nullptr;
  if (!impl_->wake || !::DuplicateHandle(::GetCurrentProcess(), impl_->wake.get(), ::GetCurrentProcess(), &copy, 0,
                                         FALSE, DUPLICATE_SAME_ACCESS)) {
    g_exists.store(false);
    throw Error(os_error_text(static_cast<int>(::GetLastError())));
  }
  impl_->waiter.emplace(ex, copy);
  for (auto& a : g_arrived) a.store(false);
  g_wake.store(impl_->wake.get());
}

ConsoleEvents::~ConsoleEvents() {
  release_all();
  if (impl_->handler) ::SetConsoleCtrlHandler(on_control, FALSE);
  g_wake.store(nullptr);
  g_exists.store(false);
}

std::error_code ConsoleEvents::listen(ConsoleEvent event) {
  int i = static_cast<int>(event);
  if (g_listening[i].load()) return {};
  if (!impl_->handler) {
    if (!::SetConsoleCtrlHandler(on_control, TRUE)) return windows::last_error();
    impl_->handler = true;
  }
  if (event == ConsoleEvent::CtrlC) {
    // A parent may have started us with Ctrl-C ignored; listening takes it back.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
  }
  // Without a desktop to create windows on (Server Core, wine without a
  // display) the window fails; the handler still hears of a shutdown where
  // the system tells console programs so: no reason not to run.
  if (event == ConsoleEvent::Shutdown) start_session_window();
  g_arrived[i].store(false);
  g_listening[i].store(true);
  return {};
}

void ConsoleEvents::release(ConsoleEvent event) {
  int i = static_cast<int>(event);
  // The handler now declines it: the system's default (ending the process)
  // follows, so a second stop request ends it at once.
  g_listening[i].store(false);
  g_arrived[i].store(false);
}

void ConsoleEvents::release_all() {
  for (auto e : kConsoleEvents) release(e);
}

std::array<bool, 4> ConsoleEvents::arrived() const {
  std::array<bool, 4> out{};
  for (int i = 0; i < 4; ++i) out[i] = g_listening[i].load() && g_arrived[i].load();
  return out;
}

asio::awaitable<void> ConsoleEvents::wait() { co_await impl_->waiter->async_wait(asio::use_awaitable); }

}  // namespace ombrix::platform
