// zeq::amqp::connection: the transport and protocol components of one
// connection, the handlers that turn their events into errors, outcomes and
// deliveries, and the open and close of the connection.
#include <cctype>
#include <utility>

#include "amqp_private.h"
#include "zeqSysUtils.h"

namespace zeq::amqp {

namespace {

// Set while one of this layer's handlers runs: a close from there must not
// wait for the thread it runs on.
thread_local bool tl_in_handler = false;

class handler_scope {
 public:
  handler_scope() : previous_(tl_in_handler) { tl_in_handler = true; }
  ~handler_scope() { tl_in_handler = previous_; }
  handler_scope(const handler_scope&) = delete;
  handler_scope& operator=(const handler_scope&) = delete;

 private:
  bool previous_;
};

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct endpoint {
  std::string host;
  int port = 0;
};

// host[:port] or [v6]:port; the port 0 when absent.
endpoint parse_host_port(const std::string& text, const std::string& shown) {
  endpoint e;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) throw error("zeq:usage", "invalid host in " + shown, "");
    e.host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') throw error("zeq:usage", "invalid host in " + shown, "");
      port = text.substr(close + 2);
    }
  } else {
    const std::size_t colon = text.rfind(':');
    e.host = text.substr(0, colon);
    if (colon != std::string::npos) port = text.substr(colon + 1);
  }
  if (e.host.empty()) throw error("zeq:usage", "no host in " + shown, "");
  if (!port.empty()) {
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || n < 1 || n > 65535) throw error("zeq:usage", "invalid port in " + shown, "");
    e.port = static_cast<int>(n);
  }
  return e;
}

// amqp[s]://[user[:password]@]host[:port][/...] into the options; the
// options' own user and password come first.
endpoint parse_url(const std::string& url, connection_options& o) {
  const std::size_t sep = url.find("://");
  const std::string scheme = sep == std::string::npos ? std::string() : LowerCase(url.substr(0, sep));
  std::string rest = sep == std::string::npos ? url : url.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  const std::size_t at = rest.rfind('@');
  std::string user, password;
  if (at != std::string::npos) {
    const std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const std::size_t colon = info.find(':');
    user = percent_decoded(info.substr(0, colon));
    if (colon != std::string::npos) password = percent_decoded(info.substr(colon + 1));
  }
  // The URL as it may be shown: never with its password.
  const std::string shown = (scheme.empty() ? "" : scheme + "://") + rest;
  if (scheme == "amqps") {
    o.tls = true;
  } else if (scheme != "amqp") {
    throw error("zeq:usage", "the URL must begin with amqp:// or amqps://: " + shown, "");
  }
  endpoint e = parse_host_port(rest, shown);
  if (e.port == 0) e.port = o.tls ? 5671 : 5672;
  if (o.user.empty()) o.user = user;
  if (o.password.empty()) o.password = password;
  return e;
}

void apply_proxy(const std::string& url, const std::string& password, TzeqWSProxy_Options& proxy) {
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) throw error("zeq:usage", "the proxy needs a scheme: " + url, "");
  const std::string scheme = LowerCase(url.substr(0, sep));
  if (scheme == "http") {
    proxy.SetProxyType(pxyHTTP);
  } else if (scheme == "socks4") {
    proxy.SetProxyType(pxySocks4);
  } else if (scheme == "socks4a") {
    proxy.SetProxyType(pxySocks4A);
  } else if (scheme == "socks5") {
    proxy.SetProxyType(pxySocks5);
  } else {
    throw error("zeq:usage", "unknown proxy scheme '" + scheme + "'", "");
  }
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
    proxy.SetUsername(percent_decoded(rest.substr(0, at)));
    rest = rest.substr(at + 1);
  }
  const endpoint e = parse_host_port(rest, scheme + "://" + rest);
  if (e.port == 0) throw error("zeq:usage", "the proxy needs a port: " + scheme + "://" + rest, "");
  proxy.SetHost(e.host);
  proxy.SetPort(e.port);
  proxy.SetPassword(password);
  proxy.SetEnabled(true);
}

