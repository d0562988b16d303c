#!/usr/bin/env node
// A small in-memory AMQP 1.0 broker on rhea, used as an independent test peer.
//
// - Queues by address: a message that a client sends (to the broker's receiver link) goes to the
//   queue named by the link's target address, or by the message's `to` for an anonymous target; a
//   client's receiver link (the broker's sender link) consumes from the queue named by its source
//   address, or waits there. A dynamic source gets a fresh address.
// - Credit: rhea grants 1000 to every link the broker receives on and tops it up; the broker sends
//   only within the credit its consumers grant.
// - Drain the other way: a producer attached to drain/... gets its first credit with drain set,
//   and fresh credit once it has answered.
// - Drain: when a consumer asks drain, the broker sends what it has within the credit and gives up
//   the rest (delivery-count advanced, a flow with drain back).
// - Settle modes: messages from the client that come settled are queued without a disposition,
//   the others get their outcome. The broker sends settled, unsettled or mixed (every second
//   message settled) as the client's receiver link asks, or, for a source address starting with
//   "settled/", "unsettled/" or "mixed/", in that mode whatever the client asked.
// - Outcomes: a message sent to an address starting with "reject/" is rejected, "release/"
//   released, "modify/" modified (delivery-failed), and dropped; everything else is accepted and
//   queued. Messages the broker delivered
//   and the client released or modified, or left unsettled when its link or connection went away,
//   go back to the front of their queue.
// - Browsing: a consumer whose source asks the distribution-mode copy is sent copies of the
//   queue's messages, settled, from the front, and takes none of them; the broker's attach
//   confirms copy, except for a source address starting with "nocopy/", which is consumed as
//   usual whatever the client asked.
// - Large messages: rhea splits and joins multi-frame transfers; --max-frame-size sets the
//   max-frame-size the broker announces (rhea's own default is no limit).
// - SASL: PLAIN for guest/guest, and ANONYMOUS; clients that skip SASL are accepted.
//
// - WebSocket: with --ws-port-file, the broker also speaks AMQP over WebSocket (the AMQP WebSocket
//   Binding): a `ws` server on --ws-port (0: a free one) that agrees to the subprotocol "amqp" or
//   "AMQPWSB10", whichever the client offers, and hands each connection to rhea. Its port goes to
//   --ws-port-file.
//
// The listening port is written to --port-file once the broker accepts connections (--port 0 picks
// a free one), and only after the WebSocket port's file when there is one.
'use strict';

const fs = require('fs');
const path = require('path');
const rhea = require('rhea');

function parseArgs(argv) {
  const args = { host: '127.0.0.1', port: 0, portFile: '', maxFrameSize: 0, wsPort: 0, wsPortFile: '' };
  for (let i = 0; i < argv.length; i += 2) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case '--host': args.host = value; break;
      case '--port': args.port = Number(value); break;
      case '--port-file': args.portFile = value; break;
      case '--max-frame-size': args.maxFrameSize = Number(value); break;
      case '--ws-port': args.wsPort = Number(value); break;
      case '--ws-port-file': args.wsPortFile = value; break;
      default:
        console.error('usage: rhea_broker.js [--host H] [--port P] [--port-file F] [--max-frame-size N] ' +
                      '[--ws-port P] [--ws-port-file F]');
        process.exit(2);
    }
  }
  return args;
}

const OUTCOMES = [['reject/', 'reject'], ['release/', 'release'], ['modify/', 'modify']];
const UNSETTLED = 0;
const SETTLED = 1;
const MIXED = 2;
const MODES = [['unsettled/', UNSETTLED], ['settled/', SETTLED], ['mixed/', MIXED]];

const queues = new Map();  // address -> Queue
let dynamicCount = 0;

class Queue {
  constructor(address) {
    this.address = address;
    this.messages = [];
    this.consumers = [];
    this.browsers = [];
  }

