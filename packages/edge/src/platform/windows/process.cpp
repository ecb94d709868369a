#include "platform/process.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <system_error>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "base/error.hpp"
#include "platform/child_parts.hpp"
#include "platform/windows/win.hpp"

namespace asio = boost::asio;

namespace ombrix::platform {

using windows::Handle;

struct Child::Impl {
  asio::any_io_executor ex;
  Handle process;
  // Kill-on-close: the child, and whatever it starts, ends with this handle,
  // also when the agent itself is killed.
  Handle job;
  int pid = -1;
  std::optional<ExitStatus> status;
  std::optional<asio::readable_pipe> err;
  std::optional<asio::windows::object_handle> exited;  // signalled once the child has ended

  ~Impl() {
    if (!process || status) return;
    // Kill on release: the child must not run on unsupervised.
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 10'000);
  }
};

namespace {

[[noreturn]] void throw_os(DWORD code) { throw Error(os_error_text(static_cast<int>(code))); }
[[noreturn]] void throw_last() { throw_os(::GetLastError()); }

// Names compare without regard to case on Windows ("Path" is PATH).
bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool entry_names(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' &&
         names_equal(std::string_view(entry).substr(0, name.size()), name);
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& e : env) {
    if (entry_names(e, name)) found = e.substr(name.size() + 1);
  }
  return found;
}

std::vector<std::wstring> split(const std::wstring& list) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(L';', start);
    std::wstring item = list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // PATH entries may be quoted.
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(std::move(item));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return out;
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool is_file(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The extensions tried after a bare name, in PATHEXT's order. Only programs
// CreateProcessW starts itself: a batch file would run through cmd.exe,
// whose parsing of the arguments no quoting can make safe.
std::vector<std::wstring> program_extensions(const std::vector<std::string>& env) {
  auto pathext = env_value(env, "PATHEXT");
  std::wstring list = pathext ? windows::wide(*pathext) : L".COM;.EXE";
  std::vector<std::wstring> out;
  for (auto& ext : split(list)) {
    auto e = lower(ext);
    if (e == L".exe" || e == L".com") out.push_back(e);
  }
  if (out.empty()) out.push_back(L".exe");
  return out;
}

// The file to execute: `program` itself when it names a path, else the first
// file of that name on PATH, each tried as given when it has a program's
// extension, else with each extension of PATHEXT.
std::wstring resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) throw_os(ERROR_FILE_NOT_FOUND);
  const std::wstring name = windows::wide(program);
  const auto exts = program_extensions(env);
  const std::filesystem::path as_path(name);
  const std::wstring given_ext = lower(as_path.extension().native());
  auto try_at = [&](const std::wstring& base) -> std::optional<std::wstring> {
    if (given_ext == L".exe" || given_ext == L".com") {
      if (is_file(base)) return base;
      return std::nullopt;
    }
    for (const auto& ext : exts) {
      if (is_file(base + ext)) return base + ext;
    }
    return std::nullopt;
  };
  if (name.find_first_of(L"/\\:") != std::wstring::npos) {
    if (auto found = try_at(name)) return *found;
    throw_os(ERROR_FILE_NOT_FOUND);
  }
  std::wstring path;
  if (auto p = env_value(env, "PATH")) {
    path = windows::wide(*p);
  } else if (DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0); n > 0) {
    path.resize(n);
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  }
  for (auto& dir : split(path)) {
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base.push_back(L'\\');
    if (auto found = try_at(base + name)) return *found;
  }
  throw_os(ERROR_FILE_NOT_FOUND);
}

// One argument as the C runtime's parser reads it back: quoted when it has
// blanks or quotes (or is empty), backslashes doubled before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring command_line(const ChildSpec& spec) {
  // The program's own name is read up to the next quote, without escapes.
  std::wstring line = L"\"" + windows::wide(spec.program) + L"\"";
  for (const auto& a : spec.args) {
    line.push_back(L' ');
    append_argument(line, windows::wide(a));
  }
  return line;
}

// "NAME=value\0...\0\0" in the given order, nothing added or dropped.
std::wstring environment_block(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += windows::wide(e);
    block.push_back(L'\0');
  }
  if (env.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// An anonymous pipe cannot be read with overlapped I/O, which Asio needs:
// a named one of a single instance, connected at once, takes its place.
void stderr_pipe(Handle& read_end, Handle& write_end) {
  static std::atomic<unsigned> serial{0};
  wchar_t name[128];
  std::swprintf(name, std::size(name), L"\\\\.\\pipe\\ombrix-stderr-%lu-%u-%llu", ::GetCurrentProcessId(),
                serial.fetch_add(1), static_cast<unsigned long long>(::GetTickCount64()));
  read_end = Handle(::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       0, 64 * 1024, 0, nullptr));
  if (!read_end) throw_last();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Synchronous: the child writes to it as to any file.
  write_end = Handle(
      ::CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end) throw_last();
}

