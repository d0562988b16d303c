// zeq::amqp::message and zeq::amqp::error: the message as a value, and its
// conversion to and from the engine's message.
#include <utility>

#include "amqp_private.h"
#include "zeqSysUtils.h"

namespace zeq::amqp {

// The base class is initialized first, so error_text() reads the three strings before they are
// moved into the members.
error::error(std::string condition, std::string description, std::string host_port)
    : std::runtime_error(error_text(condition, description, host_port)),
      condition_(std::move(condition)),
      description_(std::move(description)),
      host_port_(std::move(host_port)) {}

// Builds the what() text and leaves out empty parts: "zeq:closed", "the sender is closed" and
// "h:5672" give "zeq:closed: the sender is closed (h:5672)". With no condition, the description
// stands without the colon.
std::string error_text(const std::string& condition, const std::string& description,
                       const std::string& host_port) {
  std::string text = condition;
  if (!description.empty()) text += (text.empty() ? "" : ": ") + description;
  if (!host_port.empty()) text += " (" + host_port + ")";
  return text;
}

message::message() : impl_(std::make_unique<impl>()) {}
message::message(std::string body) : impl_(std::make_unique<impl>()) {
  impl_->body = std::move(body);
}
message::message(const message& other) : impl_(std::make_unique<impl>(*other.impl_)) {}
// Leaves the source without state; state() makes a new one when the source is next used.
message::message(message&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
message& message::operator=(const message& other) {
  if (this != &other) impl_ = std::make_unique<impl>(*other.impl_);
  return *this;
}
// The swap hands this message's old state to the source, which frees it when it goes. Moving a
// message onto itself changes nothing.
message& message::operator=(message&& other) noexcept {
  std::swap(impl_, other.impl_);
  return *this;
}
// Defaulted here rather than in the header because unique_ptr needs the complete impl type to
// delete it.
message::~message() = default;

// A moved-from message reads as an empty one and takes new values.
message::impl& message::state() const {
  // Works for const getters too, so even a read can write impl_ the first time after a move.
  // Members reach their fields through state() for this reason.
  if (!impl_) const_cast<message*>(this)->impl_ = std::make_unique<impl>();
  return *impl_;
}

const std::string& message::body() const {
  return state().body;
}
// Switching to text drops the old bytes and the binary flag together, so to_engine() does not send
// a stale data section.
void message::body(std::string text) {
  state().body = std::move(text);
  state().bytes.clear();
  state().binary_body = false;
}
// Keeps the bytes as the real body and a char-for-char copy as text, so body() also works on a
// binary message.
void message::body(binary bytes) {
  state().bytes = std::move(bytes);
  state().body.assign(state().bytes.begin(), state().bytes.end());
  state().binary_body = true;
}
bool message::body_is_binary() const {
  return state().binary_body;
}
// For a text body the bytes are rebuilt from the text on every call. The returned reference points
// into the message, so a later change of body changes what it shows.
const binary& message::body_bytes() const {
  impl& s = state();
  if (!s.binary_body) s.bytes.assign(s.body.begin(), s.body.end());
  return s.bytes;
}

// Makes a getter and a setter for one text property. The name serves as method and as field of
// impl, so a new property needs a field of the same name there.
#define ZEQ_AMQP_TEXT_PROPERTY(name)         \
  const std::string& message::name() const { \
    return state().name;                     \
  }                                          \
  void message::name(std::string v) {        \
    state().name = std::move(v);             \
  }
ZEQ_AMQP_TEXT_PROPERTY(id)
ZEQ_AMQP_TEXT_PROPERTY(correlation_id)
ZEQ_AMQP_TEXT_PROPERTY(to)
ZEQ_AMQP_TEXT_PROPERTY(subject)
ZEQ_AMQP_TEXT_PROPERTY(reply_to)
ZEQ_AMQP_TEXT_PROPERTY(content_type)
ZEQ_AMQP_TEXT_PROPERTY(content_encoding)
ZEQ_AMQP_TEXT_PROPERTY(group_id)
ZEQ_AMQP_TEXT_PROPERTY(user_id)
#undef ZEQ_AMQP_TEXT_PROPERTY

std::chrono::system_clock::time_point message::creation_time() const {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(state().creation_ms));
}
void message::creation_time(std::chrono::system_clock::time_point t) {
  // Fractions of a millisecond are cut off. A stored 0 means no creation time to to_engine(), so a
  // time of exactly the Unix epoch is not sent.
  state().creation_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
bool message::durable() const {
  return state().durable;
}
void message::durable(bool v) {
  state().durable = v;
}
std::uint8_t message::priority() const {
  return state().priority;
}
void message::priority(std::uint8_t v) {
  state().priority = v;
}
std::chrono::milliseconds message::ttl() const {
  return std::chrono::milliseconds(state().ttl);
}
// Fits the value into the 32 bits kept for it. Zero and negative values become 0, which
// to_engine() treats as no limit set; 50 days, 4320000000 ms, is cut to 4294967295 ms.
void message::ttl(std::chrono::milliseconds v) {
  state().ttl =
      v.count() <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(v.count(), UINT32_MAX));
}
std::uint32_t message::delivery_count() const {
  return state().delivery_count;
}
// Either sign is enough: the engine's own flag or a delivery count above zero from the header.
bool message::redelivered() const {
  return state().redelivered || state().delivery_count > 0;
}
std::map<std::string, value>& message::properties() {
  return state().properties;
}
const std::map<std::string, value>& message::properties() const {
  return state().properties;
}
std::map<std::string, value>& message::annotations() {
  return state().annotations;
}
const std::map<std::string, value>& message::annotations() const {
  return state().annotations;
}

namespace {

// Picks the engine type by the alternative held. Integers go out in the 64-bit types, so a short
// read by from_engine() and sent again leaves as a long.
TzeqAMQP1Value to_engine(const value& v) {
  struct visitor {
    TzeqAMQP1Value operator()(std::monostate) const { return {}; }
    TzeqAMQP1Value operator()(bool b) const { return TzeqAMQP1Value::Boolean(b); }
    TzeqAMQP1Value operator()(std::int64_t n) const { return TzeqAMQP1Value::Long(n); }
    TzeqAMQP1Value operator()(std::uint64_t n) const { return TzeqAMQP1Value::ULong(n); }
    TzeqAMQP1Value operator()(double d) const { return TzeqAMQP1Value::Double(d); }
    TzeqAMQP1Value operator()(const std::string& s) const { return TzeqAMQP1Value::String(s); }
    TzeqAMQP1Value operator()(const binary& b) const { return TzeqAMQP1Value::Binary(b); }
  };
  return std::visit(visitor{}, v);
}

// Folds the engine's many types into the few that value holds: integers widen to 64 bits, a
// timestamp becomes a plain signed number, and a symbol becomes a string no longer told apart from
// one.
value from_engine(const TzeqAMQP1Value& v) {
  switch (v.Type()) {
    case amqp1vtNull:
      return std::monostate{};
    case amqp1vtBoolean:
      return v.AsBoolean();
    case amqp1vtByte:
    case amqp1vtShort:
    case amqp1vtInt:
    case amqp1vtLong:
    case amqp1vtTimestamp:
      return v.AsInt64();
    case amqp1vtUByte:
    case amqp1vtUShort:
    case amqp1vtUInt:
    case amqp1vtULong:
      return v.AsUInt64();
    case amqp1vtFloat:
    case amqp1vtDouble:
      return v.AsDouble();
    case amqp1vtString:
    case amqp1vtSymbol:
      return v.Text();
    case amqp1vtBinary:
      return binary(v.Bytes());
    default:
      // A type without a counterpart in value is kept as its JSON text instead of being lost or
      // raising an error.
      return v.ToJSON().dump();
  }
}

// Lays the map out flat as key, value, key, value, hence twice the size reserved: 3 entries make 6
// items. Annotations need symbol keys in AMQP, application properties string keys.
TzeqAMQP1Value map_to_engine(const std::map<std::string, value>& m, bool symbol_keys) {
  TzeqAMQP1Value::TItems items;
  items.reserve(m.size() * 2);
  for (const auto& [k, v] : m) {
    items.push_back(symbol_keys ? TzeqAMQP1Value::Symbol(k) : TzeqAMQP1Value::String(k));
    items.push_back(to_engine(v));
  }
  return TzeqAMQP1Value::Map(std::move(items));
}

std::map<std::string, value> map_from_engine(const TzeqAMQP1Value& m) {
  std::map<std::string, value> out;
  const auto& items = m.Items();
  // Steps over pairs and stops before a key without a value: with 5 items it reads 0-1 and 2-3 and
  // ignores the last.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const TzeqAMQP1Value& key = items[i];
    const std::string k =
        key.Type() == amqp1vtString || key.Type() == amqp1vtSymbol ? key.Text() : key.ToJSON().dump();
    // Keys that are not text become JSON text, so two different keys may end up equal; emplace
    // then keeps the first.
    out.emplace(k, from_engine(items[i + 1]));
  }
  return out;
}

}  // namespace

