/*
 * Parses the agent's command line into one CliCommand, or into a ParseExit that carries help or
 * error text. parse_cli reads the words stored by set_process_words, so that call must come first.
 * parse_words builds the subcommand table, checks UTF-8, answers the help forms and hands the
 * chosen subcommand to match_sub. match_sub gathers values and flags into a Matched, fills
 * defaults and builds the command with to_command. Every usage problem, even a bad number or
 * address met in to_command, is thrown as UsageError; parse_words' one catch turns it into status
 * 2 with text for stderr. Help exits 0 on stdout.
 */
#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/error.hpp"
#include "base/out.hpp"
#include "base/text.hpp"
#include "config/config_path.hpp"
#include "platform/stderr.hpp"

namespace ombrix::cli {

namespace {

constexpr std::string_view kHelpDescription = "Print this message or the help of the given subcommand";

// Declaration helpers (a designated initializer would have to spell every field).
OptionSpec value_option(std::string_view id, char short_name, std::string_view value_name, bool required,
                        std::string_view help = {}) {
  OptionSpec o;
  o.id = id;
  o.short_name = short_name;
  o.value_name = value_name;
  o.required = required;
  o.help = help;
  return o;
}

OptionSpec with_default(OptionSpec o, std::string_view value) {
  o.default_value = value;
  return o;
}

OptionSpec flag_option(std::string_view id, std::string_view help, std::string_view long_help = {}) {
  OptionSpec o;
  o.id = id;
  o.help = help;
  o.long_help = long_help;
  return o;
}

// An empty default: match_sub then always stores a config value, and help shows in its place the
// path resolve_config_path gives for empty text.
OptionSpec config_option() { return with_default(value_option("config", 'c', "CONFIG", false), ""); }

// A usage error, carried to parse_words' single exit point.
struct UsageError {
  std::string message;
  const SubcommandSpec* sub;  // whose usage line to show; null: the top level
};

std::string program_name(const std::vector<std::string>& words) {
  std::string_view first = words.empty() ? std::string_view() : std::string_view(words.front());
  // The file name alone: after the last slash (on Windows, of either kind).
  const char separators[] = {'/', static_cast<char>(std::filesystem::path::preferred_separator), '\0'};
  auto slash = first.find_last_of(separators);
  if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
  // Example: /usr/bin/ombrix gives ombrix. An empty first word, no words at all, or a word ending
  // in a separator falls back to ombrix. The name is made valid UTF-8 because help and errors
  // print it.
  return first.empty() ? "ombrix" : text::utf8_lossy(first);
}

// True only when the word has no ill-formed run, since utf8_lossy changes the text exactly there.
bool is_valid_utf8(std::string_view word) { return text::utf8_lossy(word) == word; }

std::string option_syntax(const OptionSpec& option) {
  std::string s = long_name(option);
  if (!option.value_name.empty()) s.append(" <").append(option.value_name).append(">");
  return s;
}

std::string usage_line(std::string_view program, const SubcommandSpec* sub) {
  std::string s = "Usage: ";
  s.append(program);
  if (sub == nullptr) return s + " <COMMAND>";
  s.append(" ").append(sub->name);
  s.append(" [OPTIONS]");  // -h at least
  // Example for add-camera: Usage: ombrix add-camera [OPTIONS] --label <LABEL> --url <URL>;
  // optional options appear only as [OPTIONS].
  for (const auto& o : sub->options) {
    if (o.required) s.append(" ").append(option_syntax(o));
  }
  return s;
}

// Where a command without --config looks for the configuration, as help shows it.
std::string default_config_text(const platform::KnownFolders& folders) {
  return text::console_safe(text::display(resolve_config_path("", folders)));
}

std::string top_help(const CommandSpec& spec, std::string_view program, std::string_view config_path) {
  // Names are padded to the longest name plus two, at least four for help; with discover-cameras
  // (16 code points) the descriptions start 18 columns past the indent.
  std::size_t width = 4;  // "help"
  for (const auto& sub : spec.subcommands) width = std::max(width, text::code_points(sub.name));
  std::string s(spec.description);
  s.append("\n\n").append(usage_line(program, nullptr)).append("\n\nCommands:\n");
  for (const auto& sub : spec.subcommands) {
    s.append("  ").append(text::pad_right(sub.name, width + 2)).append(sub.description).append("\n");
  }
  s.append("  ").append(text::pad_right("help", width + 2)).append(kHelpDescription).append("\n");
  s.append("\nOptions:\n  -h, --help  Print help\n");
  s.append("\nConfiguration file: ").append(config_path).append(" (--config <CONFIG> after the command names another)\n");
  return s;
}

// The help of the `help` subcommand itself.
std::string help_help(std::string_view program) {
  std::string s(kHelpDescription);
  s.append("\n\nUsage: ").append(program).append(" help [COMMAND]\n\nArguments:\n");
  s.append("  [COMMAND]  Print help for the subcommand\n");
  return s;
}

// One option's left column: "-c, --config <CONFIG>" or "    --main-url <MAIN_URL>".
std::string option_column(const OptionSpec& option) {
  std::string s = option.short_name != 0 ? std::string("-") + option.short_name + ", " : std::string("    ");
  return s + option_syntax(option);
}

std::string indent_lines(std::string_view text, std::string_view indent) {
  std::string s;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Empty lines get no indent, so no trailing blanks appear; every line, the last one included,
    // ends in a line feed.
    if (!line.empty()) s.append(indent).append(line);
    s.append("\n");
    if (nl == std::string_view::npos) return s;
    start = nl + 1;
  }
}

std::string sub_help(const SubcommandSpec& sub, std::string_view program, bool long_form,
                     std::string_view config_path) {
  // The configuration's default is the empty text: shown as the path it gives.
  const auto shown_default = [&](const OptionSpec& o) -> std::optional<std::string_view> {
    // The config option always shows the resolved path even though its default is empty; other
    // empty defaults are not shown.
    if (o.id == "config") return config_path;
    if (o.default_value && !o.default_value->empty()) return o.default_value;
    return std::nullopt;
  };
  // The short help hints at --help only when some option has a longer text to show there.
  bool has_long_help = std::any_of(sub.options.begin(), sub.options.end(),
                                   [](const OptionSpec& o) { return !o.long_help.empty(); });
  OptionSpec help_option = flag_option("help", "");
  help_option.short_name = 'h';
  help_option.help = long_form ? "Print help (see a summary with '-h')"
                               : (has_long_help ? "Print help (see more with '--help')" : "Print help");
  // A copy, so the generated -h/--help entry is listed last without touching the spec.
  std::vector<OptionSpec> options = sub.options;
  options.push_back(help_option);

  std::string s(sub.description);
  s.append("\n\n").append(usage_line(program, &sub)).append("\n\nOptions:\n");
  if (long_form) {
    for (std::size_t i = 0; i < options.size(); ++i) {
      const OptionSpec& o = options[i];
      if (i > 0) s.append("\n");
      s.append("  ").append(option_column(o)).append("\n");
      std::string_view help = o.long_help.empty() ? o.help : o.long_help;
      if (!help.empty()) s.append(indent_lines(help, "          "));
      if (auto shown = shown_default(o)) {
        // In the long form a blank line separates help text from its default, and the i > 0 check
        // above puts blank lines between options.
        if (!help.empty()) s.append("\n");
        s.append("          [default: ").append(*shown).append("]\n");
      }
    }
    return s;
  }
  std::size_t width = 0;
  // Width is measured over every option, help included, so all help texts start two blanks past
  // the widest left column.
  for (const auto& o : options) width = std::max(width, text::code_points(option_column(o)));
  for (const auto& o : options) {
    std::string line = "  " + text::pad_right(option_column(o), width + 2) + std::string(o.help);
    // With no help text the default follows the padding directly; blanks left by padding an option
    // with neither help nor default are trimmed next.
    if (auto shown = shown_default(o)) line.append(o.help.empty() ? "" : " ").append("[default: ").append(*shown).append("]");
    while (!line.empty() && line.back() == ' ') line.pop_back();
    s.append(line).append("\n");
  }
  return s;
}

std::string error_text(std::string_view program, const UsageError& e) {
  return "error: " + e.message + "\n\n" + usage_line(program, e.sub) + "\n\nFor more information, try '--help'.\n";
}

const SubcommandSpec* find_sub(const CommandSpec& spec, std::string_view name) {
  for (const auto& sub : spec.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

std::string ticked(std::string_view word) { return "'" + std::string(word) + "'"; }

// ---- value parsers --------------------------------------------------------

std::uint64_t parse_u64(const std::string& value, const OptionSpec& option, const SubcommandSpec* sub) {
  auto fail = [&](std::string_view why) -> UsageError {
    // Example message: invalid value 'x' for '--timeout-secs <TIMEOUT_SECS>': invalid digit found
    // in string.
    return {"invalid value " + ticked(value) + " for " + ticked(option_syntax(option)) + ": " + std::string(why), sub};
  };
  if (value.empty()) throw fail("cannot parse integer from empty string");
  // Checked before from_chars, so a sign such as +5 or -1 is reported as a bad digit; from_chars
  // then can only overflow, e.g. on 18446744073709551616.
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw fail("invalid digit found in string");
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
  if (ec == std::errc::result_out_of_range) throw fail("number too large to fit in target type");
  if (ec != std::errc() || end != value.data() + value.size()) throw fail("invalid digit found in string");
  return n;
}

// Four decimal numbers 0-255 separated by points; no leading zeros (they
// read as octal elsewhere), no blanks.
std::optional<Ipv4> parse_ipv4_text(std::string_view s) {
  Ipv4 out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // The first three parts end at a point and the last runs to the end, so 1.2.3.4.5 makes the
    // fourth part 4.5, which fails the digit check.
    std::size_t end = i < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, end);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    s.remove_prefix(i < 3 ? end + 1 : end);
  }
  return out;
}

Ipv4 parse_ipv4(const std::string& value, const OptionSpec& option, const SubcommandSpec* sub) {
  auto ip = parse_ipv4_text(value);
  if (!ip) {
    throw UsageError{"invalid value " + ticked(value) + " for " + ticked(option_syntax(option)) +
                         ": invalid IPv4 address syntax",
                     sub};
  }
  return *ip;
}

// ---- matching -------------------------------------------------------------

struct Matched {
  const SubcommandSpec* sub;
  // Keys are views of option ids held in the SubcommandSpec, which stays alive for as long as this
  // value does inside match_sub.
  std::map<std::string_view, std::string> values;  // given or defaulted
  std::set<std::string_view> flags;                // flags given
  const platform::KnownFolders* folders;

