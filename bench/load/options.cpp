// Parses tolvane-load's command line with getopt_long and checks the ranges of the values.
#include "options.h"

#include <getopt.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace tolvane::load {
namespace {

// Turns argv into one validated LoadOptions, or into an error that says what was wrong.
// getopt_long maps a long option to one of these ids, and applyOption converts its value through
// readInt, readNumber or plainName and stores it over the default. parseOptions then settles what
// needs the whole command line: the database fallback, the base path and the channels-to-sockets
// rule. The first failure ends parsing, so a caller gets either a complete record or an error. The
// ids start at 1000 to stay clear of '?' and ':', which report errors in parseOptions.
enum OptionId {
  kHost = 1000,
  kPort,
  kBase,
  kPrefix,
  kChannels,
  kSockets,
  kRamp,
  kMaxPending,
  kThreads,
  kPong,
  kConnectTimeout,
  kReconnectFraction,
  kStuckPerChannel,
  kStuckRcvbuf,
  kDb,
  kPumps,
  kRate,
  kSize,
  kBatch,
  kDuration,
  kDrain,
  kP99Limit,
  kBisect,
  kPid,
  kSampleMs,
  kIdle,
  kMax,
  kCheck,
  kQuiet,
  kHeader,
  kSourceAddresses,
  kHelp,
};

// The null third member makes getopt_long return the fourth, the id, and the all-zero last entry
// ends its scan. A new option needs an id, a row here, a case in applyOption and a line in
// usageText. getopt_long also accepts a unique abbreviation, such as --sock for --sockets, so a
// new name sharing a prefix can make a shortened form ambiguous.
const option kLongOptions[] = {
    {"host", required_argument, nullptr, kHost},
    {"port", required_argument, nullptr, kPort},
    {"base", required_argument, nullptr, kBase},
    {"channel-prefix", required_argument, nullptr, kPrefix},
    {"channels", required_argument, nullptr, kChannels},
    {"sockets", required_argument, nullptr, kSockets},
    {"ramp", required_argument, nullptr, kRamp},
    {"max-pending", required_argument, nullptr, kMaxPending},
    {"threads", required_argument, nullptr, kThreads},
    {"source-addresses", required_argument, nullptr, kSourceAddresses},
    {"pong", no_argument, nullptr, kPong},
    {"connect-timeout", required_argument, nullptr, kConnectTimeout},
    {"reconnect-fraction", required_argument, nullptr, kReconnectFraction},
    {"stuck-per-channel", required_argument, nullptr, kStuckPerChannel},
    {"stuck-rcvbuf", required_argument, nullptr, kStuckRcvbuf},
    {"db", required_argument, nullptr, kDb},
    {"pumps", required_argument, nullptr, kPumps},
    {"rate", required_argument, nullptr, kRate},
    {"size", required_argument, nullptr, kSize},
    {"batch", required_argument, nullptr, kBatch},
    {"duration", required_argument, nullptr, kDuration},
    {"drain", required_argument, nullptr, kDrain},
    {"p99-limit-ms", required_argument, nullptr, kP99Limit},
    {"bisect-steps", required_argument, nullptr, kBisect},
    {"pid", required_argument, nullptr, kPid},
    {"sample-ms", required_argument, nullptr, kSampleMs},
    {"idle", no_argument, nullptr, kIdle},
    {"max", no_argument, nullptr, kMax},
    {"check", no_argument, nullptr, kCheck},
    {"quiet", no_argument, nullptr, kQuiet},
    {"header", required_argument, nullptr, kHeader},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// Writes out only on success, so a rejected value leaves the earlier one in place. The name is
// used just for the message and repeats the table's spelling without the dashes. The bounds must
// fit an int because the checked long is narrowed at the end.
Result<void> readInt(std::string_view name, const char* text, long min, long max, int& out) {
  const std::string_view s(text);
  long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Comparing end with the end of the text rejects trailing characters: "12x" parses as 12 but
  // stops one character early. Empty text, a leading blank and a leading '+' already fail in
  // from_chars, and a number too large for long sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || value < min || value > max) {
    return makeError("--" + std::string(name) + " wants an integer from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + std::string(s) + "\"");
  }
  out = static_cast<int>(value);
  return {};
}

Result<void> readNumber(std::string_view name, const char* text, double min, double max, double& out) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The range test is written as a negated "inside" test so that NaN, for which both comparisons
  // are false, is rejected. Infinity fails against the finite maximum. An end equal to text means
  // that no number was found at all.
  if (end == text || *end != '\0' || !(value >= min && value <= max)) {
    return makeError("--" + std::string(name) + " wants a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + std::string(text) + "\"");
  }
  out = value;
  return {};
}

