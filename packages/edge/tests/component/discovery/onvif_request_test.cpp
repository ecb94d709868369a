// onvif_request against scripted HTTP servers on 127.0.0.1.
#include <chrono>
#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "discovery/soap.hpp"
#include "support/http_server.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"

namespace ombrix::discovery {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Scaled down from the product's 5 s, yet long enough for an 8 MiB reply on a loaded CI machine.
constexpr auto kTimeout = 2s;

// Each test gets a fresh client with the shortened timeout.
OnvifHttp client() { return OnvifHttp{HttpClient(), kTimeout}; }

// A SOAP fault whose subcode is NotAuthorized; the cases below expect it to count as rejected
// credentials under HTTP 500 and under HTTP 200 alike.
const std::string kNotAuthorizedFault =
    R"(<?xml version="1.0"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" )"
    R"(xmlns:ter="http://www.onvif.org/ver10/error"><env:Body><env:Fault><env:Code><env:Value>env:Sender</env:Value>)"
    R"(<env:Subcode><env:Value>ter:NotAuthorized</env:Value></env:Subcode></env:Code><env:Reason>)"
    R"(<env:Text xml:lang="en">Sender not authorized</env:Text></env:Reason></env:Fault></env:Body></env:Envelope>)";

// Turns a result into one string so it can be compared: "reply: " plus the text on success, or the
// error text on failure.
std::string result_text(const OnvifResult& r) { return r.ok() ? "reply: " + r.reply() : r.error().text(); }

TEST(OnvifRequest, JudgesEachScriptedAnswer) {
  std::string html_1000;
  while (html_1000.size() < 1000) html_1000 += "<p>\xC3\xA9t\xC3\xA9</p>";  // multi-byte characters
  std::string first_200;
  {
    std::size_t scalars = 0, i = 0;
    // Counts whole characters: it steps over a lead byte, then over continuation bytes (those
    // whose top two bits are 10), and stops after 200 characters, so `first_200` never ends
    // halfway through a character.
    for (; i < html_1000.size() && scalars < 200; ++scalars) {
      ++i;
      while (i < html_1000.size() && (static_cast<unsigned char>(html_1000[i]) & 0xC0) == 0x80) ++i;
    }
    first_200 = html_1000.substr(0, i);
  }
  const std::string soap_ct = "application/soap+xml; charset=utf-8";
  struct Case {
    std::string name;
    Reply reply;
    std::string expected;  // "reply: <text>" or the error text; "{url}" stands for the target
  };
  // Error excerpts are cut at 200 characters and any password in a URL is masked; redirects are
  // reported and not followed; replies over kMaxOnvifReplyBytes fail whatever their status; a BOM
  // takes precedence over the charset label.
  const Case cases[] = {
      {"200", Reply::status_of(200, "<r>ok</r>", {{"Content-Type", soap_ct}}), "reply: <r>ok</r>"},
      {"401 with any body", Reply::status_of(401, "<html>no</html>"), "credentials rejected"},
      {"500 NotAuthorized fault", Reply::status_of(500, kNotAuthorizedFault, {{"Content-Type", soap_ct}}),
       "credentials rejected"},
      {"200 carrying the fault", Reply::status_of(200, kNotAuthorizedFault), "credentials rejected"},
      {"404 long HTML", Reply::status_of(404, html_1000, {{"Content-Type", "text/html"}}),
       "protocol error: HTTP 404 Not Found from {url}: " + first_200},
      {"500 empty", Reply::status_of(500, ""), "protocol error: HTTP 500 Internal Server Error from {url}: "},
      {"503 password in a URL", Reply::status_of(503, "see rtsp://u:pw@h/ now"),
       "protocol error: HTTP 503 Service Unavailable from {url}: see rtsp://u:***@h/ now"},
      {"unknown status", Reply::status_of(599, "x"), "protocol error: HTTP 599 <unknown status code> from {url}: x"},
      {"redirect is not followed", Reply::redirect(307, "http://127.0.0.1:1/elsewhere"),
       "protocol error: HTTP 307 Temporary Redirect from {url}: "},
      {"ISO-8859-1 reads as windows-1252",
       Reply::status_of(200, "caf\xE9 \x80\x81", {{"Content-Type", "application/soap+xml; charset=ISO-8859-1"}}),
       "reply: caf\xC3\xA9 \xE2\x82\xAC\xC2\x81"},
      {"UTF-16LE byte-order mark wins over the label",
       Reply::status_of(200, std::string("\xFF\xFE<\0r\0>\0", 8), {{"Content-Type", soap_ct}}), "reply: <r>"},
      {"unknown label reads as UTF-8",
       Reply::status_of(200, "\xC3\xA9\xFF", {{"Content-Type", "text/xml; charset=x-no-such"}}),
       "reply: \xC3\xA9\xEF\xBF\xBD"},
      {"exactly 8 MiB is kept", Reply::status_of(200, std::string(kMaxOnvifReplyBytes, 'a')),
       "reply: " + std::string(kMaxOnvifReplyBytes, 'a')},
      {"over 8 MiB", Reply::status_of(200, std::string(kMaxOnvifReplyBytes + 1, 'a')),
       "protocol error: reply from {url} is larger than 8 MiB"},
      {"500 over 8 MiB", Reply::status_of(500, std::string(kMaxOnvifReplyBytes + 1, 'a')),
       "protocol error: reply from {url} is larger than 8 MiB"},
      {"head then a stalled body", Reply::head_then_stall(200), "unreachable: the reply body could not be read"},
  };
  // Each case gets a new server, so its script and the requests it records start empty.
  for (const auto& c : cases) {
    ScriptedHttpServer server;
    server.script(c.reply);
    const std::string url = server.url("/onvif/device_service");
    OnvifResult r = onvif_request_blocking(client(), url, "urn:x/Act", "<e/>");
    std::string expected = c.expected;
    // Only the first "{url}" is replaced, and it is 5 characters long.
    if (auto pos = expected.find("{url}"); pos != std::string::npos) expected.replace(pos, 5, url);
    EXPECT_EQ(result_text(r), expected) << c.name;
  }
}

