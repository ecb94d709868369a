/*
 * Tests run the ONVIF reply readers against stored fixture replies and against small hand-built
 * documents. Each reader takes the whole reply text and returns its own result: the UTC device
 * time, the media service addresses, the stream profiles, the stream URI, or whether a SOAP fault
 * reads as an authentication failure. read_all collects all five for one reply into Readings, so a
 * fixture row states what every reader must find. That includes finding nothing in replies meant
 * for other readers. The last tests drive walk_xml directly through a recording visitor to show
 * the rules for path, text and depth that the readers rely on.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include "discovery/onvif_reply.hpp"
#include "support/paths.hpp"
#include "support/tempdir.hpp"

namespace ombrix::discovery {
namespace {

using namespace std::chrono;
using namespace date::literals;

// Fixtures are read from the source tree under source_dir(), not from the build directory.
std::string onvif_fixture(const std::string& name) {
  return testing::read_file(testing::source_dir() + "/packages/edge/tests/fixtures/onvif/" + name);
}

// Every reader's result for one reply.
struct Readings {
  std::optional<sys_seconds> date;
  MediaServices services;
  std::vector<StreamProfile> profiles;
  std::optional<std::string> uri;
  // Defaults to false, so a reply that is not a fault reports no auth failure.
  bool auth_fault = false;

  // Defaulted equality compares every field, so an unexpected extra profile or a stray URI fails
  // the row.
  bool operator==(const Readings&) const = default;
};

// Each reader is handed the same full reply text and parses it independently of the others.
Readings read_all(std::string_view reply) {
  return {parse_system_date_and_time(reply), parse_services(reply), parse_profiles(reply), parse_stream_uri(reply),
          fault_is_auth_failure(reply)};
}

// Printing lets gtest show both sides of a failed comparison; absent optionals print as none and
// the date as seconds since the epoch.
std::ostream& operator<<(std::ostream& os, const Readings& r) {
  os << "date=" << (r.date ? std::to_string(r.date->time_since_epoch().count()) : "none")
     << " media1=" << r.services.media1.value_or("none") << " media2=" << r.services.media2.value_or("none")
     << " uri=" << r.uri.value_or("none") << " fault=" << r.auth_fault << " profiles:";
  for (const auto& p : r.profiles)
    os << " [" << p.token << "|" << p.name.value_or("none") << "|" << p.width << "x" << p.height << "]";
  return os;
}

// Builds an expected timestamp from a calendar day plus a time of day.
sys_seconds at_second(date::sys_days day, seconds s) { return sys_seconds(day) + s; }

TEST(OnvifReplyFixtures, GiveEachReaderItsResult) {
  struct Row {
    std::string file;
    Readings expected;
  };
  const Row rows[] = {
      {"date_time.xml", {at_second(2024_y / 5 / 1, 8h + 30min + 5s), {}, {}, {}, false}},
      {"services.xml",
       {{}, {"http://192.168.1.20/onvif/Media", "http://192.168.1.20/onvif/Media2"}, {}, {}, false}},
      {"profiles_media1.xml",
       {{}, {}, {{"Profile_1", "mainStream", 2560, 1440, {}}, {"Profile_2", "subStream", 640, 360, {}}}, {}, false}},
      // "Main &amp; Lobby": the blank after a reference starts a new run and is skipped.
      {"profiles_media2.xml",
       {{}, {},
        {{"main_0", "Main &Lobby", 1920, 1080, {}}, {"sub_1", "Sub", 704, 576, {}}, {"audio_only", "Audio", 0, 0, {}}},
        {}, false}},
      {"stream_uri_media1.xml",
       {{}, {}, {}, "rtsp://192.168.1.20:554/Streaming/Channels/101?transportmode=unicast&profile=Profile_1", false}},
      {"stream_uri_media2.xml", {{}, {}, {}, "rtsp://192.168.1.20/stream1?channel=1&subtype=0", false}},
      {"fault_not_authorized.xml", {{}, {}, {}, {}, true}},
      {"fault_sender_not_authorized.xml", {{}, {}, {}, {}, true}},
      {"fault_invalid_arg.xml", {{}, {}, {}, {}, false}},
  };
  // Each fixture is checked whole first, then as prefixes taken every 7 bytes.
  for (const auto& row : rows) {
    std::string reply = onvif_fixture(row.file);
    EXPECT_EQ(read_all(reply), row.expected) << row.file;
    // A document cut anywhere never yields more than the whole one.
    for (std::size_t cut = 0; cut < reply.size(); cut += 7) {
      // Only the profile count is bounded for a prefix, since a cut may lose a profile that is
      // still open but must never add one.
      Readings part = read_all(std::string_view(reply).substr(0, cut));
      EXPECT_LE(part.profiles.size(), row.expected.profiles.size()) << row.file << " cut at " << cut;
    }
  }
}

// Time comes before Date and every child carries the tt: prefix, so the rows show that the reader
// goes by local element names rather than by order.
std::string utc_reply(std::string_view year, std::string_view month, std::string_view day, std::string_view hour,
                      std::string_view minute, std::string_view second) {
  return "<tt:UTCDateTime><tt:Time><tt:Hour>" + std::string(hour) + "</tt:Hour><tt:Minute>" + std::string(minute) +
         "</tt:Minute><tt:Second>" + std::string(second) + "</tt:Second></tt:Time><tt:Date><tt:Year>" +
         std::string(year) + "</tt:Year><tt:Month>" + std::string(month) + "</tt:Month><tt:Day>" + std::string(day) +
         "</tt:Day></tt:Date></tt:UTCDateTime>";
}

// The date must be valid, leap-year rules included. A second above 59 is clamped to 59, but an
// hour of 24, a minute of 60 or a negative second rejects the reply. Signs and leading zeros are
// accepted, fractions are not, and years span the signed 32-bit range. A slot repeated in a later
// UTCDateTime overrides the earlier one only when its text parses. A missing slot gives no result.
TEST(ParseSystemDateAndTime, ValidatesTheDateAndClampsTheSecond) {
  struct Case {
    std::string reply;
    std::optional<sys_seconds> expected;
  };
  const Case cases[] = {
      {utc_reply("2024", "2", "29", "23", "59", "60"), at_second(2024_y / 2 / 29, 23h + 59min + 59s)},
      {utc_reply("2024", "2", "29", "23", "59", "4294967295"), at_second(2024_y / 2 / 29, 23h + 59min + 59s)},
      {utc_reply("2000", "2", "29", "0", "0", "0"), at_second(2000_y / 2 / 29, 0s)},
      {utc_reply("1900", "2", "29", "0", "0", "0"), std::nullopt},
      {utc_reply("2024", "2", "30", "0", "0", "0"), std::nullopt},
      {utc_reply("2024", "4", "31", "0", "0", "0"), std::nullopt},
      {utc_reply("2024", "13", "1", "0", "0", "0"), std::nullopt},
      {utc_reply("2024", "0", "1", "0", "0", "0"), std::nullopt},
      {utc_reply("2024", "1", "0", "0", "0", "0"), std::nullopt},
      {utc_reply("2024", "1", "1", "24", "0", "0"), std::nullopt},
      {utc_reply("2024", "1", "1", "0", "60", "0"), std::nullopt},
      {utc_reply("2024", "1", "1", "0", "0", "-1"), std::nullopt},
      {utc_reply("2024", "+7", "07", "0", "0", "0"), at_second(2024_y / 7 / 7, 0s)},
      {utc_reply("2024", "7.0", "1", "0", "0", "0"), std::nullopt},
      {utc_reply("2024", " 7", "1", "0", "0", "0"), at_second(2024_y / 7 / 1, 0s)},  // texts arrive trimmed
      {utc_reply("1969", "12", "31", "23", "59", "59"), sys_seconds(-1s)},
      {utc_reply("-1", "3", "1", "0", "0", "0"), sys_seconds(days(-719834))},
      {utc_reply("2147483647", "12", "31", "23", "59", "59"), sys_seconds(67767976233532799s)},
      {utc_reply("-2147483648", "1", "1", "0", "0", "0"), sys_seconds(-67768100567971200s)},
      {utc_reply("2147483648", "1", "1", "0", "0", "0"), std::nullopt},
      // Only UTCDateTime counts; a later value of a slot wins.
      {"<LocalDateTime>" + utc_reply("2024", "1", "1", "0", "0", "0").substr(14), std::nullopt},
      {utc_reply("2024", "1", "1", "0", "0", "0") + "<UTCDateTime><Date><Day>2</Day></Date></UTCDateTime>",
       at_second(2024_y / 1 / 2, 0s)},
      {utc_reply("2024", "1", "1", "0", "0", "0") + "<UTCDateTime><Date><Day>x</Day></Date></UTCDateTime>",
       at_second(2024_y / 1 / 1, 0s)},
      {"<UTCDateTime><Date><Year>2024</Year><Month>1</Month></Date></UTCDateTime>", std::nullopt},
      {"not xml at all", std::nullopt},
  };
  // The reply text is printed on failure to identify the row.
  for (const auto& c : cases) EXPECT_EQ(parse_system_date_and_time(c.reply), c.expected) << c.reply;
}

TEST(ParseServices, MatchesMediaNamespacesExactlyAfterTrailingSlashes) {
  // Builds one Service element whose Namespace and XAddr are direct children.
  auto svc = [](std::string ns, std::string addr) {
    return "<Service><Namespace>" + ns + "</Namespace><XAddr>" + addr + "</XAddr></Service>";
  };
  const std::string m1 = "http://www.onvif.org/ver10/media/wsdl", m2 = "http://www.onvif.org/ver20/media/wsdl";
  struct Case {
    std::string reply;
    MediaServices expected;
  };
  // Namespaces are compared with case and only after trailing slashes are removed. An empty or
  // missing XAddr gives nothing, and a later matching Service replaces an earlier one.
  const Case cases[] = {
      {"<r>" + svc(m2 + "//", "http://a/m2") + "</r>", {std::nullopt, "http://a/m2"}},
      {"<r>" + svc("http://www.onvif.org/VER10/media/wsdl", "http://a/m1") + "</r>", {}},
      {"<r>" + svc(m1, "") + "</r>", {}},
      {"<r><Service><Namespace>" + m1 + "</Namespace></Service></r>", {}},
      {"<r>" + svc(m1, "http://a/first") + svc(m1, "http://a/second") + "</r>", {"http://a/second", std::nullopt}},
      // A nested Service is ignored; its children are not direct children of the open one.
      {"<r><Service><Namespace>" + m1 + "</Namespace>" + svc(m2, "http://a/inner") +
           "<XAddr>http://a/outer</XAddr></Service></r>",
       {"http://a/outer", std::nullopt}},
      // Namespace deeper than a direct child does not count.
      {"<r><Service><X><Namespace>" + m1 + "</Namespace></X><XAddr>http://a/m1</XAddr></Service></r>", {}},
      // A Service still open at the end is lost.
      {"<r>" + svc(m1, "http://a/m1") + "<Service><Namespace>" + m2 + "</Namespace><XAddr>http://a/m2</XAddr>",
       {"http://a/m1", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_services(c.reply), c.expected) << c.reply;
}

TEST(ParseProfiles, ReadsTokensNamesAndResolutions) {
  struct Case {
    std::string reply;
    std::vector<StreamProfile> expected;
  };
  // A profile needs a non-empty token, read from the first attribute whose local name is token, so
  // tt:token='p1' token='p2' gives p1. References in the token are resolved. An unknown reference
  // or a bare '&' drops the profile. Tabs, CR LF pairs and lone LF each become a single blank. The
  // name comes from the first direct-child Name only.
  const Case cases[] = {
      {"<r><Profiles><Name>n</Name></Profiles></r>", {}},
      {"<r><Profiles token=\"\"><Name>n</Name></Profiles></r>", {}},
      {"<r><Profiles token=\"p1\"/></r>", {}},
      {"<r><Profiles tt:token='p1' token='p2'/><Profiles other='x' tt:token='p1'><Name>a</Name></Profiles></r>",
       {{"p1", "a", 0, 0, {}}}},
      {"<r><Profiles token=\"a&amp;b&#x41;\"></Profiles></r>", {{"a&bA", {}, 0, 0, {}}}},
      {"<r><Profiles token=\"a&nbsp;b\"></Profiles></r>", {}},
      {"<r><Profiles token=\"a&b\"></Profiles></r>", {}},
      {"<r><Profiles token=\"a\tb\r\nc\nd\"></Profiles></r>", {{"a b c d", {}, 0, 0, {}}}},
      {"<r><Profiles token=\"p\"><VideoSourceConfiguration><Name>vs</Name></VideoSourceConfiguration>"
       "<Name>first</Name><Name>second</Name></Profiles></r>",
       {{"p", "first", 0, 0, {}}}},
      {"<r><Profiles token=\"p\"><A><Resolution><Width>0</Width><Height>abc</Height></Resolution></A>"
       "<B><C><Resolution><Width>1280</Width><Height>720</Height></Resolution></C></B>"
       "<Resolution><Width>99</Width></Resolution><Bounds><Width>5</Width></Bounds></Profiles></r>",
       {{"p", {}, 1280, 720, {}}}},
      {"<r><Profiles token=\"p\"><Resolution><Width>4294967296</Width><Height>-1</Height></Resolution></Profiles></r>",
       {{"p", {}, 0, 0, {}}}},
      // A nested Profiles is ignored; its end tag closes nothing of the outer one.
      {"<r><Profiles token=\"outer\"><Profiles token=\"inner\"><Name>in</Name></Profiles><Name>out</Name></Profiles>"
       "</r>",
       {{"outer", "out", 0, 0, {}}}},
      // A profile still open at the end is dropped.
      {"<r><Profiles token=\"a\"></Profiles><Profiles token=\"b\"><Name>x</Name>", {{"a", {}, 0, 0, {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_profiles(c.reply), c.expected) << c.reply;
}

TEST(ParseStreamUri, TakesTheFirstNonBlankUriText) {
  struct Case {
    std::string reply;
    std::optional<std::string> expected;
  };
  // The first Uri, matched on its local name with case, whose trimmed text is not blank wins.
  // Known references are resolved, an unknown one such as &nbsp; is dropped, a bare '&' stays as
  // text, and CDATA content is taken as it stands.
  const Case cases[] = {
      {"<r><Uri>rtsp://a/1</Uri><Uri>rtsp://a/2</Uri></r>", "rtsp://a/1"},
      {"<r><Uri>   </Uri><x:Uri>rtsp://a/2</x:Uri></r>", "rtsp://a/2"},
      {"<r><Uri>\n  rtsp://a/1?x=1&amp;y=2 \n</Uri></r>", "rtsp://a/1?x=1&y=2"},
      {"<r><Uri>rtsp://a/1?x=1&y=2</Uri></r>", "rtsp://a/1?x=1&y=2"},
      {"<r><Uri>rtsp://a/&nbsp;1</Uri></r>", "rtsp://a/1"},
      {"<r><Uri><![CDATA[rtsp://a/<1>]]></Uri></r>", "rtsp://a/<1>"},
      {"<r><Uri>rtsp://a/1", std::nullopt},  // pending text at the end is never delivered
      {"<r><uri>rtsp://a/1</uri></r>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stream_uri(c.reply), c.expected) << c.reply;
}

// Each text is tested on its own and only when it sits inside an element nested under Fault, not
// directly in Fault. Letter case is ignored, so "HTTP 401 UNAUTHORIZED" matches. A phrase split
// across two elements does not match. A character reference is resolved before the test, so
// not&#x20;authorized matches.
TEST(FaultIsAuthFailure, LooksOnlyInsideFaultChildrenTextByText) {
  struct Case {
    std::string reply;
    bool expected;
  };
  const Case cases[] = {
      {"<Fault><Code><Subcode><Value>ter:NotAuthorized</Value></Subcode></Code></Fault>", true},
      {"<s:Fault><s:Reason><s:Text>Sender not Authorized</s:Text></s:Reason></s:Fault>", true},
      {"<Fault><Reason>Authentication-Failed!</Reason></Fault>", true},
      {"<Fault><Reason>HTTP 401 UNAUTHORIZED</Reason></Fault>", true},
      {"<Fault><Reason>ter:InvalidSecurityToken</Reason></Fault>", true},
      {"<Fault><Reason>Access denied</Reason></Fault>", true},
      {"<Fault><Reason>failed authentication</Reason></Fault>", true},
      {"<Fault><Reason>not authenticated</Reason></Fault>", true},
      {"<Fault><Reason>invalid argument</Reason></Fault>", false},
      {"<Body><Text>NotAuthorized</Text></Body>", false},
      {"<Fault>NotAuthorized</Fault>", false},
      {"<Fault>NotAuthorized<Code/></Fault>", false},
      {"<Fault><A>Not</A><B>Authorized</B></Fault>", false},
      {"<Fault><A>Not</A></Fault><Reason>Authorized</Reason>", false},
      {"<Fault><A>N\xC3\xB6tAuthorized</A></Fault>", false},
      {"<Fault><A>not&#x20;authorized</A></Fault>", true},
      {"<Fault></Fault><Other><Text>NotAuthorized</Text></Other>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_is_auth_failure(c.reply), c.expected) << c.reply;
}

// Records every visitor call, to show the walker's own rules.
class Recorder : public XmlPathVisitor {
 public:
  // Every callback appends to this one string, with a trailing blank after each entry.
  std::string log;
  // A path renders as /a/b, and an empty path, with no element open, renders as nothing, as in
  // T(leading).
  static std::string join(const XmlPath& path) {
    std::string out;
    for (const auto& n : path) out += "/" + n;
    return out;
  }
  void on_start(const XmlPath& path, const std::vector<XmlAttribute>& attrs) override {
    log += "S" + join(path);
    // Attributes are logged by local name, with their prefix dropped.
    for (const auto& a : attrs) log += "[" + a.local_name + "=" + a.value + "]";
    log += " ";
  }
  void on_text(const XmlPath& path, std::string_view text) override {
    log += "T" + join(path) + "(" + std::string(text) + ") ";
  }
  void on_end(const XmlPath& path) override { log += "E" + join(path) + " "; }
};

TEST(WalkXml, DeliversTrimmedTextAtTheNextTagWithTheCurrentPath) {
  struct Case {
    std::string input, expected;
  };
  // Text is collected, trimmed and delivered at the next start or end tag with the path open at
  // that moment. Text split by comments, processing instructions or self-closing tags arrives as
  // one piece, and self-closing tags produce no callbacks of their own. Only the first prefix is
  // cut from a name, so a:b:c logs as b:c. An end tag closes the innermost open element whatever
  // its name, and end tags with nothing open are ignored. The characters around x in the sixth
  // row, one of them given by a reference, are trimmed as well. Text at the end, or before an
  // unterminated tag, is never delivered.
  const Case cases[] = {
      {"<a>x<b>y</b>z</a>", "S/a T/a(x) S/a/b T/a/b(y) E/a/b T/a(z) E/a "},
      {"lead<a/>ing<r>", "T(leading) S/r "},
      {"<a>t<e/>u<!-- c -->v<?pi?>w</a>", "S/a T/a(tuvw) E/a "},
      {"<a:b:c x:y:z='1'>t</q>", "S/b:c[y:z=1] T/b:c(t) E/b:c "},
      {"</stray><a>t</b></c>", "S/a T/a(t) E/a "},
      {"<a>&#x2003;\xC2\xA0x\xE3\x80\x80</a>", "S/a T/a(x) E/a "},
      {"<a>tail", "S/a "},
      {"<a>t<b", "S/a "},
  };
  for (const auto& c : cases) {
    Recorder r;
    walk_xml(c.input, r);
    EXPECT_EQ(r.log, c.expected) << c.input;
  }
}

TEST(WalkXml, StopsAtTheSixtyFifthStartTagAfterFlushing) {
  std::string doc;
  for (int i = 0; i < 64; ++i) doc += "<e>";
  doc += "<Uri>deep</Uri>";
  std::string shallow;
  for (int i = 0; i < 63; ++i) shallow += "<e>";
  // Sixty-three wrappers put Uri at depth 64, which is still read.
  EXPECT_EQ(parse_stream_uri(shallow + "<Uri>63</Uri>"), "63");  // the 64th level is read
  // Sixty-four wrappers make Uri the 65th start tag, so the walk stops before its text.
  EXPECT_EQ(parse_stream_uri(doc), std::nullopt);                // the 65th is not
  Recorder r;
  // The first 192 bytes are the 64 "<e>" tags, so <f> is the 65th start tag; "pending" must be
  // flushed before the walk stops and f is never reported.
  walk_xml(doc.substr(0, 64 * 3) + "pending<f>", r);
  EXPECT_NE(r.log.find("(pending)"), std::string::npos);
  EXPECT_EQ(r.log.find("/f"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::discovery