class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE>& inherited) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw_last();
    // Only these handles reach the child, whatever else is inheritable now.
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DWORD e = ::GetLastError();
      ::DeleteProcThreadAttributeList(list_);
      throw_os(e);
    }
  }
  ~AttributeList() { ::DeleteProcThreadAttributeList(list_); }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

Handle kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) throw_last();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    throw_last();
  }
  return job;
}

bool has_ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) {
    // A crash ends the process with its exception code, read best in hex.
    if (static_cast<std::uint32_t>(*code) >= 0xC0000000u) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(*code));
      return std::string("exit status: ") + hex;
    }
    return "exit status: " + std::to_string(*code);
  }
  if (signal) return "signal: " + std::to_string(*signal);
  return "unknown exit status";
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  LPWCH block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    // "=C:=C:\dir" entries are the shell's per-drive folders, no variables.
    if (*e != L'=') env.push_back(windows::utf8(e));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const std::string& e) { return entry_names(e, name); });
  env.push_back(name + "=" + value);
}

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::optional<std::string> find_program(const std::string& program, const std::vector<std::string>& env) {
  try {
    return windows::utf8(resolve_program(program, env));
  } catch (const Error&) {
    return std::nullopt;
  }
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return impl_ ? impl_->pid : -1; }

Child Child::spawn(const asio::any_io_executor& ex, const ChildSpec& spec) {
  const std::wstring file = resolve_program(spec.program, spec.env);
  std::wstring line = command_line(spec);
  std::wstring env = environment_block(spec.env);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_dev(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_dev) throw_last();
  Handle err_read, err_write;
  stderr_pipe(err_read, err_write);

  std::vector<HANDLE> inherited{null_dev.get(), err_write.get()};
  AttributeList attributes(inherited);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_dev.get();
  si.StartupInfo.hStdOutput = spec.stdout_on_pipe ? err_write.get() : null_dev.get();
  si.StartupInfo.hStdError = err_write.get();
  si.lpAttributeList = attributes.get();

  Handle job = kill_on_close_job();
  // Its own process group: a Ctrl-C at the console does not reach it, and a
  // Ctrl-Break can be sent to it alone. Suspended until it is in its job.
  constexpr DWORD kFlags =
      CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, TRUE, kFlags, env.data(), nullptr,
                        &si.StartupInfo, &pi)) {
    throw_last();
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    throw_os(e);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    throw_os(e);
  }
  err_write.reset();  // the child's copy keeps the pipe open until it ends

  HANDLE waitable = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process.get(), ::GetCurrentProcess(), &waitable, SYNCHRONIZE, FALSE,
                         0)) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    throw_os(e);
  }
  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->pid = static_cast<int>(pi.dwProcessId);
  impl->process = std::move(process);
  impl->job = std::move(job);
  impl->exited.emplace(ex, waitable);
  impl->err.emplace(ex, err_read.release());
  return Child(std::move(impl));
}

asio::readable_pipe Child::take_stderr() { return child_parts::take_stderr(impl_.get()); }

std::optional<ExitStatus> Child::try_wait() {
  if (!impl_ || !impl_->process) throw_os(ERROR_INVALID_HANDLE);
  if (impl_->status) return impl_->status;
  DWORD r = ::WaitForSingleObject(impl_->process.get(), 0);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0) throw_last();
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) throw_last();
  impl_->status = ExitStatus{static_cast<int>(code), std::nullopt, false};
  impl_->exited.reset();
  return impl_->status;
}

asio::awaitable<ExitStatus> Child::wait() {
  for (;;) {
    if (auto s = try_wait()) co_return *s;
    co_await impl_->exited->async_wait(asio::use_awaitable);
  }
}

void Child::terminate() {
  // ffmpeg ends as on Ctrl-Break at its console: it closes the open segment.
  // Only its own group gets it; the handle held keeps its id from reuse.
  if (impl_ && impl_->process && !impl_->status && !has_ended(impl_->process.get())) {
    // Without a console to send it through (or where the system cannot send
    // it, as under wine) no grace can help: it is killed at once, and keeps
    // its segment up to the last fragment written.
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(impl_->pid))) {
      ::TerminateProcess(impl_->process.get(), 1);
    }
  }
}

void Child::kill() {
  if (impl_ && impl_->process && !impl_->status) ::TerminateProcess(impl_->process.get(), 1);
}

void Child::kill_group() {
  // Everything it started is in its job.
  if (impl_ && impl_->job && !impl_->status) ::TerminateJobObject(impl_->job.get(), 1);
}

}  // namespace ombrix::platform