// Builds the engine's message section by section and adds the optional ones only when they hold
// something. The delivery count and the redelivered flag are not carried over, since they describe
// a received message.
std::unique_ptr<TzeqAMQP1Message> to_engine(const message& m) {
  const message::impl& s = m.state();
  auto out =
      s.binary_body ? std::make_unique<TzeqAMQP1Message>() : std::make_unique<TzeqAMQP1Message>(s.body);
  if (s.binary_body) out->ApplicationData().AddData(s.bytes);
  // 4 is the default priority in AMQP, so a message with default values needs no header. Once one
  // of the three differs, all three are written.
  if (s.durable || s.priority != 4 || s.ttl != 0) {
    TzeqAMQP1FrameHeader& h = out->Header();
    h.SetDurable(s.durable);
    h.SetPriority(s.priority);
    h.SetTTL(s.ttl);
  }
  if (!s.id.empty() || !s.correlation_id.empty() || !s.to.empty() || !s.subject.empty() ||
      !s.reply_to.empty() || !s.content_type.empty() || !s.content_encoding.empty() || !s.group_id.empty() ||
      !s.user_id.empty() || s.creation_ms != 0) {
    TzeqAMQP1FrameProperties& p = out->Properties();
    if (!s.id.empty()) p.SetMessageId(s.id);
    if (!s.correlation_id.empty()) p.SetCorrelationId(s.correlation_id);
    p.Set_To(s.to);
    p.SetSubject(s.subject);
    p.SetReplyTo(s.reply_to);
    p.SetContentType(s.content_type);
    p.SetContentEncoding(s.content_encoding);
    p.SetGroupId(s.group_id);
    // The user id is binary in AMQP, so the text is handed over as its raw bytes.
    p.SetUserId(TBytes(s.user_id.begin(), s.user_id.end()));
    if (s.creation_ms != 0) p.SetCreationTime(UnixMsToDateTime(s.creation_ms));
  }
  if (!s.properties.empty()) out->ApplicationProperties().SetMap(map_to_engine(s.properties, false));
  if (!s.annotations.empty()) out->MessageAnnotations().SetMap(map_to_engine(s.annotations, true));
  return out;
}