std::string sasl_condition(TzeqAMQP1SaslCode code) {
  switch (code) {
    case amqp1sascAuth:
      return "amqp:unauthorized-access";
    case amqp1sascSysTemp:
      return "amqp:resource-limit-exceeded";
    default:
      return "amqp:internal-error";
  }
}

int milliseconds(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::int64_t>(d.count(), 1, 0x7FFFFFFF));
}

}  // namespace

// ---------------------------------------------------------------------------
// connection::impl

connection::impl::impl(std::string host_, int port_, connection_options options_)
    : host(std::move(host_)),
      port(port_),
      host_port((host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                std::to_string(port_)),
      options(std::move(options_)) {}

connection::impl::~impl() {
  close();
  // The protocol component goes first: it waits for its handlers in progress.
  amqp.reset();
  client.reset();
}

error connection::impl::closed_error() const {
  return error("zeq:closed", "the connection is closed", host_port);
}

std::optional<error> connection::impl::failure_now() {
  std::lock_guard<std::mutex> guard(lock);
  return failure;
}

std::string connection::impl::next_message_id() {
  std::lock_guard<std::mutex> guard(lock);
  return "zeq-" + std::to_string(++message_count);
}

std::optional<error> connection::impl::take_refusal(const std::string& link, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(lock);
  changed.wait_for(guard, wait, [&] { return refusals.count(link) > 0 || ended; });
  const auto it = refusals.find(link);
  if (it == refusals.end()) return std::nullopt;
  error e = it->second;
  refusals.erase(it);
  return e;
}

error connection::impl::error_from(const std::exception& e, const std::string& fallback_condition) {
  if (const auto* peer = dynamic_cast<const TzeqAMQP1PeerError*>(&e))
    return error(peer->Condition(), PeerText(peer->what()), host_port);
  const std::string text = e.what();
  if (text == "The Await Timeout has been exceeded.") return error("zeq:timeout", text, host_port);
  if (std::optional<error> f = failure_now())
    return error(f->condition(), f->description() + " (" + text + ")", host_port);
  return error(fallback_condition, text, host_port);
}

void connection::impl::fail(const error& why) {
  std::map<std::string, std::shared_ptr<tracker::impl>> unanswered;
  std::map<std::string, std::shared_ptr<sender::impl>> ended_senders;
  std::map<std::string, std::shared_ptr<receiver::impl>> ended_receivers;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!failure) failure = why;
    ended = true;
    unanswered.swap(trackers);
    unwritten.clear();
    ended_senders = senders;
    ended_receivers = receivers;
    changed.notify_all();
  }
  const error& first = *failure;  // set once, never changed
  outcome lost;
  lost.state = outcome::failed;
  lost.condition = first.condition();
  lost.description = first.description();
  for (auto& [id, t] : unanswered) t->finish(lost);
  for (auto& [name, s] : ended_senders) s->end(first);
  for (auto& [name, r] : ended_receivers) r->end(first);
}

