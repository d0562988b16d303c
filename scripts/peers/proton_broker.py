#!/usr/bin/python3
"""A small in-memory AMQP 1.0 broker on Qpid Proton, used as an independent test peer.

- Queues by address: a sender from the client (our receiver link at the broker) publishes to the
  queue named by its target address, or by the message's `to` for an anonymous target; a receiver
  (the broker's sender link) consumes from the queue named by its source address. A dynamic
  source gets a fresh address.
- Credit: the broker grants --credit to every link it receives on and sends only within the
  credit its consumers grant; a drain request is answered once the queue is empty.
- Settle modes: the broker mirrors the modes the client asks for. Pre-settled transfers are
  queued without a disposition; with rcv-settle-mode second the broker sends its outcome
  unsettled and settles once the client has settled.
- Outcomes: messages sent to an address starting with "reject/", "release/" or "modify/" get
  that outcome and are dropped (a rejection carries amqp:precondition-failed); everything else
  is accepted and queued. Messages the broker
  delivered and the client released or modified, or left unsettled when its link or connection
  went away, go back to the front of their queue.
- Ending sessions: a consumer on an address starting with "end-session/" has its session ended by
  the broker as soon as it has delivered everything queued there (the transfers and the end leave
  in one write). Proton forgets the session's outgoing deliveries once its end is written, so the
  client's outcomes for them (which can only follow that end) are not applied: what was delivered
  unsettled goes back to the front of the queue once the client has answered the end.
- Large messages: Proton splits and joins multi-frame transfers; --max-frame-size sets the
  max-frame-size the broker announces.
- SASL: ANONYMOUS only (Debian's Proton has no Cyrus SASL); clients that skip SASL are accepted.

The listening port is written to --port-file once the broker accepts connections (--port 0
picks a free one).
"""

import argparse
import collections
import os
import sys
import uuid

from proton import Condition, Delivery, Endpoint, Link
from proton.handlers import MessagingHandler
from proton.reactor import Container
from proton import _handlers as proton_handlers

# Proton 0.37's reactor can deliver a selectable's expiry after the
# connection's transport was unbound in the same pass (a client that closes
# cleanly right at a heartbeat deadline); its handler then dies on the
# missing transport and takes the whole broker with it.
_expired = proton_handlers.IOHandler.on_selectable_expired


def _on_selectable_expired(self, event):
    if event.selectable._transport is None:
        event.selectable.terminate()
        event.selectable.update()
        return
    _expired(self, event)


proton_handlers.IOHandler.on_selectable_expired = _on_selectable_expired

OUTCOME_PREFIXES = (("reject/", Delivery.REJECTED), ("release/", Delivery.RELEASED),
                    ("modify/", Delivery.MODIFIED))
END_SESSION_PREFIX = "end-session/"


class Queue:
    def __init__(self, address, dynamic=False):
        self.address = address
        self.dynamic = dynamic
        self.messages = collections.deque()
        self.consumers = []

    def subscribe(self, link):
        self.consumers.append(link)

    def unsubscribe(self, link):
        if link in self.consumers:
            self.consumers.remove(link)
        return not self.consumers and (self.dynamic or not self.messages)

    def publish(self, message, front=False):
        if front:
            self.messages.appendleft(message)
        else:
            self.messages.append(message)
        self.dispatch()

    def dispatch(self, only=None):
        links = [only] if only is not None else list(self.consumers)
        progress = True
        sent = set()
        while self.messages and progress:
            progress = False
            for link in links:
                if not self.messages:
                    break
                if (link.credit > 0 and not link.state & Endpoint.LOCAL_CLOSED
                        and not link.session.state & Endpoint.LOCAL_CLOSED):
                    message = self.messages.popleft()
                    delivery = link.send(message)
                    if not delivery.settled:
                        Broker.unsettled[delivery] = (self, message)
                    sent.add(link)
                    progress = True
        for link in links:
            if link.drain_mode and not self.messages and link.credit > 0:
                link.drained()
            if link in sent and not self.messages and self.address.startswith(END_SESSION_PREFIX):
                link.session.close()


