#!/usr/bin/python3
"""Qpid Proton's own clients against the rhea test broker.

  proton_clients_rhea.py PORT_FILE [COUNT]

For each of the broker's sending modes (the mode the receiver asks, and the
settled/ and unsettled/ addresses) a Proton sender puts COUNT messages (100 by
default) on a fresh queue, a receiver shaped like Proton's simple_recv example
(prefetch 10: its attach and first flow go out in one write) takes them, and a
last receiver attaches with drain and must find the queue empty. Every message
has to arrive exactly once. Any connection error fails the run at once
(reconnect is off): a transfer on a handle the receiver has not seen attached
ends its connection with "no such handle".

Exits 77 (skipped) when PORT_FILE is missing: the broker's fixture did not run.
Run with Debian's /usr/bin/python3 and python3-qpid-proton.
"""

import sys
import uuid

from proton import Message
from proton.handlers import MessagingHandler
from proton.reactor import Container

TIME_LIMIT = 20.0  # seconds for each client
DRAIN_CREDIT = 10

# Queue prefix: the way the broker sends (what the client asks, Proton's default being mixed).
CASES = [("", "as the receiver asks"), ("settled/", "settled"), ("unsettled/", "unsettled")]


class Client(MessagingHandler):
    """A MessagingHandler that fails on any connection error and gives up after TIME_LIMIT."""

    def __init__(self, url, address, **kwargs):
        super().__init__(**kwargs)
        self.url, self.address = url, address
        self.error = None
        self.timer = None

    def on_start(self, event):
        self.timer = event.container.schedule(TIME_LIMIT, self)
        self.open(event.container, event.container.connect(self.url, reconnect=False))

    def on_timer_task(self, event):
        self.stop(event.container, "no end after %.0f s" % TIME_LIMIT)

    def done(self, connection):
        """Success: the close goes out after everything already queued, dispositions included."""
        self.cancel_timer()
        connection.close()

    def stop(self, container, error):
        if not self.error:
            self.error = error
        self.cancel_timer()
        container.stop()

    def cancel_timer(self):
        if self.timer:
            self.timer.cancel()
            self.timer = None

    def on_transport_error(self, event):
        self.stop(event.container, "transport error: %s" % event.transport.condition)

    def on_connection_error(self, event):
        self.stop(event.container, "connection error: %s" % event.connection.remote_condition)

    def on_session_error(self, event):
        self.stop(event.container, "session error: %s" % event.session.remote_condition)

    def on_link_error(self, event):
        self.stop(event.container, "link error: %s" % event.link.remote_condition)

    def run(self):
        Container(self).run()
        if self.error:
            raise RuntimeError("%s on %s: %s" % (type(self).__name__, self.address, self.error))
        return self


class Sender(Client):
    def __init__(self, url, address, count):
        super().__init__(url, address)
        self.count, self.sent, self.accepted = count, 0, 0

    def open(self, container, connection):
        container.create_sender(connection, self.address)

    def on_sendable(self, event):
        while event.sender.credit and self.sent < self.count:
            self.sent += 1
            event.sender.send(Message(id=self.sent, body="message %d" % self.sent))

    def on_accepted(self, event):
        self.accepted += 1
        if self.accepted == self.count:
            self.done(event.connection)

    def on_rejected(self, event):
        self.stop(event.container, "message %s rejected" % event.delivery.tag)

    def on_released(self, event):
        self.stop(event.container, "message %s released" % event.delivery.tag)


class Receiver(Client):
    """simple_recv: credit 10 with the attach, each message accepted as it comes."""

    def __init__(self, url, address, count):
        super().__init__(url, address, auto_accept=False)
        self.count, self.ids = count, []

    def open(self, container, connection):
        container.create_receiver(connection, self.address)

    def on_message(self, event):
        self.ids.append(event.message.id)
        if not event.delivery.settled:
            self.accept(event.delivery)
        if len(self.ids) == self.count:
            self.done(event.connection)


class Rest(Client):
    """Drains the queue with credit given in the attach's flow: what comes is left over."""

    def __init__(self, url, address):
        super().__init__(url, address, prefetch=0)
        self.ids = []

    def open(self, container, connection):
        receiver = container.create_receiver(connection, self.address)
        receiver.drain(DRAIN_CREDIT)

    def on_message(self, event):
        self.ids.append(event.message.id)

    def on_link_flow(self, event):
        # The broker answers the drain with credit used up: nothing more will come.
        if event.link.is_receiver and event.link.credit == 0 and not event.link.draining():
            self.done(event.connection)


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1]) as f:
            port = int(f.read())
    except (OSError, ValueError):
        print("the rhea broker is not running (no port in %s): run this through ctest, or start it "
              "with scripts/peers/rhea_broker.sh" % argv[1])
        return 77
    count = int(argv[2]) if len(argv) == 3 else 100
    url = "127.0.0.1:%d" % port
    expected = list(range(1, count + 1))
    failures = 0
    for prefix, mode in CASES:
        address = "%sproton-clients-%s" % (prefix, uuid.uuid4())
        try:
            Sender(url, address, count).run()
            ids = Receiver(url, address, count).run().ids
            rest = Rest(url, address).run().ids
        except RuntimeError as error:
            print("FAIL %s: %s" % (mode, error))
            failures += 1
            continue
        problems = []
        if sorted(ids) != expected:
            duplicates = sorted({i for i in ids if ids.count(i) > 1})
            missing = sorted(set(expected) - set(ids))
            problems.append("received %d, duplicates %s, missing %s" % (len(ids), duplicates, missing))
        if rest:
            problems.append("left on the queue: %s" % rest)
        if problems:
            print("FAIL %s: %s" % (mode, "; ".join(problems)))
            failures += 1
        else:
            print("ok   %s: %d messages exactly once, queue empty" % (mode, count))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