void connection::impl::open() {
  client = std::make_unique<TzeqWebSocketClient>();
  amqp = std::make_unique<TzeqWSPClient_AMQP1>();
  TzeqWebSocketClient& c = *client;
  TzeqWSPClient_AMQP1& a = *amqp;

  c.SetNotifyEvents(neNoSync);           // the handlers below run where the events arise
  c.Specifications().SetRFC6455(false);  // AMQP straight over TCP
  c.SetHost(host);
  c.SetPort(port);
  c.SetConnectTimeout(milliseconds(options.timeout));
  c.SetTLS(options.tls);
  if (options.tls) {
    c.TLSOptions().SetVerifyCertificate(options.verify);
    c.TLSOptions().SetRootCertFile(options.ca_file);
    c.TLSOptions().SetCertFile(options.cert_file);
    c.TLSOptions().SetKeyFile(options.key_file);
  }
  if (!options.proxy.empty()) apply_proxy(options.proxy, options.proxy_password, c.Proxy());
  a.SetClient(&c);
  if (!options.virtual_host.empty()) a.SetHost(options.virtual_host);
  if (options.reconnect.enabled) {
    TzeqAMQP1ReconnectOptions& r = a.Reconnect();
    r.SetEnabled(true);
    r.SetInitialDelay(milliseconds(options.reconnect.delay));
    r.SetMultiplier(options.reconnect.multiplier);
    r.SetMaxDelay(milliseconds(options.reconnect.max_delay));
    r.SetMaxAttempts(std::max(options.reconnect.max_attempts, 0));
    try {
      for (const std::string& entry : options.reconnect.failover) {
        const auto parsed = ParseReconnectAddresses(entry);
        r.Failover().insert(r.Failover().end(), parsed.begin(), parsed.end());
      }
    } catch (const std::exception& e) {
      throw error("zeq:usage", std::string("failover: ") + e.what(), host_port);
    }
    a.OnAMQPReconnect = [this](TzeqComponent_Base*, int aAttempt, const std::string& aHost, int aPort, int,
                               int) {
      handler_scope scope;
      // The deliveries dropped at the loss come again: room for them on the new links.
      std::map<std::string, std::uint32_t> again;
      {
        std::lock_guard<std::mutex> guard(lock);
        again.swap(dropped);
      }
      for (const auto& [name, count] : again) allow(name, count);
      if (!options.reconnect.on_reconnected) return;
      try {
        options.reconnect.on_reconnected(aHost + ":" + std::to_string(aPort), aAttempt);
      } catch (...) {
        // A handler's failure is its own.
      }
    };
    a.OnAMQPReconnectFailed = [this](TzeqComponent_Base*, const std::string& aReason) {
      handler_scope scope;
      const error why("zeq:io", "the connection was lost: " + aReason, host_port);
      bool tell = false;
      {
        std::lock_guard<std::mutex> guard(lock);
        tell = !closing && !failure;
        if (!failure) failure = why;
      }
      if (tell && options.on_error) {
        try {
          options.on_error(why);
        } catch (...) {
        }
      }
      fail(why);
    };
  }

  TzeqAMQP1Options& o = a.AMQPOptions();
  o.SetIdleTimeout(static_cast<std::uint32_t>(std::max<std::int64_t>(options.idle_timeout.count(), 0)));
  o.SetCreditSize(std::max<std::uint32_t>(options.credit_window, 1));
  o.SetContainerId(options.container_id);
  TzeqAMQP1Authentication& auth = o.Authentication();
  if (options.sasl_external) {
    auth.SetAuthType(amqp1authSASLExternal);
    auth.SetUsername(options.user);
  } else if (options.user.empty()) {
    auth.SetAuthType(amqp1authSASLAnonymous);
    auth.SetUsername("anonymous");
  } else {
    auth.SetAuthType(amqp1authSASLPlain);
    auth.SetUsername(options.user);
    auth.SetPassword(options.password);
  }

  // The transport failed (name resolution, connect, TLS, a socket error).
  c.OnException = [this](TzeqWSConnection*, const std::exception& E) {
    handler_scope scope;
    if (amqp->Reconnecting()) return;  // an attempt that failed: the next one follows
    std::lock_guard<std::mutex> guard(lock);
    if (closing || failure) return;
    failure =
        error("zeq:io", opened ? std::string("the connection was lost: ") + E.what() : E.what(), host_port);
    changed.notify_all();
  };
  a.OnAMQPSASLAuthentication = [this](TzeqComponent_Base*, TzeqAMQP1SaslCode aCode, const std::string& aText,
                                      bool&) {
    if (aCode == amqp1sascOk) return;
    handler_scope scope;
    std::lock_guard<std::mutex> guard(lock);
    if (!failure)
      failure = error(sasl_condition(aCode), "SASL authentication failed: " + PeerText(aText), host_port);
    changed.notify_all();
  };
  a.OnAMQPConnect = [this](TzeqComponent_Base*, TzeqAMQP1FrameOpen*) {
    handler_scope scope;
    std::lock_guard<std::mutex> guard(lock);
    opened = true;
    ++generation;
    changed.notify_all();
  };
  // The broker's close: its answer to ours, or the end of the connection.
  a.OnAMQPClose = [this](TzeqComponent_Base*, TzeqAMQP1FrameError* aError) {
    handler_scope scope;
    std::lock_guard<std::mutex> guard(lock);
    if (closing || failure) return;
    const std::string condition =
        aError && !aError->Condition().empty() ? aError->Condition() : std::string("amqp:connection:forced");
    const std::string description = aError ? PeerText(aError->Description()) : std::string();
    failure =
        error(condition, description.empty() ? "the broker closed the connection" : description, host_port);
    changed.notify_all();
  };
  a.OnAMQPException = [this](TzeqComponent_Base*, const Exception& E) {
    handler_scope scope;
    std::lock_guard<std::mutex> guard(lock);
    last_exception = E.what();
    // Before the open every exception ends the attempt.
    if (!opened && !failure && !closing) {
      const auto* peer = dynamic_cast<const TzeqAMQP1PeerError*>(&E);
      failure = error(peer ? peer->Condition() : "amqp:connection:framing-error", E.what(), host_port);
    }
    changed.notify_all();
  };
  a.OnAMQPDisconnect = [this](TzeqComponent_Base*, int) {
    handler_scope scope;
    if (amqp->Reconnecting()) {
      // Made again: nothing that waits has failed. Deliveries not yet handed
      // out can no longer be settled; the broker delivers them again.
      std::map<std::string, std::shared_ptr<receiver::impl>> queued;
      {
        std::lock_guard<std::mutex> guard(lock);
        queued = receivers;
      }
      std::map<std::string, std::uint32_t> cleared;
      for (auto& [name, r] : queued) {
        std::lock_guard<std::mutex> guard(r->lock);
        cleared[name] = static_cast<std::uint32_t>(r->queue.size());
        r->queue.clear();
      }
      std::lock_guard<std::mutex> guard(lock);
      for (const auto& [name, count] : cleared) dropped[name] += count;
      return;
    }
    bool lost;
    {
      std::lock_guard<std::mutex> guard(lock);
      lost = !closing;
      if (!failure)
        failure = closing  ? closed_error()
                  : opened ? error("zeq:io", "the connection was lost", host_port)
                           : error("zeq:io", "the broker ended the connection before its open", host_port);
    }
    // Heard before anything that waits on the connection learns of it.
    if (lost && opened && options.on_error) {
      try {
        options.on_error(*failure_now());
      } catch (...) {
        // A handler's failure is its own.
      }
    }
    fail(*failure_now());
  };
  a.OnAMQPSessionClose = [this](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1FrameEnd* aEnd) {
    handler_scope scope;
    if (!aEnd && amqp->Reconnecting()) return;  // it comes back
    std::unique_lock<std::mutex> guard(lock);
    if (closing) return;
    const std::string condition = aEnd && !aEnd->Error().Condition().empty()
                                      ? aEnd->Error().Condition()
                                      : std::string("amqp:session:ended");
    const error why(condition, aEnd ? PeerText(aEnd->Error().Description()) : std::string(), host_port);
    auto s = senders;
    auto r = receivers;
    guard.unlock();
    for (auto& [name, e] : s) e->end(why);
    for (auto& [name, e] : r) e->end(why);
  };
  // A detach: the broker's refusal of a link, its end of one, or the answer to ours.
  a.OnAMQPLinkClose = [this](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                             TzeqAMQP1FrameDetach* aDetach) {
    handler_scope scope;
    if (!aDetach && amqp->Reconnecting()) return;  // it comes back
    const std::string name = aLink->Name();
    const bool withError = aDetach && !aDetach->Error().Condition().empty();
    const error why =
        withError ? error(aDetach->Error().Condition(), PeerText(aDetach->Error().Description()), host_port)
                  : error("amqp:link:detach-forced", "the link " + name + " was closed", host_port);
    std::shared_ptr<sender::impl> s;
    std::shared_ptr<receiver::impl> r;
    {
      std::lock_guard<std::mutex> guard(lock);
      // The attach that waits for this link throws the broker's reason.
      if (aLink->Refused()) refusals.insert_or_assign(name, why);
      if (const auto it = senders.find(name); it != senders.end()) s = it->second;
      if (const auto it = receivers.find(name); it != receivers.end()) r = it->second;
      changed.notify_all();
    }
    if (s) s->end(why);
    if (r) r->end(why);
  };
  // A message written: room for the next one; a settled one's outcome.
  a.OnAMQPMessageSent = [this](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink* aLink,
                               const std::string& aId) {
    handler_scope scope;
    std::shared_ptr<sender::impl> s;
    std::shared_ptr<tracker::impl> t;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (const auto it = unwritten.find(aId); it != unwritten.end()) {
        s = it->second;
        unwritten.erase(it);
      }
      if (aLink->SndSettleMode() == amqp1ssmSettled) {
        if (const auto it = trackers.find(aId); it != trackers.end()) {
          t = it->second;
          trackers.erase(it);
        }
      }
    }
    if (s) s->written();
    if (t) {
      outcome written;
      written.state = outcome::accepted;
      t->finish(written);
    }
  };
  a.OnAMQPMessageSentAck = [this](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                  const std::string& aId, TzeqAMQP1FrameDeliveryStates aState,
                                  TzeqAMQP1FrameDisposition* aDisposition) {
    handler_scope scope;
    std::shared_ptr<tracker::impl> t;
    {
      std::lock_guard<std::mutex> guard(lock);
      const auto it = trackers.find(aId);
      if (it == trackers.end()) return;
      t = it->second;
      trackers.erase(it);
    }
    outcome result;
    TzeqAMQP1DeliveryState* state = aDisposition ? aDisposition->State() : nullptr;
    switch (aState) {
      case amqp1fdtsAccepted:
        result.state = outcome::accepted;
        break;
      case amqp1fdtsRejected:
        result.state = outcome::rejected;
        if (auto* rejected = dynamic_cast<TzeqAMQP1FrameRejected*>(state);
            rejected && !rejected->IsEmptyError()) {
          result.condition = rejected->Error().Condition();
          result.description = PeerText(rejected->Error().Description());
        }
        break;
      case amqp1fdtsModified:
        result.state = outcome::modified;
        if (auto* modified = dynamic_cast<TzeqAMQP1FrameModified*>(state)) {
          result.delivery_failed = modified->DeliveryFailed();
          result.undeliverable_here = modified->UndeliverableHere();
        }
        break;
      default:
        result.state = outcome::released;
        break;
    }
    t->finish(result);
  };
  a.OnAMQPMessageSendFailed = [this](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                     const std::string& aId, const std::string& aReason) {
    handler_scope scope;
    std::shared_ptr<sender::impl> s;
    std::shared_ptr<tracker::impl> t;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (const auto it = unwritten.find(aId); it != unwritten.end()) {
        s = it->second;
        unwritten.erase(it);
      }
      if (const auto it = trackers.find(aId); it != trackers.end()) {
        t = it->second;
        trackers.erase(it);
      }
    }
    if (s) s->written();
    if (!t) return;
    outcome failed;
    failed.condition = "zeq:not-sent";
    failed.description = aReason;
    t->finish(failed);
  };
  // Each message is handed out unsettled: the application settles it later,
  // from any thread, through its delivery.
  a.OnAMQPMessage = [this](TzeqComponent_Base*, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                           TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState) {
    handler_scope scope;
    std::shared_ptr<receiver::impl> r;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (const auto it = receivers.find(aLink->Name()); it != receivers.end()) r = it->second;
    }
    if (!r) {
      aState.SetState(amqp1mdtsReleased);
      return;
    }
    auto d = std::make_shared<delivery::impl>();
    d->link = r;
    d->session = aSession->ID();
    d->host_port = host_port;
    {
      std::lock_guard<std::mutex> guard(lock);
      d->generation = generation;
    }
    d->message = from_engine(*aMessage);
    if (TzeqAMQP1Delivery* engineDelivery = aMessage->Delivery();
        engineDelivery && !engineDelivery->Settled()) {
      d->id = engineDelivery->DeliveryId();
      engineDelivery->SetSettledLater(true);
    } else {
      d->settled = true;
      d->sent_settled = true;
    }
    if (r->options.on_message) {
      try {
        r->options.on_message(delivery(d));
      } catch (...) {
        // A handler that fails gives the message back.
        if (!d->settled.exchange(true)) {
          if (TzeqAMQP1Delivery* engineDelivery = aMessage->Delivery())
            engineDelivery->SetSettledLater(false);
          aState.SetState(amqp1mdtsReleased);
        }
      }
      r->took_one();
      return;
    }
    std::lock_guard<std::mutex> guard(r->lock);
    r->queue.push_back(std::move(d));
    r->changed.notify_all();
  };

  c.SetActive(true);  // TCP (and TLS, the proxy), then SASL and the open
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, options.timeout, [&] { return opened || failure.has_value() || ended; });
    if (!opened || failure) {
      const error why =
          failure ? *failure
                  : error("zeq:timeout",
                          "no open from the broker within " + std::to_string(options.timeout.count()) + " ms",
                          host_port);
      guard.unlock();
      close();
      throw why;
    }
  }
  try {
    TzeqAMQP1MethodOptions_SessionOpen sessionOptions;
    sessionOptions.SetAwait(true);
    sessionOptions.SetTimeout(milliseconds(options.timeout));
    if (!a.CreateSession(session, &sessionOptions)) throw Exception("the session was not begun");
  } catch (const std::exception& e) {
    const error why = error_from(e, "amqp:session:ended");
    close();
    throw why;
  }
}

