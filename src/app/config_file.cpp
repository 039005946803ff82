/*
 * Reads a TOML configuration file into StartOptions, and writes StartOptions back out as such a
 * file. Reading parses the whole file with toml++, walks each top-level table and each key in it,
 * and sends the key either to the settings table's row lookup or to its entry in kFields. The
 * entry's reader pulls the value through a Value, which checks type and range and throws
 * ConfigError carrying the file, line and column. Once every key is read, two rules that span keys
 * are checked: view.cert goes with view.key, and an mqtts URL needs a CA file. Writing emits the
 * tables in kTables' order, formats strings, floats, lists and sizes as TOML, and writes unset
 * optional keys as comment lines.
 */
#include "app/config_file.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "common/number_text.h"
#include "common/utf8_path.h"
#include "server/ipv4_address.h"

namespace kx71 {
namespace {

// Upper bound for seconds(). Its refusal text spells the same 86400, so the two must change
// together.
constexpr double kMaxSeconds = 86400;  // one day, as the options allow

// Absolute and normal, without the trailing separator "dir/." would leave.
std::filesystem::path absolute_path(const std::filesystem::path& path) {
  // Example: "/a/b/." normalizes to "/a/b/", which has no filename, so the next line cuts it back
  // to "/a/b". A bare root such as "/" has no relative path and is kept.
  std::filesystem::path out = std::filesystem::absolute(path).lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Names the node's type for "got ..." refusals. Every type outside the six listed, dates, times
// and date-times, reads as "a date or time".
std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
  }
}

// Uses the region's begin, so a multi-line value is reported where it starts.
std::string position(const std::string& file, const toml::source_region& at) {
  return file + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column);
}

// One key's value as the file gives it, with what refusing it takes: the
// file, the key's dotted name and its position.
class Value {
 public:
  // Holds `file` and `node` by reference, so the Value must not outlive the caller's file name
  // string or the parsed table.
  Value(const std::string& file, std::string name, const toml::node& node)
      : file_(file), name_(std::move(name)), node_(node) {}

  // "FILE:LINE:COL: {name} {what}".
  [[noreturn]] void refuse(const std::string& what) const {
    // Example: `port = 70000` under [server] gives "FILE:LINE:COL: server.port = 70000 is out of
    // range: an integer from 0 to 65535".
    throw ConfigError(position(file_, node_.source()) + ": " + name_ + " " + what);
  }

  // Lets a reader pick its form first, as the max_size keys do, before text() would refuse a
  // non-string.
  bool is_text() const { return node_.is_string(); }
  std::string text() const {
    // Anything but a string is refused; refuse() never returns, so no value follows the refusal.
    if (const auto* s = node_.as_string()) return s->get();
    refuse("takes a string, got " + type_name(node_));
  }
  // An integer from `low` to `high`; `range` says so in a refusal.
  std::int64_t integer(std::int64_t low, std::int64_t high, const std::string& range) const {
    // A float is refused here even when whole: 3.0 is "a float", not an integer.
    const auto* i = node_.as_integer();
    if (!i) refuse("takes " + range + ", got " + type_name(node_));
    if (i->get() < low || i->get() > high) refuse("= " + std::to_string(i->get()) + " is out of range: " + range);
    return i->get();
  }
  // Any number, an integer included (30 reads as 30.0).
  double number(const std::string& range) const {
    // Integers are widened, so `keepalive_interval = 30` gives 30.0.
    if (const auto* i = node_.as_integer()) return double(i->get());
    if (const auto* f = node_.as_floating_point()) return f->get();
    refuse("takes " + range + ", got " + type_name(node_));
  }
  double seconds() const {
    const std::string range = "seconds above 0 and at most 86400, fractions allowed";
    const double s = number(range);
    // Written as a negation so NaN, for which both comparisons are false, is refused too. Infinity
    // fails the upper bound.
    if (!(s > 0 && s <= kMaxSeconds)) refuse("= " + format_shortest(s) + " is out of range: " + range);
    return s;
  }
  // The elements of an array, each refused at its own position.
  std::vector<Value> items(const std::string& range) const {
    // Each element gets its own Value with the array's dotted name, so a bad element is reported
    // at its own line and column.
    const auto* array = node_.as_array();
    if (!array) refuse("takes " + range + ", got " + type_name(node_));
    std::vector<Value> out;
    for (const toml::node& item : *array) out.emplace_back(file_, name_, item);
    return out;
  }
  // A path relative to the configuration file's folder, made absolute.
  std::filesystem::path path_beside_file() const {
    // The empty string is refused first, because joining it would silently name the file's own
    // folder.
    const std::filesystem::path given = utf8_path(text());
    if (given.empty()) refuse("takes a path, got an empty string");
    // Example: file "/etc/kx71/kx71.toml" with "." gives "/etc/kx71". "models" gives
    // "/etc/kx71/models". An absolute path replaces the folder in the join. A file named without a
    // folder leaves the path relative to the current directory.
    return absolute_path(utf8_path(file_).parent_path() / given);
  }
  // Runs `check` on the value; what it throws becomes the refusal.
  template <typename Check>
  void check_or_refuse(Check check) const {
    // A ConfigError thrown inside is rethrown as is, so its own position and text survive. Any
    // other std::exception becomes "is refused: " plus its message, at this value's position.
    try {
      check();
    } catch (const ConfigError&) {
      throw;
    } catch (const std::exception& e) {
      refuse(std::string("is refused: ") + e.what());
    }
  }

