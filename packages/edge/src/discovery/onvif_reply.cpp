#include "discovery/onvif_reply.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "discovery/util.hpp"
#include "discovery/xml.hpp"

namespace ombrix::discovery {

namespace {

std::string onvif_local_name(std::string_view qname) {
  auto colon = qname.find(':');
  return std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string attribute_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out.push_back(' ');
    } else if (c == '\t' || c == '\n') {
      out.push_back(' ');
    } else if (c == '&') {
      std::size_t j = i + 1;
      while (j < raw.size() && raw[j] != ';' && raw[j] != '<' && raw[j] != '&' && !is_xml_space(raw[j])) ++j;
      if (j >= raw.size() || raw[j] != ';') return {};
      auto resolved = xml::resolve_reference(raw.substr(i + 1, j - i - 1));
      if (!resolved) return {};
      out += *resolved;
      i = j;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view parent_element_name(const XmlPath& path) {
  return path.size() < 2 ? std::string_view() : std::string_view(path[path.size() - 2]);
}

}  // namespace

std::string_view current_element_name(const XmlPath& path) {
  return path.empty() ? std::string_view() : std::string_view(path.back());
}

void walk_xml(std::string_view text, XmlPathVisitor& visitor) {
  xml::XmlPull reader(text, xml::Mode::Lenient);
  XmlPath path;
  std::string pending;
  auto flush = [&] {
    std::string_view trimmed = trim_unicode_ws(pending);
    if (!trimmed.empty()) visitor.on_text(path, trimmed);
    pending.clear();
  };
  while (true) {
    xml::Event ev = reader.next();
    switch (ev.kind) {
      case xml::EventKind::Text:
      case xml::EventKind::CData:
        pending += ev.text;
        break;
      case xml::EventKind::Ref:
        if (auto resolved = xml::resolve_reference(ev.name)) pending += *resolved;
        break;
      case xml::EventKind::Start: {
        flush();
        if (path.size() >= kMaxXmlDepth) return;
        path.push_back(onvif_local_name(ev.name));
        std::vector<XmlAttribute> attrs;
        for (const auto& raw : xml::parse_attrs(ev.text))
          attrs.push_back({std::string(raw.name), onvif_local_name(raw.name), attribute_value(raw.value)});
        visitor.on_start(path, attrs);
        break;
      }
      case xml::EventKind::End:
        flush();
        if (path.empty()) break;
        visitor.on_end(path);
        path.pop_back();
        break;
      case xml::EventKind::Empty:
      case xml::EventKind::Comment:
      case xml::EventKind::Decl:
      case xml::EventKind::PI:
      case xml::EventKind::DocType:
        break;
      case xml::EventKind::Eof:
      case xml::EventKind::Error:
        return;
    }
  }
}

// --- date and time ---------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant), in 64 bits
// so that every 32-bit year fits.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

class DateTimeVisitor : public XmlPathVisitor {
 public:
  enum Slot { Year, Month, Day, Hour, Minute, Second };
  std::array<std::optional<std::int64_t>, 6> slots;

  void on_start(const XmlPath&, const std::vector<XmlAttribute>&) override {}
  void on_end(const XmlPath&) override {}
  void on_text(const XmlPath& path, std::string_view text) override {
    bool in_utc = false;
    for (const auto& name : path) in_utc = in_utc || name == "UTCDateTime";
    if (!in_utc) return;
    auto value = parse_i64_signed(text);
    if (!value) return;
    std::string_view parent = parent_element_name(path), current = current_element_name(path);
    std::optional<Slot> slot;
    if (parent == "Date") {
      if (current == "Year") slot = Year;
      if (current == "Month") slot = Month;
      if (current == "Day") slot = Day;
    } else if (parent == "Time") {
      if (current == "Hour") slot = Hour;
      if (current == "Minute") slot = Minute;
      if (current == "Second") slot = Second;
    }
    if (slot) slots[*slot] = *value;
  }
};

}  // namespace

std::optional<std::chrono::sys_seconds> parse_system_date_and_time(std::string_view reply) {
  DateTimeVisitor v;
  walk_xml(reply, v);
  for (const auto& s : v.slots)
    if (!s) return std::nullopt;
  const std::int64_t year = *v.slots[0];
  if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  for (std::size_t i = 1; i < v.slots.size(); ++i)
    if (*v.slots[i] < 0 || *v.slots[i] > 0xFFFFFFFFll) return std::nullopt;
  const std::int64_t month = *v.slots[1], day = *v.slots[2], hour = *v.slots[3], minute = *v.slots[4];
  const std::int64_t second = std::min<std::int64_t>(*v.slots[5], 59);
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const std::int64_t last = month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > last || hour > 23 || minute > 59) return std::nullopt;
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

// --- services --------------------------------------------------------------

namespace {

class ServicesVisitor : public XmlPathVisitor {
 public:
  MediaServices result;