void connection::impl::close() noexcept {
  std::lock_guard<std::mutex> serial(close_lock);
  bool wasOpen;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (closing) return;
    closing = true;
    wasOpen = opened && !ended;
  }
  if (amqp && client) {
    try {
      if (wasOpen) {
        // From a handler the broker's close ends the connection; a wait
        // there would wait for the thread it blocks.
        TzeqAMQP1MethodOptions_Close closeOptions;
        closeOptions.SetAwait(!tl_in_handler);
        closeOptions.SetTimeout(static_cast<std::int32_t>(
            std::min<std::int64_t>(options.timeout.count(), TzeqWSPClient_AMQP1::kCloseWaitMs)));
        amqp->Close(&closeOptions);
      }
    } catch (...) {
      // The connection went meanwhile: nothing is left to close.
    }
    if (!tl_in_handler) {
      try {
        client->SetActive(false);
      } catch (...) {
        // Nothing is raised to the caller that ends the transport.
      }
    }
  }
  fail(closed_error());
}

void connection::impl::allow(const std::string& link, std::uint32_t more) noexcept {
  try {
    const std::shared_ptr<TzeqWSConnection> transport = amqp ? amqp->WSConnection() : nullptr;
    if (TzeqWSAMQP1Message* engine = transport ? amqp->GetConnectionEngine(transport.get()) : nullptr)
      engine->AllowMessages(session, link, more);
  } catch (...) {
    // The connection is going: nothing more is received.
  }
}

