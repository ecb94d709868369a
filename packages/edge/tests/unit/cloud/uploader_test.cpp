// The uploader's settings, status classes and the clear-text check.
#include <gtest/gtest.h>

#include "cloud/uploader.hpp"

namespace ombrix {
namespace {

// from_config strips every trailing slash from cloud_url, so a value of only slashes becomes
// empty. Unset device_id and device_token read as empty strings, while terminal_id falls back to
// unknown only when unset. enrolled needs both a non-empty device id and a non-empty token.
TEST(UploaderSettings, FromConfig) {
  Config c;
  c.cloud_url = "https://ingest.example.com//";
  c.storage.spool_dir = "/var/spool/ombrix";
  Uploader u = Uploader::from_config(c);
  EXPECT_EQ(u.cloud_url, "https://ingest.example.com");
  EXPECT_EQ(u.device_id, "");
  EXPECT_EQ(u.device_token, "");
  EXPECT_EQ(u.terminal_id, "unknown");
  EXPECT_EQ(u.spool_dir, "/var/spool/ombrix");
  // running is a shared atomic flag and starts false.
  EXPECT_FALSE(u.running->load());
  EXPECT_FALSE(u.enrolled());

  c.cloud_url = "///";
  c.device_id = "dev";
  c.terminal_id = "";
  EXPECT_EQ(Uploader::from_config(c).cloud_url, "");
  EXPECT_EQ(Uploader::from_config(c).terminal_id, "");
  EXPECT_FALSE(Uploader::from_config(c).enrolled());
  c.device_token = "tok";
  EXPECT_TRUE(Uploader::from_config(c).enrolled());
  c.device_id = "";
  EXPECT_FALSE(Uploader::from_config(c).enrolled());
}

// ingest_url drops the trailing slashes of the base path, appends the ingest path there, and keeps
// any query and fragment after it. A ? inside the fragment is not taken as a query. An empty or
// all-slash base gives the bare path.
TEST(UploaderSettings, TheIngestPathGoesAfterThePathAndBeforeQueryAndFragment) {
  struct Case {
    const char* cloud_url;
    const char* url;
  };
  const Case cases[] = {
      {"https://h", "https://h/ingest/txns"},
      {"https://h/base//", "https://h/base/ingest/txns"},
      {"https://h/base?key=K", "https://h/base/ingest/txns?key=K"},
      {"https://h/base/?key=K/&v=/", "https://h/base/ingest/txns?key=K/&v=/"},
      {"https://h/#top", "https://h/ingest/txns#top"},
      {"https://h?k=1#f?g", "https://h/ingest/txns?k=1#f?g"},
      {"///", "/ingest/txns"},
      {"", "/ingest/txns"},
  };
  for (const Case& c : cases) EXPECT_EQ(ingest_url(c.cloud_url, "/ingest/txns"), c.url) << c.cloud_url;
}

// Every 2xx is Success. A 4xx is Park except 401, 403, 407, 408, 429 and 431, which are Retry.
// Everything else is also Retry, including 1xx, 3xx, 5xx and values outside 100 to 599.
TEST(UploaderSettings, StatusClasses) {
  using enum StatusClass;
  struct Case {
    int status;
    StatusClass want;
  };
  const Case cases[] = {
      {100, Retry}, {199, Retry},                    // informational
      {200, Success}, {201, Success}, {204, Success}, {299, Success},
      {300, Retry}, {307, Retry}, {399, Retry},      // redirects are not followed for a POST
      {400, Park}, {404, Park}, {413, Park}, {415, Park}, {422, Park}, {499, Park},
      // Answers about the request's credentials or the way, not the file.
      {401, Retry}, {403, Retry}, {407, Retry}, {408, Retry}, {429, Retry}, {431, Retry},
      {402, Park}, {406, Park}, {409, Park}, {428, Park}, {430, Park}, {432, Park},  // their neighbours
      {500, Retry}, {503, Retry}, {599, Retry},
      {0, Retry}, {99, Retry}, {600, Retry}, {-1, Retry},  // nothing an HTTP peer sends
  };
  for (const Case& c : cases) EXPECT_EQ(classify_ingest_status(c.status), c.want) << c.status;
}

// True only for an http scheme, in any case, whose host is not loopback. The 127 addresses shown,
// localhost in any case and [::1] are exempt. The host after any user-info decides, so a loopback
// address before @ does not count. An empty URL or another scheme gives false.
TEST(UploaderSettings, TokenInClearOnlyForPlainHttpBeyondLoopback) {
  struct Case {
    const char* url;
    bool clear;
  };
  const Case cases[] = {
      {"https://ingest.example.com", false},
      {"HTTPS://ingest.example.com", false},
      {"http://ingest.example.com", true},
      {"HTTP://ingest.example.com/base", true},
      {"http://10.0.0.5:8080", true},
      {"http://127.0.0.1:8080", false},
      {"http://127.8.9.1", false},
      {"http://localhost:9000/x", false},
      {"http://LocalHost", false},
      {"http://[::1]:8080", false},
      {"http://[fe80::1]:8080", true},
      {"http://user:pw@127.0.0.1/", false},
      {"http://127.0.0.1@evil.example/", true},
      {"", false},
      {"ftp://example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud_url_sends_token_in_clear(c.url), c.clear) << c.url;
}

}  // namespace
}  // namespace ombrix