TEST(OnvifRequest, PostsTheEnvelopeWithTheSoapContentTypeOnly) {
  ScriptedHttpServer server;
  server.script(Reply::status_of(200, "<r/>"));
  // An envelope built with no credentials.
  const std::string envelope = soap_envelope(get_system_date_and_time_body(), std::nullopt);
  OnvifResult r = onvif_request_blocking(client(), server.url("/onvif/device_service?x=1"),
                                         get_system_date_and_time_action(), envelope);
  ASSERT_TRUE(r.ok()) << result_text(r);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  // The query string is sent as part of the request target.
  EXPECT_EQ(req.target, "/onvif/device_service?x=1");
  EXPECT_EQ(req.body, envelope);
  ASSERT_NE(req.header("Content-Type"), nullptr);
  // The SOAP action goes in the action parameter of the Content-Type header; the next lines check
  // that no SOAPAction or Expect header is sent.
  EXPECT_EQ(*req.header("Content-Type"),
            "application/soap+xml; charset=utf-8; action=\"http://www.onvif.org/ver10/device/wsdl/"
            "GetSystemDateAndTime\"");
  EXPECT_EQ(req.header("SOAPAction"), nullptr);
  EXPECT_EQ(req.header("Expect"), nullptr);
}

TEST(OnvifRequest, ClosedPortAndStalledServerAreUnreachable) {
  std::string closed_url;
  {
    ScriptedHttpServer gone;
    // The server is destroyed at the end of this block, so `closed_url` points at a port that no
    // longer answers.
    closed_url = gone.url("/onvif/device_service");
  }
  OnvifResult refused = onvif_request_blocking(client(), closed_url, "a", "<e/>");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), OnvifError::Kind::Unreachable);
  EXPECT_THAT(refused.error().text(), StartsWith("unreachable: "));

  ScriptedHttpServer stalled;
  stalled.script(Reply::stall());
  const auto start = std::chrono::steady_clock::now();
  OnvifResult late = onvif_request_blocking(client(), stalled.url("/"), "a", "<e/>");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), OnvifError::Kind::Unreachable);
  // A server that never replies is given up on after roughly kTimeout: the 20 ms below allows for
  // timer slack and the 3 s above allows for a slow machine.
  EXPECT_GE(took, kTimeout - 20ms);
  EXPECT_LT(took, kTimeout + 3s);
}


TEST(OnvifRequest, NeverGoesThroughTheEnvironmentsProxy) {
  testing::RecordingProxy proxy;
  ScriptedHttpServer camera;
  camera.script(Reply::status_of(200, "<r/>"));
  ScopedEnv env;
  env.set("http_proxy", proxy.url());
  env.set("all_proxy", proxy.url());
  // Without no_proxy, the proxy variables would apply even to 127.0.0.1.
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  OnvifResult r = onvif_request_blocking(client(), camera.url("/onvif"), "a", "<e/>");
  EXPECT_TRUE(r.ok()) << result_text(r);
  // The request reached the camera directly and the proxy recorded nothing.
  EXPECT_TRUE(proxy.request_lines().empty());
  EXPECT_EQ(camera.requests().size(), 1u);
}

// The fixture provides the runtime that block_on drives.
class OnvifRequestAsync : public testing::RuntimeTest {};

TEST_F(OnvifRequestAsync, AwaitsTheExchangeAndLogsTheTargetAtDebug) {
  ScriptedHttpServer server;
  server.script(Reply::status_of(200, "<r>async</r>"));
  // The scripted replies are served in order: the first request gets 200, the second 401.
  server.script(Reply::status_of(401, ""));
  log::ScopedCapture capture;
  const std::string url = server.url("/onvif/Media2");
  OnvifResult ok = block_on(onvif_request(client(), url, get_profiles_action(true), "<e/>"));
  EXPECT_EQ(result_text(ok), "reply: <r>async</r>");
  OnvifResult rejected = block_on(onvif_request(client(), url, get_profiles_action(true), "<e/>"));
  EXPECT_EQ(result_text(rejected), "credentials rejected");

  auto events = capture.find("onvif request");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "ombrix::discovery::onvif");
  ASSERT_NE(events[0].field("xaddr"), nullptr);
  EXPECT_EQ(*events[0].field("xaddr"), url);
  // get_profiles_action(true) selects the ver20 media GetProfiles action.
  EXPECT_EQ(*events[0].field("action"), "http://www.onvif.org/ver20/media/wsdl/GetProfiles");
  // The event holds exactly the xaddr and action fields and nothing more.
  EXPECT_EQ(events[0].fields.size(), 2u);
}

}  // namespace
}  // namespace ombrix::discovery