void connection::impl::settle(const std::string& aSession, std::uint32_t id, std::uint64_t aGeneration,
                              TzeqAMQP1DeliveryState* state) {
  if (std::optional<error> f = failure_now()) throw *f;
  {
    // A delivery of a connection that was lost: its id means nothing on the new one.
    std::lock_guard<std::mutex> guard(lock);
    if (aGeneration != generation || amqp->Reconnecting())
      throw error("zeq:closed", "the connection of this delivery was lost; the broker delivers it again",
                  host_port);
  }
  const std::shared_ptr<TzeqWSConnection> transport = amqp ? amqp->WSConnection() : nullptr;
  TzeqWSAMQP1Message* engine = transport ? amqp->GetConnectionEngine(transport.get()) : nullptr;
  bool written = false;
  try {
    written = engine && engine->SettleDelivery(aSession, id, state);
  } catch (const std::exception& e) {
    throw error_from(e, "zeq:io");
  }
  if (!written) throw error("amqp:session:ended", "the delivery can no longer be settled", host_port);
}

// ---------------------------------------------------------------------------
// connection

connection::connection(const std::string& url, const connection_options& options) {
  connection_options o = options;
  const endpoint e = parse_url(url, o);
  impl_ = std::make_shared<impl>(e.host, e.port, std::move(o));
  impl_->open();
}

