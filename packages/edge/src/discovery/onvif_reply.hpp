#pragma once
// Readers of ONVIF SOAP replies: camera clock, media services, profiles,
// stream URI and authentication faults. They never fail: what cannot be read
// is absent, and a broken document yields what was read before the break.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/records.hpp"

namespace ombrix::discovery {

inline constexpr std::string_view kMedia1Namespace = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kMedia2Namespace = "http://www.onvif.org/ver20/media/wsdl";

// Local names: the part after the first ':' ("a:b:c" gives "b:c").
using XmlPath = std::vector<std::string>;

struct XmlAttribute {
  std::string name;  // qualified, as written
  std::string local_name;
  // TAB, LF, CR and CRLF read as one blank each, references resolved; an
  // unknown reference or a dangling "&" makes the whole value "".
  std::string value;
};

// What walk_xml calls. Texts arrive trimmed and never empty, at the next
// start or end tag, with the path at that moment.
class XmlPathVisitor {
 public:
  virtual ~XmlPathVisitor() = default;
  // `path` includes the new element.
  virtual void on_start(const XmlPath& path, const std::vector<XmlAttribute>& attrs) = 0;
  virtual void on_text(const XmlPath& path, std::string_view text) = 0;
  // `path` still includes the ending element.
  virtual void on_end(const XmlPath& path) = 0;
};

inline constexpr std::size_t kMaxXmlDepth = 64;

// Walks `text` with the lenient tokenizer. Empty-element tags, comments,
// declarations, PIs and DOCTYPEs are ignored; every end tag closes the
// innermost open element whatever its name; the walk ends at the end of the
// input, at a tokenizer error, or at a start tag that would make the path
// deeper than 64. Pending text is not delivered at the end.
void walk_xml(std::string_view text, XmlPathVisitor& visitor);

// The last name of the path, or "" for an empty path.
std::string_view current_element_name(const XmlPath& path);

struct MediaServices {
  std::optional<std::string> media1;  // address of the ver10 media service
  std::optional<std::string> media2;  // address of the ver20 media service

  bool operator==(const MediaServices&) const = default;
};

// The UTCDateTime of a GetSystemDateAndTime reply, whole seconds. Any 32-bit
// year is accepted; a second above 59 reads as 59.
std::optional<std::chrono::sys_seconds> parse_system_date_and_time(std::string_view reply);

MediaServices parse_services(std::string_view reply);

// Profiles with a non-empty token, in document order; `rtsp_uri` is absent.
std::vector<StreamProfile> parse_profiles(std::string_view reply);

// The first Uri text of the document.
std::optional<std::string> parse_stream_uri(std::string_view reply);

// Whether the document's first element is a SOAP Envelope (any prefix).
bool is_soap_envelope(std::string_view reply);

// Whether the text of an element inside a SOAP Fault names an authentication
// failure (NotAuthorized, "Sender not Authorized", ...).
bool fault_is_auth_failure(std::string_view reply);

}  // namespace ombrix::discovery
