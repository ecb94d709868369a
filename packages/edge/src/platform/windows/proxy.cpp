/*
 * Finds the proxy that the current user's Windows Internet settings choose for a URL. It returns a
 * proxy URL, an empty string for a direct connection, or none when the choice is left to others or
 * the settings cannot be read. system_proxy_for steps aside when a libcurl proxy variable is set,
 * reads the user's settings, parses the URL's scheme and host, and sends loopback hosts direct.
 * With auto-detect or a configuration script it asks WinHTTP through one process-wide session, and
 * only when that yields nothing does it apply the manual list and its bypass patterns. Strings
 * that WinHTTP allocates are released with GlobalFree.
 */
#include "platform/proxy.hpp"

#include <windows.h>

#include <winhttp.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

namespace ombrix::platform {

namespace {

// Two passes: the first measures the UTF-16 length and the second converts into a buffer of that
// size. A failed measurement gives an empty string.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Lowers ASCII letters only and passes every other character unchanged, so comparisons ignore case
// for ASCII alone.
wchar_t lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// The variables libcurl reads; Windows's environment ignores case.
bool proxy_variables_set() {
  // One variable set to a non-empty value is enough; an empty value counts as unset.
  for (const wchar_t* name : {L"http_proxy", L"https_proxy", L"all_proxy", L"no_proxy"}) {
    const wchar_t* value = _wgetenv(name);
    if (value != nullptr && *value != L'\0') return true;
  }
  return false;
}

struct Target {
  std::wstring scheme;  // lower case
  std::wstring host;    // lower case, without IPv6 brackets
};

Target target_of(std::wstring_view url) {
  Target t;
  auto colon = url.find(L"://");
  if (colon == std::wstring_view::npos) return t;
  for (wchar_t c : url.substr(0, colon)) t.scheme += lower(c);
  std::wstring_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of(L"/?#"));
  // Drops the user information up to the last '@', so a password holding '@' does not end up in
  // the host.
  if (auto at = rest.rfind(L'@'); at != std::wstring_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == L'[') {
    rest = rest.substr(1, rest.find(L']') - 1);
  } else {
    // Without brackets the port starts at the first ':'.
    rest = rest.substr(0, rest.find(L':'));
  }
  for (wchar_t c : rest) t.host += lower(c);
  return t;
}

// Splits a WinHTTP list: entries separated by ';' or white space.
std::vector<std::wstring> entries(const wchar_t* list) {
  std::vector<std::wstring> out;
  std::wstring one;
  // A null list gives an empty vector.
  for (const wchar_t* p = list; p != nullptr && *p != L'\0'; ++p) {
    if (*p == L';' || *p == L' ' || *p == L'\t' || *p == L'\r' || *p == L'\n') {
      if (!one.empty()) out.push_back(std::move(one));
      one.clear();
    } else {
      one += *p;
    }
  }
  if (!one.empty()) out.push_back(std::move(one));
  return out;
}

// Lowers each pattern character but compares it with the text as given, so the text must already
// be lower case, as Target.host is. A '*' matches any run, even an empty one, by trying every
// split, and the whole host must match. Example: "*.Example.com" matches "a.example.com" but not
// "example.com".
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == L'*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (wildcard_match(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  return !text.empty() && lower(pattern.front()) == text.front() && wildcard_match(pattern.substr(1), text.substr(1));
}

bool is_loopback(const std::wstring& host) {
  // Plain string checks on the host that target_of has already lowered.
  return host == L"localhost" || host == L"::1" || host.starts_with(L"127.");
}