  // An undeclared id throws FatalError, which escapes parse_words because only UsageError is
  // caught there.
  const OptionSpec& option(std::string_view id) const {
    for (const auto& o : sub->options) {
      if (o.id == id) return o;
    }
    throw FatalError("option " + std::string(id) + " is not declared");
  }
  // Present for every subcommand that declares config, since match_sub fills in its empty default.
  std::filesystem::path config() const { return resolve_config_path(values.at("config"), *folders); }
  std::string text(std::string_view id) const { return values.at(id); }
  std::optional<std::string> optional_text(std::string_view id) const {
    auto it = values.find(id);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool flag(std::string_view id) const { return flags.count(id) > 0; }
};

CliCommand to_command(const Matched& m) {
  // Each subcommand added in build_subcommands needs a branch here; an unmatched name ends in
  // FatalError below.
  std::string_view name = m.sub->name;
  if (name == "run") return Run{m.config()};
  if (name == "cameras") return CamerasList{m.config()};
  if (name == "add-camera") {
    return CamerasAdd{m.config(), m.text("label"), m.text("url"), m.optional_text("main_url"),
                      m.optional_text("position"), m.optional_text("id")};
  }
  if (name == "remove-camera") return CamerasRemove{m.config(), m.text("id")};
  if (name == "test-camera") return CamerasTest{m.text("url")};
  if (name == "discover-cameras") {
    DiscoverCameras d;
    d.config = m.config();
    // timeout_secs always has a value (default 5), while interface is parsed only when given; a
    // UsageError from either parser reaches parse_words' catch.
    d.timeout_secs = parse_u64(m.text("timeout_secs"), m.option("timeout_secs"), m.sub);
    if (auto v = m.optional_text("interface")) d.interface = parse_ipv4(*v, m.option("interface"), m.sub);
    d.user = m.optional_text("user");
    d.password_stdin = m.flag("password_stdin");
    d.sweep = m.flag("sweep");
    d.add = m.flag("add");
    d.json = m.flag("json");
    return d;
  }
  if (name == "status") return Status{m.config()};
  if (name == "doctor") return Doctor{m.config()};
  if (name == "janitor") return Janitor{m.config()};
  if (name == "version") return Version{};
  throw FatalError("subcommand " + std::string(name) + " has no variant");
}

// The option of `sub` that `word` names as written on a command line
// ("--name", "--name=value" or "-x"), or nullptr.
const OptionSpec* find_option(const SubcommandSpec& sub, std::string_view word) {
  // A long word matches on the part before '=', so --main-url=x finds main_url; a bare -- matches
  // nothing.
  if (word.starts_with("--") && word.size() > 2) {
    std::string_view name = word.substr(0, word.find('='));
    for (const auto& o : sub.options) {
      if (long_name(o) == name) return &o;
    }
  } else if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
    for (const auto& o : sub.options) {
      if (o.short_name == word[1]) return &o;
    }
  }
  return nullptr;
}

// Matches the words after the subcommand's name. Help ends at once; every
// other problem is a UsageError.
std::variant<Cli, ParseExit> match_sub(const SubcommandSpec& sub, const std::vector<std::string>& words,
                                       std::size_t i, std::string_view program,
                                       const platform::KnownFolders& folders) {
  Matched m{&sub, {}, {}, &folders};
  std::set<std::string_view> seen;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Help is honoured wherever it appears, but only if no earlier word has already raised a usage
    // error.
    if (word == "-h" || word == "--help") {
      return ParseExit{0, Stream::Stdout, sub_help(sub, program, word == "--help", default_config_text(folders))};
    }
    const OptionSpec* option = find_option(sub, word);
    std::optional<std::string> attached;
    if (word.starts_with("--") && word.size() > 2) {
      std::string_view body = std::string_view(word).substr(2);
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
      // --help is not in the option list, so with an attached value it is reported here; plain
      // --help returned above, so `attached` is always set at this point.
      if (option == nullptr && name == "help") {
        throw UsageError{"unexpected value " + ticked(*attached) + " for '--help' found; no more were expected",
                         &sub};
      }
    }
    if (option == nullptr) throw UsageError{"unexpected argument " + ticked(word) + " found", &sub};
    // Each option, flag or value, may be given once; a repeat is an error rather than overriding
    // the earlier one.
    if (!seen.insert(option->id).second) {
      throw UsageError{"the argument " + ticked(option_syntax(*option)) + " cannot be used multiple times", &sub};
    }
    if (option->value_name.empty()) {
      if (attached) {
        throw UsageError{"unexpected value " + ticked(*attached) + " for " + ticked(long_name(*option)) +
                             " found; no more were expected",
                         &sub};
      }
      m.flags.insert(option->id);
      continue;
    }
    if (!attached) {
      // Another of this command's options where the value belongs means the value is missing.
      if (i + 1 >= words.size() || find_option(sub, words[i + 1]) != nullptr) {
        throw UsageError{"a value is required for " + ticked(option_syntax(*option)) + " but none was supplied",
                         &sub};
      }
      // Otherwise the next word is taken as it stands, even with a leading dash: --label -z sets
      // the label to -z, since -z is no option here.
      attached = words[++i];
    }
    m.values[option->id] = std::move(*attached);
  }