 private:
  const std::string& file_;
  std::string name_;
  const toml::node& node_;
};

// Collects into a local list and moves it in at the end, so the file's list replaces the option's
// contents instead of appending to them. The text is pushed before it is parsed, so the check
// reads the element just taken.
void read_address_ranges(const Value& value, std::vector<std::string>& out) {
  std::vector<std::string> ranges;
  for (const Value& item : value.items("an array of IPv4 addresses or ranges (\"ADDR[/PREFIX]\")")) {
    ranges.push_back(item.text());
    item.check_or_refuse([&] { Ipv4Range::parse_or_throw(ranges.back()); });
  }
  out = std::move(ranges);
}

// Missing paths and folders are both refused, because is_regular_file holds only for a regular
// file.
std::filesystem::path existing_file(const Value& value) {
  std::filesystem::path file = value.path_beside_file();
  if (!std::filesystem::is_regular_file(file)) value.refuse("names no file: " + file.string());
  return file;
}

// One key of one table: reads the value into the options.
struct Field {
  std::string_view table;
  std::string_view key;
  std::function<void(const Value&, StartOptions&)> read;
};

// The readers store only after their checks pass, except where the store itself sits inside
// check_or_refuse and the check throws before it.
const Field kFields[] = {
    {"server", "host",
     [](const Value& v, StartOptions& o) {
       // The text is taken outside the check, so a non-string is refused as a type error rather
       // than as "is refused".
       const std::string host = v.text();
       v.check_or_refuse([&] { o.server.host = resolve_ipv4_or_throw(host); });
     }},
    {"server", "port",
     [](const Value& v, StartOptions& o) { o.server.port = int(v.integer(0, 65535, "an integer from 0 to 65535")); }},
    {"server", "keepalive_interval", [](const Value& v, StartOptions& o) { o.server.keepalive = v.seconds(); }},
    {"server", "identification_timeout",
     [](const Value& v, StartOptions& o) { o.server.identification_timeout = v.seconds(); }},
    {"server", "send_timeout", [](const Value& v, StartOptions& o) { o.server.send_timeout = v.seconds(); }},
    {"server", "allow_master", [](const Value& v, StartOptions& o) { read_address_ranges(v, o.server.allow_master); }},
    {"server", "allow_robot", [](const Value& v, StartOptions& o) { read_address_ranges(v, o.server.allow_robot); }},
    {"cell", "workdir",
     [](const Value& v, StartOptions& o) {
       // Resolved beside the file like the other paths, then it must be an existing directory.
       std::filesystem::path folder = v.path_beside_file();
       if (!std::filesystem::is_directory(folder)) v.refuse("names no folder: " + folder.string());
       o.server.workdir = std::move(folder);
     }},
    {"cell", "image", [](const Value& v, StartOptions& o) { o.server.image = v.text(); }},
    {"cell", "result", [](const Value& v, StartOptions& o) { o.server.result = v.text(); }},
    {"cell", "engine",
     [](const Value& v, StartOptions& o) {
       std::string engine = v.text();
       // Exact, case-sensitive match against the four names.
       if (engine != "auto" && engine != "onnxruntime" && engine != "opencv" && engine != "directml") {
         v.refuse("= \"" + engine + "\" is not an engine: auto, onnxruntime, opencv or directml");
       }
       o.engine.engine = std::move(engine);
     }},
    {"cell", "onnxruntime", [](const Value& v, StartOptions& o) { o.engine.onnxruntime = v.path_beside_file(); }},
    {"journal", "folder", [](const Value& v, StartOptions& o) { o.recording.journal = utf8_path(v.text()); }},
    {"journal", "keep",
     [](const Value& v, StartOptions& o) {
       o.recording.journal_keep = std::size_t(v.integer(1, 100'000'000, "an integer from 1 to 100000000"));
     }},
    {"journal", "max_size",
     [](const Value& v, StartOptions& o) {
       // A string goes to parse_byte_size, whose errors become "is refused: ...". An integer must
       // be 1 to INT64_MAX. A float is refused with the range text.
       const std::string range = "a size (\"500M\", \"4G\") or a number of bytes, at least 1";
       if (v.is_text()) {
         const std::string size = v.text();
         v.check_or_refuse([&] { o.recording.journal_max_bytes = parse_byte_size(size); });
       } else {
         o.recording.journal_max_bytes = std::uint64_t(v.integer(1, INT64_MAX, range));
       }
     }},
    {"view", "http",
     [](const Value& v, StartOptions& o) {
       const std::string address = v.text();
       v.check_or_refuse([&] { check_listen_address(address); });
       // Stored only once check_listen_address has accepted the text.
       o.recording.http = address;
     }},
    {"view", "token_file",
     [](const Value& v, StartOptions& o) {
       const std::filesystem::path file = v.path_beside_file();
       v.check_or_refuse([&] { check_token_file(file); });
       o.recording.http_token_file = file;
     }},
    {"log", "file", [](const Value& v, StartOptions& o) { o.log.file = v.path_beside_file(); }},
    {"log", "max_size",
     [](const Value& v, StartOptions& o) {
       const std::string range = "a size (\"10M\", \"1G\") or a number of bytes, at least 1";
       if (v.is_text()) {
         const std::string size = v.text();
         v.check_or_refuse([&] { o.log.max_bytes = parse_byte_size(size); });
       } else {
         o.log.max_bytes = std::uint64_t(v.integer(1, INT64_MAX, range));
       }
     }},
    {"log", "keep",
     [](const Value& v, StartOptions& o) {
       // Zero is allowed here, unlike journal.keep.
       o.log.keep = std::size_t(v.integer(0, std::int64_t(kMaxLogFilesKept), "an integer from 0 to 1000"));
     }},
    {"view", "cert", [](const Value& v, StartOptions& o) { o.recording.http_cert = existing_file(v); }},
    {"view", "key", [](const Value& v, StartOptions& o) { o.recording.http_key = existing_file(v); }},
    {"mqtt", "url",
     [](const Value& v, StartOptions& o) {
       const std::string url = v.text();
       v.check_or_refuse([&] { check_mqtt_url(url); });
       o.recording.mqtt = url;
     }},
    {"mqtt", "ca_file", [](const Value& v, StartOptions& o) { o.recording.mqtt_ca_file = existing_file(v); }},
    {"mqtt", "client_id", [](const Value& v, StartOptions& o) { o.recording.mqtt_client_id = v.text(); }},
    {"mqtt", "user", [](const Value& v, StartOptions& o) { o.recording.mqtt_user = v.text(); }},
    {"mqtt", "password_file",
     [](const Value& v, StartOptions& o) {
       const std::filesystem::path file = v.path_beside_file();
       v.check_or_refuse([&] { check_mqtt_password_file(file); });
       o.recording.mqtt_password_file = file;
     }},
    {"mqtt", "topic_prefix", [](const Value& v, StartOptions& o) { o.recording.mqtt_topic_prefix = v.text(); }},
    {"mqtt", "cell", [](const Value& v, StartOptions& o) { o.recording.mqtt_cell = v.text(); }},
    {"mqtt", "queue",
     [](const Value& v, StartOptions& o) {
       o.recording.mqtt_queue = std::size_t(v.integer(1, 1'000'000, "an integer from 1 to 1000000"));
     }},
};