  publish(message, front) {
    if (front) this.messages.unshift(message);
    else this.messages.push(message);
    this.dispatch();
    for (const browser of this.browsers) this.browse(browser);
  }

  // Sends a browsing link copies of the messages it has not seen yet, within its credit. A
  // message put back at the front is not seen again.
  browse(sender) {
    while (sender.zeqSeen < this.messages.length && room(sender) > 0) {
      const delivery = sender.send(this.messages[sender.zeqSeen++]);
      delivery.settled = true;
    }
  }

  // Hands queued messages to the consumers in turn, each within its credit; a consumer that asks
  // drain gets its unused credit given up once nothing is left for it.
  dispatch(only) {
    const links = only ? [only] : this.consumers.slice();
    let progress = true;
    while (this.messages.length && progress) {
      progress = false;
      for (const sender of links) {
        if (!this.messages.length) break;
        if (room(sender) > 0) {
          deliver(sender, this.messages.shift());
          progress = true;
        }
      }
    }
    for (const sender of links) {
      if (sender._draining && !this.messages.length && room(sender) > 0) {
        sender.set_drained(true);
        sender.connection._register();  // set_drained leaves the flow to the next pass
      }
    }
  }
}

function queueOf(address) {
  if (!queues.has(address)) queues.set(address, new Queue(address));
  return queues.get(address);
}

// Deliveries handed to rhea for a sender link that it has not written yet: rhea takes the credit
// only when it writes a transfer, so the credit left for new messages is the link's credit less
// these.
function unwritten(sender) {
  const outgoing = sender.session.outgoing;
  let count = 0;
  for (let id = outgoing.next_pending_delivery; id < outgoing.next_delivery_id; id++) {
    const d = outgoing.deliveries.by_id(id);
    if (d && d.link === sender) count++;
  }
  return count;
}

// A sender link counts as open for rhea as soon as the client's attach is read, but rhea writes
// the broker's attach only on its next pass, and that pass writes queued transfers before any
// attach: a transfer handed to rhea in the same read (a client that sends attach and flow together)
// would reach the client on a handle it does not know yet. The broker sends on a link only once
// its attach is out (zeqAttached, set a tick after sender_open).
function room(sender) {
  if (!sender.zeqAttached || !sender.is_open() || sender.session.outgoing.available() === 0) return 0;
  return sender.credit - unwritten(sender);
}

function deliver(sender, message) {
  const delivery = sender.send(message);
  const mode = sender.local.attach.snd_settle_mode;
  if (mode === MIXED && (sender.zeqSent = (sender.zeqSent || 0) + 1) % 2 === 0) delivery.settled = true;
  if (!delivery.settled) sender.zeqUnsettled.set(delivery, message);
}

// A delivery the client settled with an outcome; a released one goes back to its queue.
function settled(context, requeue) {
  const sender = context.sender;
  const message = sender.zeqUnsettled && sender.zeqUnsettled.get(context.delivery);
  if (message === undefined) return;
  sender.zeqUnsettled.delete(context.delivery);
  if (requeue) sender.zeqQueue.publish(message, true);
}

// A sender link that went away: its messages that the client did not settle, released or
// modified go back to the front of their queue. rhea reports a disposition only on its next pass,
// after a detach or close read with it: the delivery's remote state, set at once, decides.
function dropLink(link) {
  if (!link.zeqQueue || link.zeqDropped) return;
  link.zeqDropped = true;
  const queue = link.zeqQueue;
  queue.consumers = queue.consumers.filter((l) => l !== link);
  queue.browsers = queue.browsers.filter((l) => l !== link);
  const back = [];
  for (const [delivery, message] of link.zeqUnsettled) {
    const outcome = delivery.remote_state && delivery.remote_state.constructor.composite_type;
    if (outcome === 'released' || outcome === 'modified' || (!outcome && !delivery.remote_settled)) back.push(message);
  }
  link.zeqUnsettled.clear();
  for (let i = back.length - 1; i >= 0; i--) queue.messages.unshift(back[i]);
  if (back.length) queue.dispatch();
}

