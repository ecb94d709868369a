// The system's proxy choice for the HTTP client.
#include <gtest/gtest.h>

#include "platform/proxy.hpp"
#include "support/scoped_env.hpp"

namespace ombrix {
namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

TEST(SystemProxy, TheProxyVariablesAreLeftToTheHttpLibrary) {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
    testing::ScopedEnv env;
    for (const char* v : kProxyVariables) env.unset(v);
    env.set(name, "http://127.0.0.1:9");
    EXPECT_EQ(platform::system_proxy_for("https://cloud.example.invalid/ingest"), std::nullopt) << name;
  }
}

TEST(SystemProxy, LoopbackIsNeverSentToAProxy) {
  testing::ScopedEnv env;
  for (const char* v : kProxyVariables) env.unset(v);
  for (const char* url : {"http://127.0.0.1:8080/ingest", "https://localhost/x", "http://[::1]:80/"}) {
    auto proxy = platform::system_proxy_for(url);
    EXPECT_TRUE(!proxy || proxy->empty()) << url << " -> " << proxy.value_or("");
  }
}

}  // namespace
}  // namespace ombrix