// Allowed top-level tables, in the order the refusals list them. "settings" has no kFields
// entries; its keys go through find_setting.
constexpr std::string_view kTables[] = {"server", "cell", "journal", "view", "log", "settings", "mqtt"};

// Rows that take whole numbers read as integers within 32 bits, then face the row's own bound.
// Other rows read any number and must also be finite, since TOML allows inf and nan.
void read_setting(const Value& value, const SettingRow& row, CellSettings& settings) {
  const std::string range = std::string(row.whole_number() ? "an integer " : "a number ") + bound_text(row.bound);
  if (row.whole_number()) {
    const std::int64_t whole = value.integer(INT32_MIN, INT32_MAX, range + " (within 32 bits)");
    // Any 32-bit integer converts to double exactly, so the bound check sees the exact value.
    if (!within_bounds(row, double(whole))) value.refuse("= " + std::to_string(whole) + " is out of range: " + range);
    set_setting_value(settings, row, int(whole));
    return;
  }
  const double number = value.number(range);
  if (!std::isfinite(number) || !within_bounds(row, number)) {
    value.refuse("= " + format_shortest(number) + " is out of range: " + range);
  }
  set_setting_value(settings, row, number);
}

// Lists kFields' keys for one table in their array order, e.g. "folder, keep, max_size" for
// journal.
std::string names_of_table(std::string_view table) {
  std::string out;
  for (const Field& field : kFields) {
    if (field.table == table) out += (out.empty() ? "" : ", ") + std::string(field.key);
  }
  return out;
}


// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A float as TOML reads it back exactly: shortest digits, ".0" when whole.
std::string float_text(double value) {
  std::string text = format_shortest(value);
  // Example: 30 prints as "30", which TOML reads as an integer, so ".0" is added. "0.5" and
  // "1e+30" already read as floats.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// An empty list prints as "[]".
std::string list_text(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + toml_string(item);
  return "[" + out + "]";
}

// "4G" when the size is a whole number of K, M, G or T, else the bytes.
std::string size_text(std::uint64_t bytes) {
  static constexpr char kUnits[] = "TGMK";
  // Tries the largest unit first, with 1024-based units. Example: 4294967296 is not a multiple of
  // 2^40 but is 4·2^30, so it prints "4G". 1536 is no multiple of 1024 and prints as the bare
  // number.
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t unit = std::uint64_t(1) << (10 * (4 - i));
    if (bytes % unit == 0) return toml_string(std::to_string(bytes / unit) + kUnits[i]);
  }
  return std::to_string(bytes);
}

// "key = value", or the key commented out with what its absence means.
std::string optional_line(std::string_view key, const std::optional<std::string>& value, std::string_view absent) {
  // The absent form is a TOML comment, so reading the file back leaves that option unset.
  if (value) return std::string(key) + " = " + toml_string(*value) + "\n";
  return "# " + std::string(key) + " = ...  # " + std::string(absent) + "\n";
}

std::optional<std::string> path_string(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  // A relative path is made absolute against the current directory at the time of printing.
  return absolute_path(*path).string();
}

}  // namespace