function dropSession(session) {
  session.each_link(dropLink);
}

function dropConnection(connection) {
  for (const channel in connection.local_channel_map) dropSession(connection.local_channel_map[channel]);
}

const container = rhea.create_container({ id: 'zeq-rhea-broker' });
container.sasl_server_mechanisms.enable_plain((user, password) => user === 'guest' && password === 'guest');
container.sasl_server_mechanisms.enable_anonymous();

container.on('sender_open', (context) => {
  const sender = context.sender;
  const source = sender.source || {};
  let address = source.address;
  if (source.dynamic) address = 'dynamic-' + ++dynamicCount;
  const mode = MODES.find(([prefix]) => (address || '').startsWith(prefix));
  if (mode) sender.local.attach.snd_settle_mode = mode[1];
  else sender.local.attach.snd_settle_mode = sender.snd_settle_mode === undefined ? MIXED : sender.snd_settle_mode;
  const browse = source.distribution_mode === 'copy' && !(address || '').startsWith('nocopy/');
  sender.set_source(browse ? { address: address, dynamic: Boolean(source.dynamic), distribution_mode: 'copy' }
                           : { address: address, dynamic: Boolean(source.dynamic) });
  if (sender.target) sender.set_target(sender.target);
  sender.zeqUnsettled = new Map();
  if (address) {
    sender.zeqQueue = queueOf(address);
    if (browse) {
      sender.zeqBrowse = true;
      sender.zeqSeen = 0;
      sender.local.attach.snd_settle_mode = SETTLED;
      sender.zeqQueue.browsers.push(sender);
    } else {
      sender.zeqQueue.consumers.push(sender);
    }
  }
  // rhea's pass that writes the attach runs on process.nextTick, before any setImmediate: from
  // here on, what the link's credit allows may go out (and a drain asked with the attach be
  // answered).
  setImmediate(() => {
    sender.zeqAttached = true;
    if (sender.zeqBrowse) sender.zeqQueue.browse(sender);
    else if (sender.zeqQueue) sender.zeqQueue.dispatch(sender);
  });
});

container.on('receiver_open', (context) => {
  const receiver = context.receiver;
  receiver.local.attach.snd_settle_mode = receiver.snd_settle_mode === undefined ? MIXED : receiver.snd_settle_mode;
  if (receiver.source) receiver.set_source(receiver.source);
  receiver.set_target(receiver.target || {});
  // A target under drain/ gets its first credit with drain set: the client's sender must give
  // up what it cannot use at once. Credit to send comes only after that answer.
  const address = (receiver.target && receiver.target.address) || '';
  if (address.startsWith('drain/')) receiver.drain_credit();
});

container.on('receiver_drained', (context) => {
  const receiver = context.receiver;
  if (!receiver.drain) return;
  receiver.drain = false;
  receiver.add_credit(10);
});

container.on('message', (context) => {
  const target = context.receiver.target || {};
  const address = target.address || context.message.to || '';
  const outcome = OUTCOMES.find(([prefix]) => address.startsWith(prefix));
  if (outcome) {
    if (outcome[1] === 'reject') {
      context.delivery.reject({ condition: 'amqp:not-allowed', description: 'address ' + address + ' refuses messages' });
    } else if (outcome[1] === 'release') {
      context.delivery.release();
    } else {
      context.delivery.modified({ delivery_failed: true });
    }
    return;
  }
  // A settled transfer gets no disposition: rhea only marks it settled here.
  context.delivery.accept();
  queueOf(address).publish(context.message);
});

container.on('sendable', (context) => {
  const sender = context.sender;
  if (sender.zeqBrowse) sender.zeqQueue.browse(sender);
  else if (sender.zeqQueue) sender.zeqQueue.dispatch(sender);
});