  void on_start(const XmlPath& path, const std::vector<XmlAttribute>&) override {
    if (current_element_name(path) == "Service" && !depth_) {
      depth_ = path.size();
      namespace_.clear();
      address_.clear();
    }
  }
  void on_text(const XmlPath& path, std::string_view text) override {
    if (!depth_ || path.size() != *depth_ + 1) return;
    if (current_element_name(path) == "Namespace") namespace_ = text;
    if (current_element_name(path) == "XAddr") address_ = text;
  }
  void on_end(const XmlPath& path) override {
    if (!depth_ || path.size() != *depth_ || current_element_name(path) != "Service") return;
    depth_.reset();
    if (address_.empty()) return;
    std::string_view ns = namespace_;
    while (!ns.empty() && ns.back() == '/') ns.remove_suffix(1);
    if (ns == kMedia1Namespace) result.media1 = address_;
    if (ns == kMedia2Namespace) result.media2 = address_;
  }

 private:
  std::optional<std::size_t> depth_;
  std::string namespace_, address_;
};

}  // namespace

MediaServices parse_services(std::string_view reply) {
  ServicesVisitor v;
  walk_xml(reply, v);
  return v.result;
}

// --- profiles --------------------------------------------------------------

namespace {

class ProfilesVisitor : public XmlPathVisitor {
 public:
  std::vector<StreamProfile> result;

  void on_start(const XmlPath& path, const std::vector<XmlAttribute>& attrs) override {
    if (current_element_name(path) != "Profiles" || depth_) return;
    depth_ = path.size();
    profile_ = StreamProfile{};
    for (const auto& a : attrs) {
      if (a.local_name == "token") {
        profile_->token = a.value;
        break;
      }
    }
  }
  void on_text(const XmlPath& path, std::string_view text) override {
    if (!depth_ || !profile_) return;
    std::string_view current = current_element_name(path);
    if (current == "Name" && path.size() == *depth_ + 1 && !profile_->name) {
      profile_->name = std::string(text);
    } else if (parent_element_name(path) == "Resolution" && path.size() > *depth_) {
      std::uint32_t* field = current == "Width" ? &profile_->width : current == "Height" ? &profile_->height : nullptr;
      if (field && *field == 0) *field = parse_u32_plus(text).value_or(0);
    }
  }
  void on_end(const XmlPath& path) override {
    if (!depth_ || path.size() != *depth_ || current_element_name(path) != "Profiles") return;
    depth_.reset();
    if (profile_ && !profile_->token.empty()) result.push_back(std::move(*profile_));
    profile_.reset();
  }

 private:
  std::optional<std::size_t> depth_;
  std::optional<StreamProfile> profile_;
};

}  // namespace

std::vector<StreamProfile> parse_profiles(std::string_view reply) {
  ProfilesVisitor v;
  walk_xml(reply, v);
  return std::move(v.result);
}

// --- stream URI ------------------------------------------------------------

namespace {

class StreamUriVisitor : public XmlPathVisitor {
 public:
  std::optional<std::string> result;

  void on_start(const XmlPath&, const std::vector<XmlAttribute>&) override {}
  void on_end(const XmlPath&) override {}
  void on_text(const XmlPath& path, std::string_view text) override {
    if (!result && current_element_name(path) == "Uri") result = std::string(text);
  }
};

}  // namespace

std::optional<std::string> parse_stream_uri(std::string_view reply) {
  StreamUriVisitor v;
  walk_xml(reply, v);
  return std::move(v.result);
}

// --- faults ----------------------------------------------------------------

namespace {

class FaultVisitor : public XmlPathVisitor {
 public:
  bool found = false;

  void on_start(const XmlPath& path, const std::vector<XmlAttribute>&) override {
    if (current_element_name(path) == "Fault" && !depth_) depth_ = path.size();
  }
  void on_text(const XmlPath& path, std::string_view text) override {
    if (!depth_ || path.size() <= *depth_) return;
    std::string reduced;
    for (char c : text) {
      if (c >= 'A' && c <= 'Z') reduced.push_back(static_cast<char>(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) reduced.push_back(c);
    }
    static constexpr std::string_view phrases[] = {"notauthorized",        "unauthorized",     "failedauthentication",
                                                   "authenticationfailed", "notauthenticated", "invalidsecuritytoken",
                                                   "accessdenied"};
    for (auto phrase : phrases)
      if (reduced.find(phrase) != std::string::npos) found = true;
  }
  void on_end(const XmlPath& path) override {
    if (depth_ && path.size() == *depth_ && current_element_name(path) == "Fault") depth_.reset();
  }

 private:
  std::optional<std::size_t> depth_;
};

}  // namespace

bool fault_is_auth_failure(std::string_view reply) {
  FaultVisitor v;
  walk_xml(reply, v);
  return v.found;
}

bool is_soap_envelope(std::string_view reply) {
  xml::XmlPull reader(reply, xml::Mode::Lenient);
  for (;;) {
    xml::Event e = reader.next();
    if (e.kind == xml::EventKind::Start || e.kind == xml::EventKind::Empty) {
      auto colon = e.name.rfind(':');
      return (colon == std::string_view::npos ? e.name : e.name.substr(colon + 1)) == "Envelope";
    }
    if (e.kind == xml::EventKind::Eof || e.kind == xml::EventKind::Error) return false;
  }
}

}  // namespace ombrix::discovery