  std::string missing;
  // Given values stay. Every missing required option is listed in one error, and optional ones
  // with a default receive it, so timeout_secs becomes 5 and config the empty text.
  for (const auto& o : sub.options) {
    if (m.values.count(o.id) > 0) continue;
    if (o.required) {
      missing.append("\n  ").append(option_syntax(o));
    } else if (o.default_value) {
      m.values[o.id] = std::string(*o.default_value);
    }
  }
  if (!missing.empty()) throw UsageError{"the following required arguments were not provided:" + missing, &sub};
  return Cli{to_command(m)};
}

std::vector<std::string>& process_words() {
  // One process-wide list, filled by set_process_words and read by parse_cli; left unset,
  // parse_words sees no words and prints the top help as an error.
  static std::vector<std::string> words;
  return words;
}

}  // namespace

std::string long_name(const OptionSpec& option) {
  std::string s = "--";
  s.append(option.id);
  // Example: main_url becomes --main-url; find_option matches this same form and help shows it.
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

CommandSpec build_subcommands(CommandSpec command) {
  constexpr bool kRequired = true, kOptional = false;
  // The order of these pushes is the order of the Commands list in top help; a short name of 0
  // means the option has no short form.
  auto& subs = command.subcommands;
  subs.push_back({"run", "Start the edge agent (record, upload, monitor)", {config_option()}});
  subs.push_back({"cameras", "List configured cameras", {config_option()}});
  subs.push_back(
      {"add-camera",
       "Add a new camera",
       {config_option(), value_option("label", 'l', "LABEL", kRequired),
        value_option("url", 'u', "URL", kRequired,
                     "Sub-stream RTSP URL (640x360). This is the stream that is uploaded and analysed \u2014 required"),
        value_option("main_url", 0, "MAIN_URL", kOptional,
                     "Main-stream RTSP URL (2K). Recorded to the local evidence buffer and retained locally; never "
                     "uploaded on the normal path. Optional"),
        value_option("position", 'p', "POSITION", kOptional), value_option("id", 'i', "ID", kOptional)}});
  subs.push_back({"remove-camera", "Remove a camera by ID", {config_option(), value_option("id", 'i', "ID", kRequired)}});
  subs.push_back({"test-camera", "Test a camera connection", {value_option("url", 'u', "URL", kRequired)}});
  subs.push_back(
      {"discover-cameras",
       "Discover ONVIF cameras on the local network",
       {config_option(),
        with_default(value_option("timeout_secs", 0, "TIMEOUT_SECS", kOptional, "How long to listen for probe replies"),
                     "5"),
        value_option("interface", 0, "INTERFACE", kOptional,
                     "Probe only this local interface address. Default probes every non-loopback IPv4 \u2014 a till "
                     "PC with both Ethernet and Wi-Fi will otherwise only find cameras on whichever side the kernel "
                     "routes to"),
        value_option("user", 'u', "USER", kOptional,
                     "ONVIF username. Without it, discovery reports which cameras exist but cannot resolve their "
                     "stream URLs"),
        flag_option("password_stdin", "Read the password from stdin instead of prompting",
                    "Read the password from stdin instead of prompting.\n\nThere is deliberately no `--password` "
                    "flag: it would put the camera password in `ps aux` for every local user and in the shell "
                    "history."),
        flag_option("sweep", "Also TCP-sweep the local network for cameras multicast missed"),
        flag_option("add", "Write the chosen cameras into the config"), flag_option("json", "Machine-readable output")}});
  subs.push_back({"status", "Show agent status and health", {config_option()}});
  subs.push_back({"doctor", "Run all preflight checks", {config_option()}});
  subs.push_back({"janitor", "Run the retention janitor manually", {config_option()}});
  // version takes no options, not even --config, so its help lists only -h.
  subs.push_back({"version", "Show version", {}});
  return command;
}

CommandSpec build_cli_command() {
  CommandSpec command{"ombrix", "Ombrix Edge Agent - Retail loss-prevention", {}};
  return build_subcommands(std::move(command));
}

std::variant<Cli, ParseExit> parse_words(const std::vector<std::string>& words,
                                         const platform::KnownFolders& folders) {
  const CommandSpec spec = build_cli_command();
  const std::string program = program_name(words);
  // With nothing after the program name, the top help goes to stderr with status 2, as for a usage
  // error.
  if (words.size() <= 1) return ParseExit{2, Stream::Stderr, top_help(spec, program, default_config_text(folders))};
  try {
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Every word is checked before anything else is parsed, so invalid UTF-8 is reported even
      // beside a valid subcommand.
      if (!is_valid_utf8(words[i])) throw UsageError{"invalid UTF-8 was detected in one or more arguments", nullptr};
    }
    const std::string& first = words[1];
    if (first == "-h" || first == "--help") {
      return ParseExit{0, Stream::Stdout, top_help(spec, program, default_config_text(folders))};
    }
    // help, help -h and help --help give the top help, help help gives help_help, and help <name>
    // gives that subcommand's long help; any further word is an error.
    if (first == "help") {
      if (words.size() == 2 || words[2] == "-h" || words[2] == "--help") {
        return ParseExit{0, Stream::Stdout, top_help(spec, program, default_config_text(folders))};
      }
      if (words[2] == "help") {
        if (words.size() > 3) throw UsageError{"unexpected argument " + ticked(words[3]) + " found", nullptr};
        return ParseExit{0, Stream::Stdout, help_help(program)};
      }
      const SubcommandSpec* sub = find_sub(spec, words[2]);
      if (sub == nullptr) throw UsageError{"unrecognized subcommand " + ticked(words[2]), nullptr};
      if (words.size() > 3) throw UsageError{"unexpected argument " + ticked(words[3]) + " found", nullptr};
      return ParseExit{0, Stream::Stdout, sub_help(*sub, program, true, default_config_text(folders))};
    }
    // Any other leading option, even one a subcommand declares, is refused before a subcommand
    // name.
    if (first.starts_with("-")) throw UsageError{"unexpected argument " + ticked(first) + " found", nullptr};
    const SubcommandSpec* sub = find_sub(spec, first);
    if (sub == nullptr) throw UsageError{"unrecognized subcommand " + ticked(first), nullptr};
    // Matching resumes at index 2, the first word after the subcommand name.
    return match_sub(*sub, words, 2, program, folders);
  } catch (const UsageError& e) {
    return ParseExit{2, Stream::Stderr, error_text(program, e)};
  }
}

void set_process_words(std::vector<std::string> words) { process_words() = std::move(words); }

CliCommand parse_cli() {
  auto outcome = parse_words(process_words(), platform::system_known_folders());
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(cli->command);
  const auto& exit = std::get<ParseExit>(outcome);
  if (exit.stream == Stream::Stdout) {
    out::write(exit.text);
  } else {
    platform::write_stderr(exit.text);
  }
  // Help and usage errors alike end here: the text is written first, then ExitRequest carries the
  // status; only a parsed command returns.
  throw ExitRequest{exit.status};
}

}  // namespace ombrix::cli
