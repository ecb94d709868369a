/*
 * Runs a child process on Windows with its stdin, stdout and stderr on pipes, or stdout on a file,
 * and gathers what it writes. The constructor builds the command line and the environment block
 * and starts the child suspended. It places the child in a job so that the child and everything it
 * starts can be killed together, then resumes it and starts one reader thread per output pipe. The
 * readers append to out_text and err_text under State's mutex. wait and the destructor use
 * catch_up and finish_reading so that the readers take the last output.
 */
#include "support/proc.hpp"
#include "support/proc_common.hpp"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/windows/text.hpp"

namespace ombrix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Walks a run of NUL-terminated entries that ends with an empty one, splitting each entry at its
// first '='.
Environment Environment::inherited() {
  Environment env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    std::string entry = utf8_of(e);
    auto eq = entry.find('=');
    // "=C:=C:\..." entries hold the current folder of each drive, not variables.
    if (eq == std::string::npos || eq == 0) continue;
    env.set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "console Ctrl-C";
    case SIGBREAK: return "console Ctrl-Break";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  // INVALID_HANDLE_VALUE becomes nullptr, so reset and the null checks see a single "no handle"
  // value; assigning h directly skips this.
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
  }
};

// Builds the error without throwing it. It reads GetLastError, so nothing that changes that value
// may run between the failed call and this one.
std::runtime_error last_error(const std::string& what) {
  return std::runtime_error(what + ": Windows error " + std::to_string(::GetLastError()));
}

// One end for the child (inheritable), one for us.
void make_pipe(Handle& ours, Handle& theirs, bool theirs_reads) {
  // Both ends start inheritable, then ours is made non-inheritable so the child does not hold it;
  // a child holding the write end of its own stdin would never see end of file.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &sa, 0)) throw last_error("CreatePipe");
  ours.h = theirs_reads ? write : read;
  theirs.h = theirs_reads ? read : write;
  ::SetHandleInformation(ours.h, HANDLE_FLAG_INHERIT, 0);
}

// A command line that CommandLineToArgvW and the C runtime split back into `words`.
std::wstring command_line(const std::vector<std::string>& words) {
  std::wstring out;
  for (const auto& word : words) {
    if (!out.empty()) out += L' ';
    std::wstring w = utf16_of(word);
    // A non-empty word with no space, tab, newline, vertical tab or quote goes as it stands; any
    // other word, the empty one included, is quoted.
    if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      out += w;
      continue;
    }
    out += L'"';
    std::size_t backslashes = 0;
    // Backslashes are counted and written once the next character is known. Before a quote they
    // are doubled and one more escapes the quote, so a"b becomes "a\"b"; elsewhere they stay as
    // they are.
    for (wchar_t c : w) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
  }
  return out;
}

