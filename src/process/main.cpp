// Entry point: the start-up order, then the wait for the stop signal (reloading the keys on SIGHUP meanwhile).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/config.h"
#include "core/config_file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/value_convert.h"
#include "db/db_connect.h"
#include "db/duration.h"
#include "fanout/listener_feed.h"
#include "fanout/relay_pool.h"
#include "fanout/shared_listener.h"
#include "process/access_config.h"
#include "process/open_files.h"
#include "process/options.h"
#include "process/platform.h"
#include "process/runtime.h"
#include "process/service_notify.h"
#include "process/startup_checks.h"
#include "web/admin/admin_routes.h"
#include "web/http/http_server.h"
#include "web/http/router.h"
#include "web/http/url.h"
#include "web/page/index_page.h"
#include "web/ws/endpoint.h"
#include "web/ws/read_watch.h"

namespace {

using namespace tolvane;
namespace asio = boost::asio;

constexpr const char* kProgramName = "tolvane";
constexpr const char* kProgramVersion = TOLVANE_VERSION[0] != '\0' ? TOLVANE_VERSION : "latest";
constexpr std::chrono::milliseconds kShutdownGrace{100};

// Ends the process for --help, --version and command-line errors; returns otherwise.
Options parseOrExit(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string argv0 = argc > 0 ? argv[0] : kProgramName;
  Result<Options> parsed = parseCommandLine(words);
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.errorText().c_str(), usageText(argv0).c_str());
    std::exit(1);
  }
  if (parsed->help) {
    std::fputs(usageText(argv0).c_str(), stdout);
    std::exit(1);
  }
  if (parsed->version) {
    std::printf("%s %s\n", kProgramName, kProgramVersion);
    std::exit(0);
  }
  return std::move(parsed).value();
}

void logServingAndChannels() {
  logInfo("Serving HTTP  at %s/", servingUrl(config().getInt("HttpPort")));
  logInfo("Channels available: %s", joinText(config().getStrings("Channels"), ", "));
}

// ChannelLinger (a duration; fatal when it is none), MaxChannels, SocketQueueLength and
// SocketQueueBytes (each below 1 reads as its default).
ChannelLimits channelLimits() {
  ChannelLimits limits;
  Result<std::chrono::nanoseconds> linger = parseDuration(config().getString("ChannelLinger"));
  if (!linger) logFatal("%s", linger.error());
  limits.linger = *linger;
  if (std::int64_t max = config().getInt("MaxChannels"); max > 0) limits.maxChannels = static_cast<std::size_t>(max);
  if (std::int64_t n = config().getInt("SocketQueueLength"); n > 0) {
    limits.socketQueue.notifications = static_cast<std::size_t>(n);
  }
  if (std::int64_t n = config().getInt("SocketQueueBytes"); n > 0) {
    limits.socketQueue.bytes = static_cast<std::size_t>(n);
  }
  return limits;
}

// ListenMode: "channel" (the default, a pooled connection per channel) or "shared" (a few pooled
// connections, each listening to many channels), in any letter case; fatal when it is neither.
bool sharedListenMode() {
  std::string mode = config().getString("ListenMode");
  if (lowerAscii(mode) == "shared") return true;
  if (lowerAscii(mode) != "channel") logFatal("ListenMode must be 'channel' or 'shared', not '%s'", mode);
  return false;
}

// The access checks from their keys; a key file that cannot be read or parsed is fatal.
std::shared_ptr<Access> makeAccess() {
  Result<AccessSettings> settings = readAccessSettings(config());
  if (!settings) logFatal("%s", settings.error());
  Result<std::shared_ptr<Access>> access = Access::create(std::move(*settings));
  if (!access) logFatal("%s", access.error());
  return std::move(*access);
}

// A SIGHUP: the token keys are read again; a failure keeps the keys in use.
void reload(Access& access) {
  Result<void> outcome;
  if (!access.reloadKeys(outcome)) {
    logInfo("SIGHUP received: nothing to reload, ignored");
    return;
  }
  if (!outcome) {
    logWarning("SIGHUP: cannot reload the token keys, keeping the keys in use: %s", outcome.error());
    return;
  }
  logInfo("SIGHUP: token keys reloaded: %s", access.verifier().keySummary());
}