// The Internet settings' bypass list: host patterns with '*', and <local>
// for names without a dot. Loopback is never sent to a proxy, as WinINet
// itself does.
bool bypassed(const Target& t, const wchar_t* bypass) {
  if (is_loopback(t.host)) return true;
  for (std::wstring entry : entries(bypass)) {
    if (entry == L"<local>") {
      // <local> matches only a host with neither a dot nor a colon, so dotted names and IPv6
      // literals never match it.
      if (t.host.find(L'.') == std::wstring::npos && t.host.find(L':') == std::wstring::npos) return true;
      continue;
    }
    // Removes a scheme prefix on the entry, so the pattern is compared with the host whatever
    // scheme it names.
    if (auto scheme = entry.find(L"://"); scheme != std::wstring::npos) entry.erase(0, scheme + 3);
    if (wildcard_match(entry, t.host)) return true;
  }
  return false;
}

std::string as_proxy_url(std::wstring_view entry) {
  std::string out = narrow(entry);
  return out.find("://") == std::string::npos ? "http://" + out : out;
}

// The manual proxy list: "host:port" for every scheme, or per scheme
// "http=host:port;https=host:port".
std::string manual_proxy(const Target& t, const wchar_t* list) {
  std::wstring any;
  for (const auto& entry : entries(list)) {
    auto eq = entry.find(L'=');
    if (eq == std::wstring::npos) {
      if (any.empty()) any = entry;
      continue;
    }
    std::wstring scheme;
    for (wchar_t c : entry.substr(0, eq)) scheme += lower(c);
    if (scheme == t.scheme) return as_proxy_url(std::wstring_view(entry).substr(eq + 1));
  }
  return any.empty() ? std::string() : as_proxy_url(any);
}

// Opened once, thread-safely, on first use and kept for the process. If opening fails, the null
// handle is kept too, and every later automatic lookup returns none.
HINTERNET session() {
  static HINTERNET handle = WinHttpOpen(L"ombrix", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0);
  return handle;
}

// What the automatic configuration says for `url`; none when it could not
// be found or run.
std::optional<std::string> automatic_proxy(const std::wstring& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& ie) {
  HINTERNET s = session();
  if (s == nullptr) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  // Auto-detect and a script URL can both be set, and then WinHTTP is given both.
  if (ie.fAutoDetect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (ie.lpszAutoConfigUrl != nullptr) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
  }
  // Allows WinHTTP to log on with the user's credentials when the server holding the script asks
  // for them.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(s, url.c_str(), &options, &info)) return std::nullopt;
  std::string out;
  // A direct answer, or a named proxy with an empty list, leaves out empty. The caller reads that
  // engaged empty string as direct, not as a failure.
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
    // The script's list in order of preference; the first is taken.
    auto list = entries(info.lpszProxy);
    if (!list.empty()) out = as_proxy_url(list.front());
  }
  // Frees both strings on this success path, whether or not they were used.
  if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  return out;
}

}  // namespace

std::optional<std::string> system_proxy_for(std::string_view url) {
  // Returning none leaves the proxy choice to whatever reads those variables.
  if (proxy_variables_set()) return std::nullopt;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  // Failing to read the settings also gives none.
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return std::nullopt;
  const std::wstring wide_url = wide(url);
  const Target t = target_of(wide_url);
  std::optional<std::string> out;
  // Loopback goes direct before any script runs.
  if (is_loopback(t.host)) {
    out = std::string();
  } else if (ie.fAutoDetect || ie.lpszAutoConfigUrl != nullptr) {
    out = automatic_proxy(wide_url, ie);
  }
  // Where the automatic configuration fails, the manual settings serve.
  if (!out) {
    // No manual proxy, or a host on the bypass list, means a direct connection.
    if (ie.lpszProxy == nullptr || bypassed(t, ie.lpszProxyBypass)) {
      out = std::string();
    } else {
      out = manual_proxy(t, ie.lpszProxy);
    }
  }
  // Freed on every path after the last use of ie.
  if (ie.lpszAutoConfigUrl != nullptr) GlobalFree(ie.lpszAutoConfigUrl);
  if (ie.lpszProxy != nullptr) GlobalFree(ie.lpszProxy);
  if (ie.lpszProxyBypass != nullptr) GlobalFree(ie.lpszProxyBypass);
  return out;
}

}  // namespace ombrix::platform