connection::connection(const std::string& host, int port, const connection_options& options)
    : impl_(std::make_shared<impl>(host, port, options)) {
  impl_->open();
}

connection::connection(connection&&) noexcept = default;
connection& connection::operator=(connection&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

connection::~connection() {
  close();
}

void connection::close() noexcept {
  if (impl_) impl_->close();
}

bool connection::is_open() const {
  if (!impl_) return false;
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->opened && !impl_->ended && !impl_->closing;
}

const std::string& connection::host_port() const {
  static const std::string none;
  return impl_ ? impl_->host_port : none;
}

sender connection::open_sender(const std::string& address, const sender_options& options) {
  if (!impl_) throw error("zeq:closed", "the connection is closed", "");
  impl& c = *impl_;
  if (std::optional<error> f = c.failure_now()) throw *f;
  auto s = std::make_shared<sender::impl>();
  s->owner = impl_;
  s->name = options.name.empty() ? "sender-" + NewGuidText() : options.name;
  s->address = address;
  s->host_port = c.host_port;
  s->options = options;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    c.senders[s->name] = s;
  }
  TzeqAMQP1MethodOptions_CreateSenderLink linkOptions;
  linkOptions.SetAwait(true);
  linkOptions.SetTimeout(milliseconds(c.options.timeout));
  linkOptions.SetSndSettleMode(options.settled ? amqp1ssmSettled : amqp1ssmUnsettled);
  // The sender holds itself back at max_pending (sender::impl::reserve); the
  // link's own limit, whose time-out would end the connection, stays out of reach.
  linkOptions.SetMaxPendingMessages(0);
  TzeqAMQP1SenderLink* link = nullptr;
  std::optional<error> failed;
  try {
    link = c.amqp->CreateSenderLink(c.session, s->name, address, &linkOptions);
  } catch (const std::exception& e) {
    failed = c.error_from(e, "amqp:link:detach-forced");
  }
  // The engine wakes the request just before it reports the detach.
  const bool refused = failed && failed->description().find("has been refused") != std::string::npos;
  if (std::optional<error> refusal =
          c.take_refusal(s->name, refused ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(0)))
    failed = refusal;
  if (!failed && !link) failed = c.failure_now().value_or(c.closed_error());
  if (failed) {
    std::lock_guard<std::mutex> guard(c.lock);
    c.senders.erase(s->name);
    throw *failed;
  }
  return sender(s);
}