// Keys are applied in file order and the first refusal throws, so a throw can leave `options`
// partly updated.
void read_config_file_or_throw(const std::filesystem::path& file, StartOptions& options) {
  // UTF-8 for the messages; the file is opened by its native name (UTF-16 on
  // Windows, where a narrow name passes through the ANSI code page and loses
  // what it cannot spell).
  const std::u8string utf8 = file.u8string();
  // Copies the UTF-8 bytes into a std::string for ConfigError messages only.
  const std::string name(utf8.begin(), utf8.end());
  toml::table root;
  try {
    root = toml::parse_file(file.native());
  } catch (const toml::parse_error& e) {
    // A syntax error is reported at the place toml++ found it, in the same "FILE:LINE:COL: ..."
    // form.
    throw ConfigError(position(name, e.source()) + ": " + std::string(e.description()));
  }
  // Refusals quote a key's position; a key's own source is where its name
  // stands, which is where an operator looks for a misspelt one.
  const auto refuse_key = [&](const toml::key& key, const std::string& what) {
    throw ConfigError(position(name, key.source()) + ": " + what);
  };
  for (auto&& [table_key, table_node] : root) {
    const std::string_view table = table_key.str();
    // Catches a plain key before any table header, and an array of tables such as [[server]].
    if (!table_node.is_table()) {
      refuse_key(table_key, "key " + std::string(table) +
                                " stands outside the tables; it belongs in one of [server], [cell], [journal], "
                                "[view], [log], [settings] and [mqtt]");
    }
    bool known = false;
    for (std::string_view t : kTables) known = known || t == table;
    if (!known) {
      refuse_key(table_key, "unknown table [" + std::string(table) +
                                "]; the tables are [server], [cell], [journal], [view], [log], [settings] and [mqtt]");
    }
    for (auto&& [key, node] : *table_node.as_table()) {
      const std::string dotted = std::string(table) + "." + std::string(key.str());
      const Value value(name, dotted, node);
      // Setting names come from the settings table, not kFields. read_setting checks the value
      // against the row it finds.
      if (table == "settings") {
        const SettingRow* row = find_setting(key.str());
        if (!row) refuse_key(key, "unknown setting " + dotted + "; the settings are " + setting_names_text());
        read_setting(value, *row, options.settings);
        continue;
      }
      const Field* field = nullptr;
      // Linear scan over kFields, matching both table and key.
      for (const Field& f : kFields) {
        if (f.table == table && f.key == key.str()) field = &f;
      }
      if (!field) refuse_key(key, "unknown key " + dotted + "; [" + std::string(table) + "] takes " + names_of_table(table));
      field->read(value, options);
    }
  }
  const toml::node* cert = root.at_path("view.cert").node();
  const toml::node* key = root.at_path("view.key").node();
  // True only when exactly one of the two is present. The refusal points at the one given: a lone
  // view.key is reported under view.key.
  if ((cert == nullptr) != (key == nullptr)) {
    const toml::node& given = cert ? *cert : *key;
    Value(name, cert ? "view.cert" : "view.key", given)
        .refuse("needs its pair: view.cert and view.key come together (the view's HTTPS needs both)");
  }
  // Applies only when the file itself gives mqtt.url. The URL and the CA are checked in `options`,
  // so a CA already set before this call also satisfies it.
  if (const toml::node* url = root.at_path("mqtt.url").node();
      url && options.recording.mqtt && options.recording.mqtt->starts_with("mqtts://") && !options.recording.mqtt_ca_file) {
    Value(name, "mqtt.url", *url).refuse("is a TLS broker: give the CA that signed its certificate as mqtt.ca_file");
  }
}