// CloseHandshake: a truth value (true, false, on, off, 1, 0, ...; unset is false); fatal otherwise.
bool closeHandshake() {
  std::string text = config().getString("CloseHandshake");
  std::optional<bool> on = text.empty() ? std::optional<bool>(false) : parseTruthText(text);
  if (!on) logFatal("CloseHandshake must be true or false, not '%s'", text);
  if (*on && !ReadWatch::available()) logFatal("CloseHandshake is not available on this platform");
  return *on;
}

template <class T>
T runOnWorkers(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// A server task: listens, tells `bound` the address bound, serves; returns only when serving failed,
// which ends the process with a line that starts with `what`.
asio::awaitable<void> serveUntilFailure(std::string address, Handler routes, std::string_view what,
                                        std::function<void(const asio::ip::tcp::endpoint&)> bound) {
  HttpServer server(co_await asio::this_coro::executor, std::move(routes));
  Result<void> served = co_await server.listen(address);
  if (served) {
    bound(server.localEndpoint());
    served = co_await server.run();
  }
  logFatal("%s%s", what, served.ok() ? std::string("HTTP server stopped") : served.errorText());
}

// The public server task.
asio::awaitable<void> serve(Handler routes) {
  std::string address = listenAddress(config().getString("HttpHost"), config().getInt("HttpPort"));
  co_await serveUntilFailure(address, std::move(routes), "", [address](const asio::ip::tcp::endpoint& bound) {
    reportBoundPort(bound);
    notifyServiceReady("Serving HTTP at " + address);  // bound, and the database was connected before
  });
}

// The admin listener's task, when AdminAddress is set.
asio::awaitable<void> serveAdmin(std::string address, Handler routes) {
  co_await serveUntilFailure(
      std::move(address), std::move(routes), "admin listener: ", [](const asio::ip::tcp::endpoint& bound) {
        std::string host = bound.address().to_string();
        if (bound.address().is_v6()) host = "[" + host + "]";
        logInfo("Serving admin at http://%s/ (metrics, healthz, readyz)", listenAddress(host, bound.port()));
      });
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a log line to a standard error that is a closed pipe must fail, not end the process,
  // and neither may a SIGHUP (a closed terminal, a reload sent early).
  ignoreBrokenPipes();
  holdReloadSignal();
  Options options = parseOrExit(argc, argv);
  config().enableEnvironment("tl");
  if (options.debug) processLog().setLevel(Level::Trace);
  prepareConfigFile(options.config);
  logInfo("%s %s", kProgramName, kProgramVersion);
  logInfo("Run with --help parameter for commandline options");
  loadConfiguration();
  logServingAndChannels();

  (void)raiseOpenFilesLimit();  // best effort: the soft limit only caps how many sockets stay open
  ChannelLimits limits = channelLimits();
  bool shared = sharedListenMode();
  std::shared_ptr<Access> access = makeAccess();
  bool answerClients = closeHandshake();
  Runtime runtime(workerThreadCount(usableCpuCount()));
  std::shared_ptr<Pool> db = runOnWorkers(runtime, dbConnect(runtime.io().get_executor()));
  warnAboutConfiguration();
  requireListenPort();

  if (access->tokensRequired()) logInfo("Tokens required; keys: %s", access->verifier().keySummary());

  Context::Ptr serverCtx = Context::withCancel(Context::background());
  // The pool's loop also runs the channels' linger timers and their listener tasks (or links).
  asio::any_io_executor first = runtime.io().get_executor();
  FeedFactory feeds =
      shared ? sharedFeeds(SharedListener::create(serverCtx, db, first)) : listenerFeeds(serverCtx, db, first);
  SocketContext sc = makeSocketContext(db, first, limits, std::move(feeds));
  Handler routes = buildRoutes(config().getString("BasePath"), requestIndexHTML,
                               webSocketHandler(serverCtx, sc, access, answerClients));
  asio::co_spawn(runtime.io(), serve(std::move(routes)), asio::detached);
  if (std::string admin = config().getString("AdminAddress"); !admin.empty()) {
    Handler adminRoutes = buildAdminRoutes(AdminState{serverCtx, sc, kProgramVersion});
    asio::co_spawn(runtime.io(), serveAdmin(std::move(admin), std::move(adminRoutes)), asio::detached);
  }

  // SIGTERM stops exactly as SIGINT does; SIGHUP never stops the process.
  while (waitForSignal() == ProcessSignal::Reload) reload(*access);
  serverCtx->cancel();
  std::this_thread::sleep_for(kShutdownGrace);
  std::fflush(stdout);
  std::_Exit(0);  // other threads are still running: no destructors
}