receiver connection::open_receiver(const std::string& address, const receiver_options& options) {
  if (!impl_) throw error("zeq:closed", "the connection is closed", "");
  impl& c = *impl_;
  if (std::optional<error> f = c.failure_now()) throw *f;
  auto r = std::make_shared<receiver::impl>();
  r->owner = impl_;
  r->name = options.name.empty() ? "receiver-" + NewGuidText() : options.name;
  r->address = address;
  r->host_port = c.host_port;
  r->options = options;
  r->window = std::max<std::uint32_t>(c.options.credit_window, 1);
  {
    std::lock_guard<std::mutex> guard(c.lock);
    c.receivers[r->name] = r;
  }
  TzeqAMQP1MethodOptions_CreateReceiverLink linkOptions;
  linkOptions.SetAwait(true);
  linkOptions.SetTimeout(milliseconds(c.options.timeout));
  linkOptions.SetReadMode(amqp1srmAuto);
  linkOptions.SetMaxMessageSize(options.max_message_size);
  // Credit follows what the application takes (receiver::impl::took_one):
  // the broker never sends more than credit_window messages ahead of it.
  linkOptions.SetMessageLimit(r->window);
  TzeqAMQP1ReceiverLink* link = nullptr;
  std::optional<error> failed;
  try {
    link = c.amqp->CreateReceiverLink(c.session, r->name, address, &linkOptions);
  } catch (const std::exception& e) {
    failed = c.error_from(e, "amqp:link:detach-forced");
  }
  // The engine wakes the request just before it reports the detach.
  const bool refused = failed && failed->description().find("has been refused") != std::string::npos;
  if (std::optional<error> refusal =
          c.take_refusal(r->name, refused ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(0)))
    failed = refusal;
  if (!failed && !link) failed = c.failure_now().value_or(c.closed_error());
  if (failed) {
    std::lock_guard<std::mutex> guard(c.lock);
    c.receivers.erase(r->name);
    throw *failed;
  }
  return receiver(r);
}

}  // namespace zeq::amqp
