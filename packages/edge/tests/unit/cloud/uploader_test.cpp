// The uploader's settings, status classes and the clear-text check.
#include <gtest/gtest.h>

#include "cloud/uploader.hpp"

namespace ombrix {
namespace {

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

TEST(UploaderSettings, StatusClasses) {
  for (int s = 100; s <= 599; ++s) {
    StatusClass want = StatusClass::Retry;
    if (s >= 200 && s <= 299) want = StatusClass::Success;
    if (s >= 400 && s <= 499 && s != 401 && s != 403 && s != 407 && s != 408 && s != 429 && s != 431)
      want = StatusClass::Park;
    EXPECT_EQ(classify_ingest_status(s), want) << s;
  }
  EXPECT_EQ(classify_ingest_status(404), StatusClass::Park);
  EXPECT_EQ(classify_ingest_status(307), StatusClass::Retry);
}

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