std::string config_file_text(const StartOptions& options) {
  const ServerOptions& server = options.server;
  const RecordingOptions& recording = options.recording;
  std::string out =
      "# kx71 --config FILE: the start options and the cell's settings. Every key may be left out\n"
      "# (its default applies); the command line overrides this file. Relative paths of workdir,\n"
      "# onnxruntime, the view's files and the log file are relative to this file's folder; image,\n"
      "# result and the journal's folder resolve in the workdir.\n"
      "\n"
      "# Listening and admission: IPv4 address and port, time-outs in seconds (above 0, at most\n"
      "# 86400), who may be the master and the robot (ADDR[/PREFIX] each; empty: anyone).\n"
      "[server]\n";
  out += "host = " + toml_string(server.host.value_or("0.0.0.0")) + "\n";
  out += "port = " + std::to_string(server.port.value_or(1000)) + "\n";
  out += "keepalive_interval = " + float_text(server.keepalive.value_or(30)) + "\n";
  out += "identification_timeout = " + float_text(server.identification_timeout.value_or(5)) + "\n";
  out += "send_timeout = " + float_text(server.send_timeout.value_or(5)) + "\n";
  out += "allow_master = " + list_text(server.allow_master) + "\n";
  out += "allow_robot = " + list_text(server.allow_robot) + "\n";
  out +=
      "\n# The cell's folder (models and matrix), the photograph checked on doCheck, where the result\n"
      "# image goes, the inference engine (auto, onnxruntime, opencv or directml) and its library.\n"
      "[cell]\n";
  out += optional_line("workdir", path_string(server.workdir), "the folder kx71 is started in");
  out += "image = " + toml_string(server.image.value_or("e:/images/waitCheck.jpg")) + "\n";
  out += "result = " + toml_string(server.result.value_or("e:/images/checked.jpg")) + "\n";
  out += "engine = " + toml_string(options.engine.engine) + "\n";
  out += optional_line("onnxruntime", path_string(options.engine.onnxruntime),
                       "$KX71_ONNXRUNTIME, else the one scripts/install-deps installed");
  out +=
      "\n# The check journal: its folder, how many checks it keeps (newest first) and its most size\n"
      "# (\"500M\", \"4G\" or bytes).\n"
      "[journal]\n";
  std::optional<std::string> journal;
  // Written as stored, not made absolute, to match the reader, which resolves it in the workdir.
  if (recording.journal) journal = recording.journal->string();
  out += optional_line("folder", journal, "no journal");
  out += "keep = " + std::to_string(recording.journal_keep) + "\n";
  out += "max_size = " + size_text(recording.journal_max_bytes) + "\n";
  out +=
      "\n# The read-only operator view: ADDR:PORT (\"8071\" alone: loopback), its access token file\n"
      "# (needed beyond loopback), and a certificate with its key for HTTPS.\n"
      "[view]\n";
  out += optional_line("http", recording.http, "no operator view");
  out += optional_line("token_file", path_string(recording.http_token_file), "no token");
  out += optional_line("cert", path_string(recording.http_cert), "plain HTTP");
  out += optional_line("key", path_string(recording.http_key), "plain HTTP");
  out +=
      "\n# The log file: every console line with its time and stream (out or err), rotated when it\n"
      "# reaches max_size (\"10M\" or bytes), keeping that many older files (PATH.1, PATH.2, ...).\n"
      "[log]\n";
  out += optional_line("file", path_string(options.log.file), "no log file");
  out += "max_size = " + size_text(options.log.max_bytes) + "\n";
  out += "keep = " + std::to_string(options.log.keep) + "\n";
  out +=
      "\n# The cell's settings at the start: the master's thresholds (its commands change them until\n"
      "# the server stops), the plan's overlap and the two cover passes.\n"
      "[settings]\n";
  // A row's stored value must hold int when whole_number() is true and double otherwise, or
  // std::get throws bad_variant_access. Each line ends with the row's description and bound as a
  // comment.
  for (const SettingRow& row : setting_rows()) {
    const SettingValue value = setting_value(options.settings, row);
    const std::string text = row.whole_number() ? std::to_string(std::get<int>(value)) : float_text(std::get<double>(value));
    out += std::string(row.name) + " = " + text + "  # " + std::string(row.description) + "; " +
           bound_text(row.bound) + "\n";
  }
  out +=
      "\n# Events to the plant's MQTT broker: mqtt://HOST:PORT or mqtts://HOST:PORT (with the CA file\n"
      "# that signed the broker's certificate), the client id, a user and the file holding its\n"
      "# password (the owner's alone), the topics' prefix (PREFIX/check, PREFIX/state), the cell's\n"
      "# name in them, and the check events kept while the broker is away.\n"
      "[mqtt]\n";
  out += optional_line("url", recording.mqtt, "no MQTT");
  out += optional_line("ca_file", path_string(recording.mqtt_ca_file), "plain MQTT");
  out += optional_line("client_id", recording.mqtt_client_id, "kx71-CELL");
  out += optional_line("user", recording.mqtt_user, "no user");
  out += optional_line("password_file", path_string(recording.mqtt_password_file), "no password");
  out += optional_line("topic_prefix", recording.mqtt_topic_prefix, "kx71/CELL");
  out += optional_line("cell", recording.mqtt_cell, "the host name");
  // Always written, as an integer, like the other non-optional counts.
  out += "queue = " + std::to_string(recording.mqtt_queue) + "\n";
  return out;
}

}  // namespace kx71