class Broker(MessagingHandler):
    unsettled = {}

    def __init__(self, args):
        super().__init__(prefetch=args.credit, auto_accept=False, auto_settle=True)
        self.args = args
        self.queues = {}
        self.second_mode = {}

    def queue(self, address, dynamic=False):
        if address not in self.queues:
            self.queues[address] = Queue(address, dynamic)
        return self.queues[address]

    def on_start(self, event):
        acceptor = event.container.listen("%s:%d" % (self.args.host, self.args.port))
        port = self.args.port
        try:
            port = acceptor._selectable._delegate.getsockname()[1]
        except AttributeError:
            pass
        if self.args.port_file:
            tmp = self.args.port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % port)
            os.replace(tmp, self.args.port_file)
        print("proton broker listening on %s:%d" % (self.args.host, port), flush=True)

    def on_connection_bound(self, event):
        transport = event.transport
        transport.require_auth(False)
        sasl = transport.sasl()
        sasl.allowed_mechs("ANONYMOUS")
        if self.args.max_frame_size:
            transport.max_frame_size = self.args.max_frame_size
        if self.args.idle_timeout:
            transport.idle_timeout = self.args.idle_timeout

    def on_link_opening(self, event):
        link = event.link
        link.snd_settle_mode = link.remote_snd_settle_mode
        link.rcv_settle_mode = link.remote_rcv_settle_mode
        if link.is_sender:
            if link.remote_source.dynamic:
                address = str(uuid.uuid4())
                link.source.address = address
                self.queue(address, True).subscribe(link)
            elif link.remote_source.address:
                link.source.address = link.remote_source.address
                self.queue(link.source.address).subscribe(link)
            link.target.address = link.remote_target.address
        else:
            link.target.address = link.remote_target.address
            link.source.address = link.remote_source.address

    def remove_link(self, link):
        for delivery, (queue, message) in list(Broker.unsettled.items()):
            if delivery.link == link:
                del Broker.unsettled[delivery]
                queue.messages.appendleft(message)
        if link.is_sender and link.source and link.source.address in self.queues:
            queue = self.queues[link.source.address]
            if queue.unsubscribe(link) and queue.dynamic:
                del self.queues[link.source.address]
            queue.dispatch()

    def remove_links(self, connection):
        link = connection.link_head(Endpoint.REMOTE_ACTIVE)
        while link:
            self.remove_link(link)
            link = link.next(Endpoint.REMOTE_ACTIVE)

    def on_link_closing(self, event):
        self.remove_link(event.link)

    def on_session_closed(self, event):
        # A session the broker ended, now answered: its links are gone.
        link = event.connection.link_head(0)
        while link:
            if link.session == event.session:
                self.remove_link(link)
            link = link.next(0)

    def on_connection_closing(self, event):
        self.remove_links(event.connection)

    def on_disconnected(self, event):
        self.remove_links(event.connection)

    def on_sendable(self, event):
        link = event.link
        if link.source and link.source.address:
            self.queue(link.source.address).dispatch(link)
        elif link.drain_mode:
            link.drained()

    def on_message(self, event):
        delivery = event.delivery
        link = event.link
        address = link.target.address or event.message.address or ""
        outcome = Delivery.ACCEPTED
        for prefix, state in OUTCOME_PREFIXES:
            if address.startswith(prefix):
                outcome = state
        if outcome == Delivery.ACCEPTED:
            self.queue(address).publish(event.message)
        if delivery.settled:
            return
        if outcome == Delivery.MODIFIED:
            delivery.local.failed = True
        if outcome == Delivery.REJECTED:
            delivery.local.condition = Condition("amqp:precondition-failed",
                                                 "rejected by the test broker: " + address)
        delivery.update(outcome)
        if link.rcv_settle_mode == Link.RCV_SECOND:
            self.second_mode[delivery] = True
        else:
            delivery.settle()

    def on_accepted(self, event):
        Broker.unsettled.pop(event.delivery, None)

    def on_rejected(self, event):
        Broker.unsettled.pop(event.delivery, None)

    def on_released(self, event):
        entry = Broker.unsettled.pop(event.delivery, None)
        if entry:
            queue, message = entry
            queue.publish(message, front=True)

    def on_settled(self, event):
        delivery = event.delivery
        Broker.unsettled.pop(delivery, None)
        if self.second_mode.pop(delivery, False):
            delivery.settle()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", default="")
    parser.add_argument("--credit", type=int, default=1000, help="credit granted to each incoming link")
    parser.add_argument("--max-frame-size", type=int, default=0, help="max-frame-size announced (0: Proton's)")
    parser.add_argument("--idle-timeout", type=float, default=0, help="idle-time-out announced, in seconds")
    args = parser.parse_args()
    try:
        Container(Broker(args)).run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