// Reverse of to_engine(). A section the broker did not send leaves the matching fields as a new
// message has them.
message from_engine(TzeqAMQP1Message& in) {
  message m;
  message::impl& s = m.state();
  if (in.HasApplicationData()) {
    TzeqAMQP1MessageApplicationData& body = in.ApplicationData();
    switch (body.ValueType()) {
      case amqp1adtData:
        // Goes through the setter so that bytes, text copy and binary flag are set together. The
        // other two kinds are text and fill only the body.
        m.body(body.Data().Binary());
        break;
      case amqp1adtAmqpValue:
        s.body = body.AMQPValue().Value();
        break;
      case amqp1adtAmqpSequence:
        s.body = body.AMQPSequence().AsText();
        break;
      default:
        break;
    }
  }
  if (in.HasHeader()) {
    TzeqAMQP1FrameHeader& h = in.Header();
    s.durable = h.Durable();
    s.priority = h.Priority();
    s.ttl = h.TTL();
    s.delivery_count = h.DeliveryCount();
  }
  // Read outside the header branch because the engine keeps this flag on the message itself, so it
  // is there even without a header.
  s.redelivered = in.Redelivered();
  if (in.HasProperties()) {
    TzeqAMQP1FrameProperties& p = in.Properties();
    s.id = p.MessageId();
    s.correlation_id = p.CorrelationId();
    s.to = p._To();
    s.subject = p.Subject();
    s.reply_to = p.ReplyTo();
    s.content_type = p.ContentType();
    s.content_encoding = p.ContentEncoding();
    s.group_id = p.GroupId();
    s.user_id.assign(p.UserId().begin(), p.UserId().end());
    // A zero date means none was given, so it is not converted and creation_ms keeps its initial
    // value.
    if (p.CreationTime() != 0) s.creation_ms = DateTimeToUnixMs(p.CreationTime());
  }
  if (in.HasApplicationProperties()) s.properties = map_from_engine(in.ApplicationProperties().Map());
  if (in.HasMessageAnnotations()) s.annotations = map_from_engine(in.MessageAnnotations().Map());
  return m;
}

}  // namespace zeq::amqp