std::wstring environment_block(const Environment& env) {
  std::wstring block;
  for (const auto& entry : env.entries()) {
    block += utf16_of(entry);
    block += L'\0';
  }
  // Each entry ends with a NUL and the block with one more, so an empty environment still gets two
  // NULs.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

// Shared by the Process, its reader threads and the detail helpers; the mutex guards open_streams,
// out_text and err_text.
struct Process::State {
  Handle process;
  Handle job;  // every process the child starts, killed together
  DWORD pid = 0;
  Handle in;
  Handle out;
  Handle err;
  std::optional<ExitStatus> exited;

  mutable std::mutex mutex;
  std::condition_variable drained_cv;
  int open_streams = 0;
  std::string out_text;
  std::string err_text;
  std::vector<std::thread> readers;

  // ReadFile fails or reads 0 once every write end is closed or the read is cancelled. The
  // decrement and the notify tell catch_up and finish_reading that this stream is done.
  void read_loop(HANDLE pipe, std::string& text) {
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard lock(mutex);
      text.append(buf, got);
    }
    std::lock_guard lock(mutex);
    --open_streams;
    drained_cv.notify_all();
  }

  bool pipes_empty() const {
    for (const Handle* h : {&out, &err}) {
      DWORD available = 0;
      if (h->h != nullptr && ::PeekNamedPipe(h->h, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        return false;
      }
    }
    return true;
  }

  void note_exit() {
    DWORD code = 0;
    ::GetExitCodeProcess(process.h, &code);
    exited = ExitStatus{static_cast<int>(code), 0};
  }

  void reap_blocking() {
    if (exited) return;
    ::WaitForSingleObject(process.h, INFINITE);
    note_exit();
  }

  void kill_group() {
    if (exited) return;
    ::TerminateJobObject(job.h, 137);
  }

  // The child has ended: what it wrote is in the pipes. Waits (bounded, for
  // a descendant that goes on writing) until the readers have taken it all.
  void catch_up() {
    // Waits up to 2 s. The pipes are checked twice, 20 ms apart, with the lock released in between
    // so that a reader can append what it holds. Empty both times ends the wait even while readers
    // still run.
    std::unique_lock lock(mutex);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (open_streams > 0 && std::chrono::steady_clock::now() < deadline) {
      if (pipes_empty()) {
        // A chunk taken from the pipe reaches the text under the lock.
        lock.unlock();
        std::this_thread::sleep_for(20ms);
        lock.lock();
        if (pipes_empty()) return;
      }
      drained_cv.wait_for(lock, 10ms);
    }
  }

  // Waits up to grace for both readers to end, then cancels any pending read so that their threads
  // return. They are joined before the handles are closed because read_loop uses those handles.
  void finish_reading(std::chrono::milliseconds grace) {
    {
      std::unique_lock lock(mutex);
      drained_cv.wait_for(lock, grace, [&] { return open_streams == 0; });
    }
    // A descendant still holding the pipes: stop reading them.
    for (Handle* h : {&out, &err}) {
      if (h->h != nullptr) ::CancelIoEx(h->h, nullptr);
    }
    for (auto& t : readers) {
      if (t.joinable()) t.join();
    }
    readers.clear();
    out.reset();
    err.reset();
  }
};

Process::Process(Command command) : state_(std::make_unique<State>()) {
  State& s = *state_;

  fs::path program = command.program;
  std::string program_text = program.string();
  // A program with a slash or backslash is started from that path. One without is left for
  // CreateProcessW to find from the command line.
  bool has_slash = program_text.find_first_of("/\\") != std::string::npos;
  if (has_slash && program.is_relative()) program_text = fs::absolute(program).string();  // survives the chdir

  std::vector<std::string> argv_words;
  argv_words.push_back(command.argv0.value_or(command.program.string()));
  argv_words.insert(argv_words.end(), command.args.begin(), command.args.end());
  std::wstring line = command_line(argv_words);
  std::wstring env = environment_block(command.env);
  std::wstring app = utf16_of(program_text);
  std::wstring cwd = command.cwd.empty() ? std::wstring() : command.cwd.wstring();

  // The child's ends are locals. Closing them when the constructor returns leaves the child's side
  // as their only holder, so the readers see end of file once that side closes.
  Handle child_in, child_out, child_err;
  make_pipe(s.in, child_in, true);
  if (command.stdout_file) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // The handle is inheritable so the child can use it as stdout. With a file there is no stdout
    // pipe and no stdout reader.
    child_out.h = ::CreateFileW(command.stdout_file->wstring().c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (child_out.h == INVALID_HANDLE_VALUE) {
      child_out.h = nullptr;
      throw last_error("cannot open " + command.stdout_file->string());
    }
  } else {
    make_pipe(s.out, child_out, false);
  }
  make_pipe(s.err, child_err, false);

  // The child inherits these three handles and no other.
  HANDLE inherit[3] = {child_in.h, child_out.h, child_err.h};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr)) {
    throw last_error("cannot prepare the start of " + program_text);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in.h;
  si.StartupInfo.hStdOutput = child_out.h;
  si.StartupInfo.hStdError = child_err.h;
  si.lpAttributeList = attrs;

  // KILL_ON_JOB_CLOSE ends what is left in the job when the last job handle closes, as happens
  // when State is destroyed.
  s.job.h = ::CreateJobObjectW(nullptr, nullptr);
  if (s.job.h == nullptr) throw last_error("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(s.job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // The child shares the test's console (if any), so that a console Ctrl-C
  // reaches it as it reaches a program a technician started. Without a "/",
  // Windows looks the program up on the PATH.
  PROCESS_INFORMATION pi{};
  // The child starts suspended so that it is in the job before it can start any process of its
  // own.
  BOOL ok = ::CreateProcessW(has_slash ? app.c_str() : nullptr, line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                             env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  // Saved before DeleteProcThreadAttributeList and restored for last_error, which reads it.
  DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    ::SetLastError(error);
    throw last_error("cannot start " + program_text);
  }
  ::AssignProcessToJobObject(s.job.h, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  s.process.h = pi.hProcess;
  s.pid = pi.dwProcessId;

  // State lives on the heap behind state_, so the references the readers capture stay valid until
  // the destructor joins them.
  s.open_streams = s.out.h != nullptr ? 2 : 1;
  if (s.out.h != nullptr) s.readers.emplace_back([&s] { s.read_loop(s.out.h, s.out_text); });
  s.readers.emplace_back([&s] { s.read_loop(s.err.h, s.err_text); });

  if (!command.stdin_data.empty()) write_stdin(command.stdin_data);
  // Unless keep_stdin_open is set, stdin is closed at once, so a child reading it sees end of
  // file.
  if (!command.keep_stdin_open) close_stdin();
}

// Kills the whole job and waits for the child, then closes stdin and gives the readers 500 ms.
Process::~Process() {
  State& s = *state_;
  if (s.process.h != nullptr) {
    s.kill_group();
    s.reap_blocking();
  }
  s.in.reset();
  s.finish_reading(500ms);
}

int Process::pid() const { return static_cast<int>(state_->pid); }

// Ctrl-C and Ctrl-Break are console events (Ctrl-C to every process of the
// console); any other signal ends the child as a kill would.
void Process::signal(int sig) {
  if (state_->exited) return;
  // CTRL_C_EVENT goes to group 0, meaning every process on the console, so the test first ignores
  // Ctrl-C itself. Ctrl-Break is sent with the child's pid as the group. Any other signal
  // terminates only the child, with exit code 128 plus the signal, so 9 gives 137.
  if (sig == SIGINT) {
    ::SetConsoleCtrlHandler(nullptr, TRUE);  // the test itself carries on
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  } else if (sig == SIGBREAK) {
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, state_->pid);
  } else {
    ::TerminateProcess(state_->process.h, 128 + static_cast<UINT>(sig));
  }
}

void Process::write_stdin(const std::string& data) {
  std::size_t done = 0;
  // WriteFile may write less than asked, so it loops until everything is written or stdin is
  // closed.
  while (state_->in.h != nullptr && done < data.size()) {
    DWORD n = 0;
    if (!::WriteFile(state_->in.h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) {
      return;  // the child closed its stdin
    }
    done += n;
  }
}

void Process::close_stdin() { state_->in.reset(); }

std::string Process::out() const { return detail::gathered(*state_, &State::out_text); }

std::string Process::err() const { return detail::gathered(*state_, &State::err_text); }

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (!s.exited) {
    // A negative limit becomes 0, a poll; WAIT_TIMEOUT returns nullopt.
    DWORD r = ::WaitForSingleObject(s.process.h, static_cast<DWORD>(std::max<std::int64_t>(0, limit.count())));
    if (r == WAIT_FAILED) throw last_error("WaitForSingleObject");
    if (r != WAIT_OBJECT_0) return std::nullopt;
    s.note_exit();
    // Once the exit is recorded, catch_up lets the readers take what the child wrote before out()
    // and err() read it; later calls return the recorded status without waiting.
    s.catch_up();
  }
  return s.exited;
}

Result Process::finish(std::chrono::milliseconds limit) { return detail::finish(*this, *state_, limit); }

}  // namespace ombrix::testing
