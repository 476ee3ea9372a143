// The listen route's handler: access and channel checks, socket number, handshake checks, the channel's
// subscription, upgrade, then the socket's session.
#include "web/ws/endpoint.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/log_limit.h"
#include "fanout/channel_relay.h"
#include "web/channel/channel_check.h"
#include "web/channel/patterns.h"
#include "web/ws/admission.h"
#include "web/ws/websocket.h"
#include "web/ws/ws_counters.h"
#include "web/ws/ws_session.h"
#include "web/ws/ws_socket.h"

namespace tolvane {
namespace {

// One number per listen request for an allowed channel, taken before the upgrade is tried;
// the first is 1. The numbers only tell sockets apart in the log.
std::atomic<std::int64_t> socketCounter{0};

// Any client can fail an upgrade, or ask for channels beyond the limit, at will.
LogLimit failedUpgrades("web socket creation failed");
LogLimit refusedChannels("Refusing channel");
LogLimit uncheckedChannels("cannot check channel");

// The error writer of a failed handshake. The body goes into the buffered response, which
// cannot fail; only a request already handed over has no response left to write into.
void writeHandshakeError(HttpRequest& request, HttpResponse& response, unsigned status) {
  countRefusedUpgrade(status);
  if (request.takenOver()) {
    logWarning("unable to write web socket error to output");
    return;
  }
  response.setStatus(status);
  response.write(kHandshakeErrorBody);
}

// The upgrade of a request whose handshake checks passed: the take-over and the 101 answer,
// written once the channel's feed listens (or the wait's limit has passed), so that the socket,
// registered already, receives every notification sent after its answer. On a failure the
// connection has been answered (a defect) or closed (after the take-over), and the text says why.
asio::awaitable<Result<std::shared_ptr<WsSocket>>> upgrade(HttpRequest& request, HttpResponse& response,
                                                           const HandshakeCheck& check, std::string_view subprotocol,
                                                           ChannelFeed& feed, const Context::Ptr& serverCtx) {
  Result<TakenConnection> taken = request.takeOver();
  if (!taken) {
    writeHandshakeError(request, response, 500);
    co_return taken.error();
  }
  std::shared_ptr<WsSocket> ws = WsSocket::create(std::move(taken->socket));
  if (!feed.listening()) co_await feed.waitListening(serverCtx, kListenWaitLimit);
  // Bytes after the request, whether the HTTP server read them ahead or they wait in the
  // system's buffer, are frames the client sent before it had the answer.
  if (!taken->leftover.empty() || ws->available() > 0) {
    ws->close();
    co_return makeError(std::string(kDataBeforeHandshake));
  }
  const std::string answer = switchingProtocolsAnswer(check.accept, subprotocol);
  if (boost::system::error_code ec = co_await ws->writeRaw(answer, kHandshakeTimeout)) {
    ws->close();
    co_return makeError(ec.message());
  }
  co_return ws;
}

// The channel check, all of it in this one place: the Channels patterns on the name asked for and on
// the name the database will listen to, then, when the request came with a token, the token's own
// patterns on both names alike; a token cannot widen what Channels allows. A refusal writes its
// answer: 403; 503 when the database could not be asked how it reads the name; 401 for a token whose
// patterns do not compile. An allowed channel gives its listened name.
asio::awaitable<std::optional<std::string>> checkChannel(ChannelCheck& channels, const std::string& channel,
                                                         const VerifiedToken* token, const Context::Ptr& serverCtx,
                                                         HttpResponse& response) {
  ChannelVerdict verdict = co_await channels.check(channel, serverCtx);
  if (verdict.kind == ChannelVerdict::unknown) {
    logLimited(uncheckedChannels, Level::Warning, "cannot check channel '%s': %s", channel, verdict.error);
    response.setStatus(503);
    response.write(kChannelUncheckedBody);
    co_return std::nullopt;
  }
  bool allowed = verdict.kind == ChannelVerdict::allowed;
  if (allowed && token != nullptr) {
    const PatternMatch grant = matchPatterns(channel, verdict.listened, token->patterns);
    if (grant.verdict == PatternVerdict::BadPattern) {
      logDebug("refusing web socket for channel '%s': %s", channel, kBadGrantPattern);
      writeTokenRefusal(response, true, kBadGrantPattern);
      co_return std::nullopt;
    }
    allowed = grant.verdict == PatternVerdict::Allowed;
  }
  if (allowed) co_return std::move(verdict.listened);
  std::string refusal = formatMessage("requested channel '%s' is not allowed", channel);
  logDebug("%s", refusal);
  response.setStatus(403);
  if (token != nullptr) response.setHeader("WWW-Authenticate", "Bearer error=\"insufficient_scope\"");
  response.write(refusal);
  co_return std::nullopt;
}

// The token's expiry on the steady clock the session keeps time by; none beyond a century.
std::optional<std::chrono::steady_clock::time_point> steadyExpiry(const VerifiedToken* token) {
  if (token == nullptr || !token->expiry) return std::nullopt;
  const auto left = *token->expiry - WallClock::now();
  if (left > std::chrono::hours(24 * 365 * 100)) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

asio::awaitable<void> handleListen(Context::Ptr serverCtx, SocketContext sc, Access* access,
                                   std::shared_ptr<ChannelCheck> channels, bool closeHandshake, HttpRequest& request,
                                   HttpResponse& response) {
  const std::string channel(request.var("channel"));
  logDebug("request to open channel '%s' received", channel);

  std::optional<Admission> admitted = admitRequest(access, channel, request, response);
  if (!admitted) {
    countRefusedUpgrade(response.status());  // 401, 403 or 503, as written
    co_return;
  }
  std::optional<std::string> listened =
      co_await checkChannel(*channels, channel, admitted->token.get(), serverCtx, response);
  if (!listened) {
    countRefusedUpgrade(response.status());
    co_return;
  }

  const std::int64_t number = socketCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  HandshakeCheck check =
      checkHandshake(request.method(), [&request](std::string_view name) { return request.headerValues(name); });
  if (!check.ok()) {
    writeHandshakeError(request, response, check.status);
    logLimited(failedUpgrades, Level::Warning, "web socket creation failed: %s", check.failure);
    co_return;
  }

  // Registered before the answer, on this connection's loop, which the socket keeps: deliveries
  // push into the socket's queue there. Channels are kept by the name the database listens to.
  Result<ChannelSubscription> subscribed = subscribeChannel(sc, *listened, co_await asio::this_coro::executor);
  if (!subscribed) {
    logLimited(refusedChannels, Level::Warning, "Refusing channel '%s': %d channels in use (MaxChannels)", channel,
               static_cast<std::int64_t>(sc.relayPool->limits().maxChannels));
    countRefusedUpgrade(503);
    response.setStatus(503);
    response.write(kTooManyChannelsBody);
    co_return;
  }
  std::shared_ptr<Subscription> subscription = std::move(subscribed->subscription);
  const std::string_view subprotocol = admitted->bearerSubprotocol ? kBearerSubprotocol : std::string_view();
  Result<std::shared_ptr<WsSocket>> upgraded =
      co_await upgrade(request, response, check, subprotocol, *subscribed->feed, serverCtx);
  if (!upgraded) {
    subscription->close();
    logLimited(failedUpgrades, Level::Warning, "web socket creation failed: %s", upgraded.error());
    co_return;
  }
  logDebug("created websocket %d for channel '%s'", number, channel);
  // The session runs on by itself on the socket's executor, so that the HTTP session's frame,
  // its parser and the request end here rather than live as long as the socket.
  SocketTerms terms{steadyExpiry(admitted->token.get()), std::move(admitted->slot), closeHandshake};
  startSocketSession(number, std::move(upgraded).value(), std::move(subscription), Context::withCancel(serverCtx),
                     std::move(terms));
}

}  // namespace

Handler webSocketHandler(Context::Ptr serverCtx, SocketContext sc, std::shared_ptr<Access> access,
                         bool closeHandshake) {
  auto channels = std::make_shared<ChannelCheck>(sc.db);
  return [serverCtx = std::move(serverCtx), sc = std::move(sc), access = std::move(access), channels, closeHandshake](
             HttpRequest& request, HttpResponse& response) {
    return handleListen(serverCtx, sc, access.get(), channels, closeHandshake, request, response);
  };
}

}  // namespace tolvane