// Channel names go into pg_notify as array elements and into the request path: keep them plain.
bool plainName(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    // Explicit ASCII ranges keep the result independent of the locale and reject the bytes of
    // non-ASCII characters. Quotes, commas, braces and backslashes fail too, which is what lets
    // the pump put names into an array literal without escaping.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Handles one option at a time and knows nothing of the others, so rules that link two options
// belong after the loop in parseOptions. A repeated option overwrites the earlier value, except
// --header, which appends.
Result<void> applyOption(int id, const char* arg, LoadOptions& o) {
  switch (id) {
    case kHost: o.host = arg; return {};
    case kPort: return readInt("port", arg, 1, 65535, o.port);
    case kBase: o.basePath = arg; return {};
    case kPrefix:
      if (!plainName(arg)) return makeError("--channel-prefix wants letters, digits and '_' (1 to 40)");
      o.channelPrefix = arg;
      return {};
    case kChannels: return readInt("channels", arg, 1, 10000, o.channels);
    case kSockets: return readInt("sockets", arg, 1, 1000000, o.sockets);
    case kRamp: return readNumber("ramp", arg, 0, 1e9, o.rampPerSecond);
    // Socket i uses last octet 2 + i mod N, so the limit of 250 keeps the highest one at 2 + 249 =
    // 251.
    case kSourceAddresses: return readInt("source-addresses", arg, 0, 250, o.sourceAddresses);
    case kMaxPending: return readInt("max-pending", arg, 1, 100000, o.maxPending);
    case kThreads: return readInt("threads", arg, 1, 256, o.threads);
    case kPong: o.pong = true; return {};
    case kConnectTimeout: return readNumber("connect-timeout", arg, 0.1, 3600, o.connectTimeoutSeconds);
    // The fraction is capped at one half because the reconnecting sockets come from one half of
    // the fleet, as the usage text says.
    case kReconnectFraction: return readNumber("reconnect-fraction", arg, 0, 0.5, o.reconnectFraction);
    case kStuckPerChannel: return readInt("stuck-per-channel", arg, 0, 1000, o.stuckPerChannel);
    case kStuckRcvbuf: return readInt("stuck-rcvbuf", arg, 256, 1 << 24, o.stuckReceiveBuffer);
    case kDb: o.dbConnInfo = arg; return {};
    case kPumps: return readInt("pumps", arg, 1, 64, o.pumps);
    case kRate: return readNumber("rate", arg, 0, 1e8, o.rate);
    // A NOTIFY payload must stay below 8000 bytes.
    case kSize: return readInt("size", arg, 0, 7999, o.size);
    case kBatch: return readInt("batch", arg, 0, 100000, o.batch);
    case kDuration: return readNumber("duration", arg, 0, 1e7, o.durationSeconds);
    case kDrain: return readNumber("drain", arg, 0, 3600, o.drainSeconds);
    case kP99Limit: return readNumber("p99-limit-ms", arg, 0.001, 1e6, o.p99LimitMs);
    case kBisect: return readInt("bisect-steps", arg, 0, 30, o.bisectSteps);
    // 1 << 30 is 1073741824, which still fits the int that readInt stores into.
    case kPid: return readInt("pid", arg, 1, 1 << 30, o.pid);
    case kSampleMs: return readInt("sample-ms", arg, 10, 60000, o.sampleIntervalMs);
    // --idle and --max write the same field, so the last one given wins; with neither, the mode
    // stays kLoad.
    case kIdle: o.mode = Mode::kIdle; return {};
    case kMax: o.mode = Mode::kMax; return {};
    case kCheck: o.check = true; return {};
    case kQuiet: o.quiet = true; return {};
    case kHeader: {
      const std::string_view line = arg;
      // A CR or LF would end this header line and begin another inside the handshake request, so
      // the value must be a single line.
      if (line.find(':') == std::string_view::npos || line.find_first_of("\r\n") != std::string_view::npos) {
        return makeError("--header wants one line \"Name: value\"");
      }
      o.headers.emplace_back(line);
      return {};
    }
    // Reached when an id has a table row but no case here. kHelp has no case either, because
    // parseOptions handles it before calling this function.
    default: return makeError("unknown option");
  }
}

}  // namespace