container.on('sender_draining', (context) => {
  const sender = context.sender;
  if (sender.zeqBrowse) {
    // What is left to show goes within the credit; the rest of the credit is given up.
    sender.zeqQueue.browse(sender);
    sender.set_drained(true);
    sender.connection._register();
  } else if (sender.zeqQueue) {
    sender.zeqQueue.dispatch(sender);
  } else {
    sender.set_drained(true);
    sender.connection._register();
  }
});

container.on('accepted', (context) => settled(context, false));
container.on('rejected', (context) => settled(context, false));
container.on('released', (context) => settled(context, true));  // modified too (rhea's default)
container.on('settled', (context) => {
  if (context.sender) settled(context, false);
});

container.on('sender_close', (context) => dropLink(context.sender));
container.on('session_close', (context) => dropSession(context.session));
container.on('connection_close', (context) => dropConnection(context.connection));
container.on('disconnected', (context) => dropConnection(context.connection));

container.on('connection_open', (context) => {
  // rhea writes the flow that reopens its session's incoming window only when it has other work:
  // a message of more transfer frames than the window would stall. Each read of the socket is
  // such work.
  const connection = context.connection;
  connection.socket.on('data', () => connection._register());
});

// rhea's WebSocket wrapper takes one handler per event, set as the socket's onmessage, onclose and
// onerror: this adapter keeps every handler set, so that the hook of connection_open above adds to
// rhea's own reader instead of replacing it. Binary messages come as Buffers.
function wsAdapter(socket) {
  const on = (event) => {
    const handlers = [];
    socket.on(event, (...args) => {
      for (const handler of handlers) handler(...args);
    });
    return handlers;
  };
  const message = on('message');
  const close = on('close');
  const error = on('error');
  return {
    set onmessage(handler) { message.push((data) => handler({ data: data })); },
    set onclose(handler) { close.push(() => handler()); },
    set onerror(handler) { error.push(handler); },
    send: (data) => socket.send(data, { binary: true }),
    close: () => socket.close(),
    url: 'websocket',
  };
}

function writePort(file, port) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file + '.tmp', port + '\n');
  fs.renameSync(file + '.tmp', file);
}

function listenWebSocket(args, options, done) {
  const { WebSocketServer } = require('ws');
  const server = new WebSocketServer({
    host: args.host,
    port: args.wsPort,
    handleProtocols: (offered) => (offered.has('amqp') ? 'amqp' : offered.has('AMQPWSB10') ? 'AMQPWSB10' : false),
  });
  server.on('connection', (socket) => container.websocket_accept(wsAdapter(socket), options));
  server.on('listening', () => {
    const port = server.address().port;
    writePort(args.wsPortFile, port);
    console.log('rhea broker listening for WebSocket on ' + args.host + ':' + port);
    done();
  });
  server.on('error', (error) => {
    console.error('rhea broker: WebSocket: ' + error.message);
    process.exit(1);
  });
}

container.on('error', (error) => console.error('rhea broker: ' + (error && error.message)));
container.on('protocol_error', (error) => console.error('rhea broker: protocol error: ' + error));

function main() {
  const args = parseArgs(process.argv.slice(2));
  const options = {
    host: args.host,
    port: args.port,
    receiver_options: { autoaccept: false },
    tcp_no_delay: true,  // Nagle's algorithm would hold each small answer for the client's delayed ack
  };
  if (args.maxFrameSize) options.max_frame_size = args.maxFrameSize;
  const server = container.listen(options);
  server.on('listening', () => {
    const port = server.address().port;
    const ready = () => {
      if (args.portFile) writePort(args.portFile, port);
      console.log('rhea broker listening on ' + args.host + ':' + port);
    };
    if (args.wsPortFile) {
      const wsOptions = Object.assign({}, options);
      delete wsOptions.host;
      delete wsOptions.port;
      listenWebSocket(args, wsOptions, ready);
    } else {
      ready();
    }
  });
  server.on('error', (error) => {
    console.error('rhea broker: ' + error.message);
    process.exit(1);
  });
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
}

main();
