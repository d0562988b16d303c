// zeq::amqp::sender, receiver, tracker and delivery: sending with outcomes,
// receiving with settlement by the application.
#include <utility>

#include "amqp_private.h"

namespace zeq::amqp {

// ---------------------------------------------------------------------------
// tracker

tracker::impl::impl(std::string host_port_)
    : host_port(std::move(host_port_)), future(promise.get_future().share()) {}

// Settles the tracker once. The outcome is stored and the promise set under the lock, then the
// waiting callbacks run outside it, on the thread that brought the outcome.
void tracker::impl::finish(const outcome& r) {
  std::vector<std::function<void(const outcome&)>> run;
  {
    std::lock_guard<std::mutex> guard(lock);
    // The first outcome wins. A later call must stop here, because setting the promise a second
    // time would throw std::future_error.
    if (result) return;
    result = r;
    // Only the failed state becomes an exception, so get() throws for it. Every other state
    // reaches the caller as a returned outcome.
    if (r.state == outcome::failed)
      promise.set_exception(std::make_exception_ptr(error(r.condition, r.description, host_port)));
    else
      promise.set_value(r);
    // Taking the list in the same locked step that sets result means a callback is either in this
    // list or finds result set in on_outcome(), so none is lost or run twice.
    run.swap(callbacks);
  }
  // The lock is released by now, so a callback may call on_outcome() on the same tracker without
  // deadlock.
  for (auto& callback : run) {
    try {
      callback(r);
    } catch (...) {
      // A callback's failure is its own.
    }
  }
}

// A default tracker is finished at once with a usage outcome, so waiting on it never blocks.
tracker::tracker() : impl_(std::make_shared<impl>("")) {
  outcome none;
  none.condition = "zeq:usage";
  none.description = "the tracker belongs to no message";
  impl_->finish(none);
}

tracker::tracker(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

// Blocks without a limit until finish() has run; use wait_for() first to bound the wait. The
// future is shared, so repeated calls give the same result or the same exception.
outcome tracker::get() const {
  return impl_->future.get();
}

std::shared_future<outcome> tracker::future() const {
  return impl_->future;
}

// True means an outcome is there, and a failure counts too: get() then returns or throws without
// waiting.
bool tracker::wait_for(std::chrono::milliseconds timeout) const {
  return impl_->future.wait_for(timeout) == std::future_status::ready;
}

// Before the outcome is known the callback is queued for finish(). Afterwards it runs right here
// on the caller's thread, and what it throws then reaches the caller instead of being swallowed.
void tracker::on_outcome(std::function<void(const outcome&)> callback) const {
  std::optional<outcome> known;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (!impl_->result) {
      impl_->callbacks.push_back(std::move(callback));
      return;
    }
    known = impl_->result;
  }
  callback(*known);
}

// ---------------------------------------------------------------------------
// sender

sender::sender(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

const std::string& sender::address() const {
  return impl_->address;
}

// Keeps the first reason, so a later close does not hide the error that really ended the link.
// Waking all waiters lets threads blocked in reserve() give up at once.
void sender::impl::end(const error& why) {
  std::lock_guard<std::mutex> guard(lock);
  if (!ended) ended = why;
  changed.notify_all();
}

std::optional<error> sender::impl::why() {
  std::lock_guard<std::mutex> guard(lock);
  return ended;
}

// Takes one place among the messages not yet written, waiting up to send_timeout for it. written()
// gives the place back.
void sender::impl::reserve() {
  std::unique_lock<std::mutex> guard(lock);
  // A max_pending of 0 counts as 1, since with a limit of 0 no send could ever pass.
  const std::uint32_t limit = std::max<std::uint32_t>(options.max_pending, 1);
  if (!changed.wait_for(guard, options.send_timeout, [&] { return ended || unwritten < limit; }))
    throw error("zeq:timeout",
                "no credit from the broker within " + std::to_string(options.send_timeout.count()) +
                    " ms: " + std::to_string(unwritten) + " messages wait for it",
                host_port);
  // The wait also ends when the link does, so ended must be checked before a place is taken.
  if (ended) throw *ended;
  ++unwritten;
}

void sender::impl::written() {
  std::lock_guard<std::mutex> guard(lock);
  // The count is unsigned: lowering it from 0 would wrap to 4294967295 and block every later send.
  if (unwritten > 0) --unwritten;
  changed.notify_all();
}

tracker sender::send(const message& m) {
  std::shared_ptr<connection::impl> c = impl_->owner.lock();
  if (!c) throw error("zeq:closed", "the connection is closed", impl_->host_port);
  // A connection known to have failed is reported at once instead of after a wait for credit.
  if (std::optional<error> f = c->failure_now()) throw *f;
  // Back-pressure: the broker's credit lets messages out; without it at most
  // max_pending wait.
  impl_->reserve();

  auto t = std::make_shared<tracker::impl>(c->host_port);
  const std::string id = c->next_message_id();
  std::unique_ptr<TzeqAMQP1Message> out = to_engine(m);
  out->SetMessageId(id);
  {
    // Listed before the send: the outcome may come before SendMessage returns.
    std::lock_guard<std::mutex> guard(c->lock);
    // Both maps are keyed by the same id: trackers leads an outcome to its tracker, unwritten
    // leads back to the sender whose place is taken.
    c->trackers[id] = t;
    c->unwritten[id] = impl_;
  }
  TzeqAMQP1MethodOptions_SendMessage sendOptions;
  sendOptions.SetSettled(impl_->options.settled);
  std::optional<error> failed;
  try {
    if (!c->amqp->SendMessage(c->session, impl_->name, out.get(), &sendOptions)) {
      // Why is in the exception event the send raised on this thread.
      std::lock_guard<std::mutex> guard(c->lock);
      failed =
          error("zeq:not-sent", c->last_exception.empty() ? "the message was not taken" : c->last_exception,
                c->host_port);
    }
  } catch (const std::exception& e) {
    failed = c->error_from(e, "zeq:not-sent");
  }
  if (failed) {
    bool counted;
    {
      std::lock_guard<std::mutex> guard(c->lock);
      c->trackers.erase(id);
      // Whoever removes the entry gives the place back. If erase finds nothing, the entry was
      // already taken out, and calling written() again would lower the count twice for one
      // message.
      counted = c->unwritten.erase(id) > 0;
    }
    if (counted) impl_->written();
    // The reason the link or the connection ended says more than the send.
    if (std::optional<error> why = impl_->why()) throw *why;
    if (std::optional<error> f = c->failure_now()) throw *f;
    throw *failed;
  }
  return tracker(t);
}

void sender::close() noexcept {
  std::shared_ptr<connection::impl> c = impl_->owner.lock();
  // Ending comes before the network call, so senders waiting in reserve() are released without
  // waiting for the broker's answer.
  impl_->end(error("zeq:closed", "the sender is closed", impl_->host_port));
  if (!c) return;
  try {
    if (!c->failure_now()) {
      TzeqAMQP1MethodOptions_CloseLink linkOptions;
      linkOptions.SetAwait(true);
      linkOptions.SetRaiseTimeoutException(false);
      // The wait for the broker is the connection's timeout but at most 2 seconds: 30000 ms
      // becomes 2000, 500 ms stays 500.
      linkOptions.SetTimeout(
          static_cast<std::int32_t>(std::min<std::int64_t>(c->options.timeout.count(), 2000)));
      c->amqp->CloseLink(c->session, impl_->name, &linkOptions);
    }
  } catch (...) {
    // The link or the connection is gone already.
  }
  std::lock_guard<std::mutex> guard(c->lock);
  c->senders.erase(impl_->name);
}

// ---------------------------------------------------------------------------
// receiver

void receiver::impl::end(const error& why) {
  std::lock_guard<std::mutex> guard(lock);
  if (!ended) ended = why;
  changed.notify_all();
}

// Hands credit back to the broker in batches of half the window rather than per message. With a
// window of 10, four messages only count and the fifth grants 5 more. A window of 0 or 1 grants
// after each message.
void receiver::impl::took_one() {
  std::uint32_t more = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (++taken < std::max<std::uint32_t>(window / 2, 1)) return;
    more = taken;
    taken = 0;
  }
  // Called after the lock is released, so the receiver's lock is not held while the connection
  // works. If the connection is gone there is nobody to grant credit to.
  if (std::shared_ptr<connection::impl> c = owner.lock()) c->allow(name, more);
}

receiver::receiver(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

const std::string& receiver::address() const {
  return impl_->address;
}

// Returns the oldest queued delivery, an empty optional when the timeout passes, or throws the
// reason the link ended.
std::optional<delivery> receiver::receive(std::chrono::milliseconds timeout) {
  std::shared_ptr<delivery::impl> d;
  {
    std::unique_lock<std::mutex> guard(impl_->lock);
    impl_->changed.wait_for(guard, timeout, [&] { return !impl_->queue.empty() || impl_->ended; });
    // The queue is looked at before ended, so deliveries that arrived before the link ended are
    // still handed out, and only then does the call throw.
    if (impl_->queue.empty()) {
      if (impl_->ended) throw *impl_->ended;
      return std::nullopt;
    }
    d = std::move(impl_->queue.front());
    impl_->queue.pop_front();
  }
  // took_one() locks the same non-recursive mutex, so it has to run after the scope above has
  // ended.
  impl_->took_one();
  return delivery(std::move(d));
}

void receiver::close() noexcept {
  std::shared_ptr<connection::impl> c = impl_->owner.lock();
  // Wakes threads blocked in receive() before the close is sent. They first get what is left in
  // the queue, then this error.
  impl_->end(error("zeq:closed", "the receiver is closed", impl_->host_port));
  if (!c) return;
  try {
    if (!c->failure_now()) {
      TzeqAMQP1MethodOptions_CloseLink linkOptions;
      linkOptions.SetAwait(true);
      linkOptions.SetRaiseTimeoutException(false);
      linkOptions.SetTimeout(
          static_cast<std::int32_t>(std::min<std::int64_t>(c->options.timeout.count(), 2000)));
      c->amqp->CloseLink(c->session, impl_->name, &linkOptions);
    }
  } catch (...) {
    // The link or the connection is gone already.
  }
  std::lock_guard<std::mutex> guard(c->lock);
  c->receivers.erase(impl_->name);
}

// ---------------------------------------------------------------------------
// delivery

delivery::delivery(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

const message& delivery::message() const {
  return impl_->message;
}
// Gives a reference into the shared state, so changes are seen by later reads; it must not outlive
// that state.
message& delivery::message() {
  return impl_->message;
}
bool delivery::settled() const {
  return impl_->settled.load();
}

namespace {

// Common path of accept, reject, release and modify: checks that the delivery may still be
// settled, then passes the state to the connection.
void settle(delivery::impl& d, TzeqAMQP1DeliveryState* state) {
  // The sender settled it already, so there is nothing to tell the broker and repeated calls are
  // harmless.
  if (d.sent_settled) return;
  // exchange sets the flag and reads the old value in one step, so of two threads settling the
  // same delivery exactly one goes on and the other throws.
  if (d.settled.exchange(true))
    throw error("amqp:illegal-state", "the delivery is settled already", d.host_port);
  // The delivery holds its receiver weakly, and the receiver its connection. If either is gone,
  // the settlement has no way out and the call throws.
  std::shared_ptr<receiver::impl> r = d.link.lock();
  std::shared_ptr<connection::impl> c = r ? r->owner.lock() : nullptr;
  if (!c) throw error("zeq:closed", "the connection is closed", d.host_port);
  {
    // The lock covers only the check of ended and is released before the call into the connection.
    std::lock_guard<std::mutex> guard(r->lock);
    if (r->ended) throw *r->ended;
  }
  c->settle(d.session, d.id, d.generation, state);
}

}  // namespace

void delivery::accept() {
  TzeqAMQP1FrameAccepted state;
  settle(*impl_, &state);
}

// With both texts empty the rejection carries no error at all. With only a description, the
// condition becomes amqp:internal-error, so an error never goes out without one.
void delivery::reject(const std::string& condition, const std::string& description) {
  TzeqAMQP1FrameRejected state;
  if (!condition.empty() || !description.empty()) {
    state.Error().SetCondition(condition.empty() ? "amqp:internal-error" : condition);
    state.Error().SetDescription(description);
  }
  settle(*impl_, &state);
}

void delivery::release() {
  TzeqAMQP1FrameReleased state;
  settle(*impl_, &state);
}

// Unlike release(), this lets the broker count the attempt as failed and keep the message away
// from this link, each by its own flag.
void delivery::modify(bool delivery_failed, bool undeliverable_here) {
  TzeqAMQP1FrameModified state;
  state.SetDeliveryFailed(delivery_failed);
  state.SetUndeliverableHere(undeliverable_here);
  settle(*impl_, &state);
}

}  // namespace zeq::amqp