// The defaults shown here are typed by hand and repeat the initialisers of LoadOptions, so both
// must change together. The accepted ranges are left to the messages of readInt and readNumber.
std::string usageText() {
  return R"(usage: tolvane-load [options]
Opens WebSocket clients on ws://HOST:PORT/BASE/listen/PREFIXn, pumps NOTIFYs through PostgreSQL and
prints one JSON line of figures on stdout (and a summary on stderr).
modes:
  (default)                  load: connect, pump --rate for --duration, drain, measure
  --idle                     connect, hold for --duration, measure memory, pings and CPU
  --max                      double --rate (trials of --duration s) while every frame arrives with
                             p99 <= --p99-limit-ms, then bisect --bisect-steps times
server:   --host 127.0.0.1  --port 7700  --base /  --pid PID (RSS/CPU/fds, with descendants)
          --sample-ms 500
clients:  --sockets 100  --channels 1  --channel-prefix load  --threads 2  --ramp 0 (conn/s, 0=max)
          --max-pending 256  --connect-timeout 10  --pong
          --header "Name: value" (sent in every handshake; repeatable, e.g. a token)
          --source-addresses N (0: any; N: socket i from 127.0.0.(2 + i mod N), IPv4 only)
          --reconnect-fraction F (of --sockets, each second, from the reconnecting half)
          --stuck-per-channel M (extra sockets that stop reading)  --stuck-rcvbuf 4096
pump:     --db CONNINFO (default $DATABASE_URL, else PG* variables)  --pumps 1  --rate 1000 (0=max)
          --size 64  --batch 0 (auto)  --duration 10  --drain 10
other:    --check (exit 3 when a well-behaved socket missed a frame)  --quiet  --help
)";
}

Result<LoadOptions> parseOptions(int argc, char** argv) {
  LoadOptions o;
  // getopt_long keeps its position in globals; resetting optind lets this function run several
  // times in one process, as the self-check does. Because of those globals, two threads must not
  // parse at the same time. Clearing opterr silences getopt's own messages in favour of the
  // returned error.
  optind = 1;
  opterr = 0;
  for (;;) {
    const int id = getopt_long(argc, argv, "", kLongOptions, nullptr);
    if (id == -1) break;
    // Help travels as an error with an empty message, while the other errors built here carry
    // text, so a caller can tell the two apart.
    if (id == kHelp) return makeError("");
    if (id == '?' || id == ':') {
      // getopt has already stepped past the bad word, so it sits at optind - 1. With "--port" as
      // the last word and no value, optind equals argc and argv[argc - 1] is "--port".
      const char* word = (optind > 0 && optind <= argc) ? argv[optind - 1] : "?";
      return makeError(std::string("bad option or missing value: ") + word);
    }
    if (auto r = applyOption(id, optarg, o); !r) return r.error();
  }
  if (optind < argc) return makeError(std::string("unexpected argument: ") + argv[optind]);
  // An explicit --db wins over the environment, but an empty value counts as not given. If
  // DATABASE_URL is unset as well, the string stays empty and libpq falls back to its own
  // variables.
  if (o.dbConnInfo.empty()) {
    if (const char* url = std::getenv("DATABASE_URL")) o.dbConnInfo = url;
  }
  // The server's route prefix: one "/" and the base path without its leading "/" characters.
  const auto first = o.basePath.find_first_not_of('/');
  // "api/v1" and "//api/v1" both become "/api/v1/", while "" and "/" both become "/". The leading
  // slash added here also guarantees that back() has a character to read.
  o.basePath = "/" + (first == std::string::npos ? std::string() : o.basePath.substr(first));
  if (o.basePath.back() != '/') o.basePath.push_back('/');
  // Checked after the loop because the two options may come in either order and either may keep
  // its default: --channels 200 alone fails against the default of 100 sockets.
  if (o.channels > o.sockets) return makeError("--channels must not exceed --sockets");
  return o;
}

}  // namespace tolvane::load
