// The window's rules without widgets: the bookkeeping of sessions and links,
// the start-up settings, the time stamps, the port conversion, how a message
// body is shown, and the exact log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uDallowLogic.h"
#include "uDallowWork.h"
#include "zeqAMQP1.h"

namespace {

using Values = std::vector<std::string>;

std::vector<std::string> Entries(const TStringList& aList) {
  std::vector<std::string> out;
  for (int i = 0; i < aList.Count(); ++i) out.push_back(aList.Strings(i));
  return out;
}

TEST(DallowBookkeeping, NamesAndValuesSplitAtTheFirstEqualsSign) {
  TStringList list;
  list.AddPair("s1", "link=a");
  list.Add("plain");
  list.AddPair("", "orphan");
  EXPECT_EQ(list.Names(0), "s1");
  EXPECT_EQ(list.ValueFromIndex(0), "link=a");
  EXPECT_EQ(list.Names(1), "plain");
  EXPECT_EQ(list.ValueFromIndex(1), "");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.ValueFromIndex(2), "orphan");
  EXPECT_EQ(list.IndexOf("s1=link=a"), 0);
  EXPECT_EQ(list.IndexOf("S1=link=a"), -1);  // exact, case-sensitive
  EXPECT_THROW(list.Delete(3), zeq::Exception);
}

// The link lists as the window's events change them, step by step: what each
// link view shows for a session afterwards.
TEST(DallowBookkeeping, LinkListsFollowOpensAndCloses) {
  TStringList senders, receivers;
  // A sender link and a receiver link of the same name in one session, and
  // links of a second session.
  senders.AddPair("s1", "x");
  receivers.AddPair("s1", "x");
  senders.AddPair("s1", "y");
  senders.AddPair("s2", "z");
  receivers.AddPair("s2", "x");
  EXPECT_EQ(ValuesOfName(senders, "s1"), (Values{"x", "y"}));
  EXPECT_EQ(ValuesOfName(receivers, "s1"), (Values{"x"}));

  // Closing the receiver link x leaves the sender link x.
  EXPECT_TRUE(DeletePair(receivers, "s1", "x"));
  EXPECT_EQ(ValuesOfName(receivers, "s1"), Values{});
  EXPECT_EQ(ValuesOfName(senders, "s1"), (Values{"x", "y"}));

  // A link-close for a link never listed changes nothing.
  EXPECT_FALSE(DeletePair(senders, "s1", "never"));
  EXPECT_FALSE(DeletePair(senders, "s3", "x"));
  EXPECT_EQ(Entries(senders), (Values{"s1=x", "s1=y", "s2=z"}));

  // Closing session s1 removes all of its links, and only its.
  DeleteName(senders, "s1");
  DeleteName(receivers, "s1");
  EXPECT_EQ(Entries(senders), (Values{"s2=z"}));
  EXPECT_EQ(Entries(receivers), (Values{"s2=x"}));
  // After a session close the views are refreshed for the empty name: empty.
  EXPECT_EQ(ValuesOfName(senders, ""), Values{});
}

TEST(DallowBookkeeping, EmptyNameMatchesOnlyEmptyNames) {
  TStringList list;
  list.AddPair("s", "a");
  list.AddPair("", "b");
  list.AddPair("", "c");
  EXPECT_EQ(ValuesOfName(list, ""), (Values{"b", "c"}));
  DeleteName(list, "");
  EXPECT_EQ(Entries(list), (Values{"s=a"}));
}

TEST(DallowBookkeeping, DuplicateEntriesAreKeptAndDeletedOneAtATime) {
  TStringList sessions;
  sessions.AddPair("session", "0");
  sessions.AddPair("session", "0");  // a second open of a name already listed
  EXPECT_EQ(sessions.Count(), 2);
  TStringList links;
  links.AddPair("s", "l");
  links.AddPair("s", "l");
  EXPECT_TRUE(DeletePair(links, "s", "l"));
  EXPECT_EQ(ValuesOfName(links, "s"), (Values{"l"}));
  DeleteName(links, "s");
  EXPECT_EQ(links.Count(), 0);
}

TEST(DallowSettings, ComeFromTheEnvironmentAndAreEmptyWhenUnset) {
  std::map<std::string, std::string> env = {{"AMQP1_HOST", "broker.example"},
                                            {"AMQP1_USER", "alice"},
                                            {"AMQP1_PASSWORD", "s3cret"},
                                            {"AMQP1_ANONYMOUS_LOGIN", "anon"},
                                            {"AMQP1_CA_FILE", "/tmp/ca.pem"}};
  auto lookup = [&](const char* aName) -> const char* {
    auto it = env.find(aName);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  TDallowSettings s = TDallowSettings::FromLookup(lookup);
  EXPECT_EQ(s.Host, "broker.example");
  EXPECT_EQ(s.User, "alice");
  EXPECT_EQ(s.Password, "s3cret");
  EXPECT_EQ(s.AnonymousLogin, "anon");
  EXPECT_EQ(s.CAFile, "/tmp/ca.pem");

  env.clear();
  TDallowSettings none = TDallowSettings::FromLookup(lookup);
  EXPECT_EQ(none.Host, "");
  EXPECT_EQ(none.User, "");
  EXPECT_EQ(none.Password, "");
  EXPECT_EQ(none.AnonymousLogin, "");
  EXPECT_EQ(none.CAFile, "");
}

TEST(DallowTimeStamps, AddressAndMessageIdFormats) {
  TDallowClock c;
  c.Time.tm_year = 2026 - 1900;
  c.Time.tm_mon = 2;  // March
  c.Time.tm_mday = 15;
  c.Time.tm_hour = 9;
  c.Time.tm_min = 7;
  c.Time.tm_sec = 5;
  c.Milliseconds = 42;
  // Year, month, second, hour, minute, second (the day is not part of it).
  EXPECT_EQ(FormatAddressStamp(c), "20260305090705");
  EXPECT_EQ(FormatMessageId(c), "090705042");
  TDallowClock now = TDallowClock::Now();
  EXPECT_EQ(FormatAddressStamp(now).size(), 14u);
  EXPECT_EQ(FormatMessageId(now).size(), 9u);
}

TEST(DallowConversions, StrToInt) {
  struct Case {
    std::string text;
    bool ok;
    int value;
  };
  const Case cases[] = {{"5672", true, 5672}, {"  5671", true, 5671}, {"+8080", true, 8080},
                        {"-1", true, -1},     {"0", true, 0},         {"", false, 0},
                        {"abc", false, 0},    {"56 72", false, 0},    {"5672 ", false, 0},
                        {"0x10", false, 0},   {"+-1", false, 0},      {"99999999999", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    if (c.ok) {
      EXPECT_EQ(StrToInt(c.text), c.value);
    } else {
      try {
        StrToInt(c.text);
        ADD_FAILURE() << "no exception";
      } catch (const zeq::Exception& e) {
        EXPECT_EQ(std::string(e.what()), "'" + c.text + "' is not a valid integer value");
      }
    }
  }
}

TEST(DallowMessageText, DataSectionIsTextWhenValidUTF8ElseHex) {
  struct Case {
    zeq::TBytes bytes;
    std::string shown;
  };
  const Case cases[] = {
      {{'h', 'i'}, "hi"},
      {{}, ""},
      {{0xC3, 0xA9}, "\xC3\xA9"},                      // e acute
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},  // U+1F600
      {{0x00, 0x01, 0xFF}, "0001FF"},                  // 0xFF never appears in UTF-8
      {{0xC0, 0xAF}, "C0AF"},                          // overlong "/"
      {{0xE0, 0x80, 0xAF}, "E080AF"},                  // overlong, three bytes
      {{0xED, 0xA0, 0x80}, "EDA080"},                  // a surrogate
      {{0xF4, 0x90, 0x80, 0x80}, "F4908080"},          // above U+10FFFF
      {{'a', 0xC3}, "61C3"},                           // cut short
      {{0x80}, "80"},                                  // a lone continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(DataSectionText(c.bytes), c.shown);
  }
}

TEST(DallowLogLines, ExactTexts) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {DallowLog::Connect("{\"product\":\"RabbitMQ\"}"), "#connect: {\"product\":\"RabbitMQ\"}"},
      {DallowLog::SASLAuthentication("OK"), "#sasl-authentication: OK"},
      {DallowLog::Close("amqp:internal-error", "boom", "{}"), "#close: amqp:internal-error boom {}"},
      {DallowLog::Close("", "", ""), "#close:"},
      {DallowLog::Close("amqp:x", "", "{}"), "#close: amqp:x {}"},
      {DallowLog::Disconnect(), "#disconnect"},
      {DallowLog::Exception("bad frame"), "#exception: bad frame"},
      {DallowLog::ClientException("Connection refused"), "#exception:Connection refused"},
      {DallowLog::SessionOpen("session", 0), "#session-open: session [0]"},
      {DallowLog::SessionClose("session", 12, ""), "#session-close: session [12]"},
      {DallowLog::SessionClose("s", 1, "amqp:not-found"), "#session-close: s [1] reason: amqp:not-found"},
      {DallowLog::LinkOpen("snd-link"), "#link-open: snd-link"},
      {DallowLog::LinkClose("rcv-link"), "#link-close: rcv-link"},
      {DallowLog::Refused("Send Message", "not connected"), "#error: Send Message: not connected"},
      {DallowLog::MessageSent("101112123"), "#message-sent: 101112123"},
      {DallowLog::MessageFailed("101112124", "the link was closed"),
       "#msg-failed: 101112124 the link was closed"},
      {DallowLog::MessageSentAck("1", doAccepted, "c", "d", "a"), "#msg-accepted: 1"},
      {DallowLog::MessageSentAck("2", doRejected, "amqp:x", "why", "a"), "#msg-rejected: 2 amqp:x why"},
      {DallowLog::MessageSentAck("3", doReleased, "c", "d", "a"), "#msg-released: 3"},
      {DallowLog::MessageSentAck("4", doModified, "c", "d", "{\"k\":1}"), "#msg-modified: 4 {\"k\":1}"},
      {DallowLog::MessageSentAck("5", doReceived, "c", "d", "a"), "#msg-received: 5"},
      {DallowLog::FrameIn("open"), "#frame-in: open"},
      {DallowLog::FrameOut("begin"), "#frame-out: begin"},
  };
  for (const auto& [made, expected] : lines) EXPECT_EQ(made, expected);
}

// What the broker chose to say (a close's description, an end's condition,
// a rejection's reason) is cut to 1 KiB in every line that shows it.
TEST(DallowLogLines, TextOfTheBrokersChoosingIsCut) {
  const std::string huge(1 << 20, 'x');
  const std::string cut = std::string(1024, 'x') + " (cut, 1048576 bytes in all)";
  const std::vector<std::pair<std::string, std::string>> lines = {
      {DallowLog::Close("amqp:internal-error", huge, ""), "#close: amqp:internal-error " + cut},
      {DallowLog::SessionClose("s", 1, huge), "#session-close: s [1] reason: " + cut},
      {DallowLog::MessageSentAck("2", doRejected, "amqp:x", huge, ""), "#msg-rejected: 2 amqp:x " + cut},
  };
  for (const auto& [made, expected] : lines) EXPECT_EQ(made, expected);
}

// Whatever the peer chose, a log line shows it escaped and cut: one line,
// no control character, no invalid UTF-8, about 1 KiB of the peer's text.
TEST(DallowLogLines, ThePeersTextIsEscapedInEveryLine) {
  const std::string hostile = "\x1b[2J\x07\r\n\xff\xc0\xaf\xc2\x85";
  const std::string shown = "\\x1b[2J\\x07\\x0d\\x0a\\xff\\xc0\\xaf\\u0085";
  const std::vector<std::pair<std::string, std::string>> lines = {
      {DallowLog::Connect("{\"p\":\"" + hostile + "\"}"), "#connect: {\"p\":\"" + shown + "\"}"},
      {DallowLog::SASLAuthentication(hostile), "#sasl-authentication: " + shown},
      {DallowLog::Close("amqp:x" + hostile, hostile, hostile),
       "#close: amqp:x" + shown + " " + shown + " " + shown},
      {DallowLog::SessionOpen("s" + hostile, 3), "#session-open: s" + shown + " [3]"},
      {DallowLog::LinkOpen(hostile), "#link-open: " + shown},
      {DallowLog::LinkClose(hostile), "#link-close: " + shown},
      {DallowLog::Message("line 1\nline 2" + hostile), "line 1\\x0aline 2" + shown},
      {DallowLog::Exception("bad " + hostile), "#exception: bad " + shown},
      {DallowLog::ClientException(hostile), "#exception:" + shown},
      {DallowLog::MessageFailed("m", hostile), "#msg-failed: m " + shown},
      {ShownLine("any line " + hostile), "any line " + shown},
  };
  for (const auto& [made, expected] : lines) EXPECT_EQ(made, expected);
  // An open's properties of 1 MiB: the line carries 1 KiB of them and says how much there was.
  const std::string connect = DallowLog::Connect(std::string(1 << 20, 'p'));
  EXPECT_EQ(connect, "#connect: " + std::string(1024, 'p') + " (cut, 1048576 bytes in all)");
  // The last guard: no shown line is longer than kShownLineLimit and its note.
  EXPECT_EQ(ShownLine(std::string(1 << 20, 'z')),
            std::string(kShownLineLimit, 'z') + " (cut, 1048576 bytes in all)");
}

// An error shown says what happened and where, with a hint for the usual
// mistakes; the exception's own text stays as it is, in front.
TEST(Logic, ErrorsShowWhatHappenedAndWhere) {
  const TErrorContext plain{"h:5672", false, "try --tls", "", ""};
  const TErrorContext tls{"h:5671", true, "try --tls", "", ""};
  const TErrorContext closed{"h:5672", false, "try --tls", "amqp:decode-error", "on the open connection"};
  using V = zeq::TzeqAMQP1VersionNegotiationException;
  const struct {
    const char* Name;
    std::exception_ptr Error;
    TErrorContext Context;
    std::string Text;
  } rows[] = {
      {"a TLS alert on a plain connection",
       std::make_exception_ptr(V({0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x46})), plain,
       "Invalid Version Negotiation. (0x15 0x03 0x01 0x00 0x02 0x02 0x46 came from h:5672 where an AMQP "
       "protocol "
       "header was due - a TLS server answered: is this a TLS port? try --tls)"},
      {"an AMQP 0-9-1 broker", std::make_exception_ptr(V({'A', 'M', 'Q', 'P', 0, 0, 9, 1})), tls,
       "Invalid Version Negotiation. (AMQP 0 0 9 1 came from h:5671 where an AMQP protocol header was due - "
       "an "
       "AMQP 0-9-1 broker answered: enable its AMQP 1.0 support or use its AMQP 1.0 port)"},
      {"an HTTP server", std::make_exception_ptr(V({'H', 'T', 'T', 'P', '/', '1', '.', '1'})), plain,
       "Invalid Version Negotiation. (0x48 0x54 0x54 0x50 0x2f 0x31 0x2e 0x31 (\"HTTP/1.1\") came from "
       "h:5672 "
       "where an AMQP protocol header was due - an HTTP server answered: this port does not speak AMQP)"},
      {"bytes that mean nothing known", std::make_exception_ptr(V({0x00, 0x01})), plain,
       "Invalid Version Negotiation. (0x00 0x01 came from h:5672 where an AMQP protocol header was due)"},
      {"a value past the end of a frame, with this side's close",
       std::make_exception_ptr(zeq::Exception("The Buffer is too small!!!.")), closed,
       "The Buffer is too small!!!. (decoding what came from h:5672 on the open connection: a value runs "
       "past "
       "the end of the bytes that hold it; this side closed the connection with amqp:decode-error)"},
      {"any other text is left as it is", std::make_exception_ptr(zeq::Exception("Session s not found.")),
       plain, "Session s not found."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    try {
      std::rethrow_exception(row.Error);
    } catch (const std::exception& e) {
      EXPECT_EQ(ExceptionText(e, row.Context), row.Text);
    }
  }
  EXPECT_EQ(AwaitErrorText("The Await Timeout has been exceeded.", "the broker's begin for session s", 5000),
            "The Await Timeout has been exceeded. (waited 5000 ms for the broker's begin for session s)");
  EXPECT_EQ(AwaitErrorText("Session s not found.", "the broker's begin for session s", 5000),
            "Session s not found.");
  EXPECT_EQ(NoHeaderText("h:5672", 800).rfind("no protocol header came from h:5672 within 800 ms", 0), 0u);
  EXPECT_EQ(OwnCloseText("amqp:decode-error", "The Buffer is too small!!!."),
            "this side closed the connection: amqp:decode-error The Buffer is too small!!!.");
  EXPECT_EQ(
      OwnCloseText("idle-timeout-exceeded", "The Idle timeout has been exceeded.")
          .rfind("the broker went silent (nothing came for twice the idle time-out), so this side closed", 0),
      0u);
}

// Transport errors name their subject, with a hint for the common TLS mistakes.
TEST(Logic, ConnectErrorsNameTheirSubject) {
  struct Case {
    std::string Message;
    bool TLS;
    std::string Text;
  };
  const Case cases[] = {
      {"Socket Error # 111: Connection refused", false, "Socket Error # 111: Connection refused (h:5672)"},
      {"error:0A00010B:SSL routines::wrong version number", true,
       "error:0A00010B:SSL routines::wrong version number (h:5672) - is this port plain TCP rather than TLS? "
       "Uncheck TLS or use the broker's TLS port."},
      {"certificate verify failed", true,
       "certificate verify failed (h:5672) - the broker's certificate is not trusted: choose the CA file "
       "that "
       "signed it."},
      {"Connect timed out.", true, "Connect timed out. (h:5672)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectErrorText(c.Message, "h:5672", c.TLS), c.Text);
  EXPECT_EQ(FieldInteger("Port", "5671"), 5671);
  try {
    FieldInteger("Proxy port", "x");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Proxy port: 'x' is not a valid integer value");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection's lifecycle: numbered connections, work on threads of its
// own, and the wait for it when the window goes away.

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Something the work waits on that only a cancel ends, as a connect or a
// Get Message waits on the transport.
struct Blocker {
  std::mutex Lock;
  std::condition_variable Cond;
  bool Ended = false;
  std::atomic<int> Waiters{0};
  void Wait() {
    std::unique_lock<std::mutex> lock(Lock);
    ++Waiters;
    Cond.wait(lock, [&] { return Ended; });
  }
  void End() {
    {
      std::lock_guard<std::mutex> lock(Lock);
      Ended = true;
    }
    Cond.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(Lock);
    Ended = false;
  }
};

}  // namespace

TEST(DallowWork, SerialsAndStops) {
  TDallowWork work;
  const int first = work.Start();
  EXPECT_FALSE(work.CurrentStopped());
  work.Stop();
  EXPECT_TRUE(work.Stopped(first));
  const int second = work.Start();
  EXPECT_NE(second, first);
  // A late drop of the first Stop never touches the new connection.
  EXPECT_FALSE(work.Stopped(second));
  EXPECT_FALSE(work.CurrentStopped());
}

TEST(DallowWork, OneWorkOfAKindAtATime) {
  TDallowWork work;
  Blocker b;
  ASSERT_TRUE(work.Run(TDallowWork::wkGet, [&] { b.Wait(); }));
  EXPECT_TRUE(work.Running(TDallowWork::wkGet));
  EXPECT_FALSE(work.Run(TDallowWork::wkGet, [] { ADD_FAILURE() << "a second Get ran"; }));
  // Another kind runs beside it.
  std::atomic<bool> connected{false};
  ASSERT_TRUE(work.Run(TDallowWork::wkConnect, [&] { connected = true; }));
  work.Wait(TDallowWork::wkConnect);
  EXPECT_TRUE(connected);
  b.End();
  work.Wait(TDallowWork::wkGet);
  EXPECT_FALSE(work.Running(TDallowWork::wkGet));
  EXPECT_TRUE(work.Run(TDallowWork::wkGet, [] {}));
  work.Wait(TDallowWork::wkGet);
}

// EndWork returns as soon as the cancel has ended the work, however the work
// came to wait: one row per way.
TEST(DallowWork, EndWorkReturnsOnceTheCancelEndedTheWork) {
  struct Row {
    const char* name;
    int cancelsBeforeItEnds;  // cancels the work misses (it began its wait after them)
  };
  for (const Row& r : {Row{"waiting when cancelled", 0}, Row{"began its wait after the cancel", 1},
                       Row{"missed two cancels", 2}}) {
    SCOPED_TRACE(r.name);
    TDallowWork work;
    Blocker b;
    ASSERT_TRUE(work.Run(TDallowWork::wkConnect, [&] { b.Wait(); }));
    while (b.Waiters.load() == 0) std::this_thread::yield();
    int cancels = 0;
    const auto start = Clock::now();
    work.EndWork(
        [&] {
          if (cancels++ >= r.cancelsBeforeItEnds) b.End();
        },
        50ms);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(work.Running(TDallowWork::wkConnect));
    EXPECT_EQ(cancels, r.cancelsBeforeItEnds + 1);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(work.CurrentStopped());
  }
}

TEST(DallowWork, EndWorkWithNothingRunningCancelsOnceAndReturns) {
  TDallowWork work;
  int cancels = 0;
  const auto start = Clock::now();
  work.EndWork([&] { ++cancels; }, 10s);
  EXPECT_EQ(cancels, 1);
  EXPECT_LT(Clock::now() - start, 2s);
}

// Woken by the work's end, not by a time-out: a long re-cancel interval
// does not delay the return.
TEST(DallowWork, EndWorkIsWokenByTheEnd) {
  TDallowWork work;
  Blocker b;
  ASSERT_TRUE(work.Run(TDallowWork::wkGet, [&] { b.Wait(); }));
  while (b.Waiters.load() == 0) std::this_thread::yield();
  const auto start = Clock::now();
  work.EndWork([&] { b.End(); }, 30s);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(DallowGet, TakesUpToTheCountWithinTheTimeOut) {
  struct Row {
    const char* name;
    int count, timeoutMs;
    int available;   // messages there are
    int perMessage;  // ms each takes
    int expected;
  };
  for (const Row& r :
       {Row{"stops at the count", 3, 2000, 10, 0, 3}, Row{"stops when none comes", 5, 2000, 2, 0, 2},
        Row{"stops at the time-out", 100, 300, 1000, 20, -1}, Row{"none at all", 1, 500, 0, 0, 0}}) {
    SCOPED_TRACE(r.name);
    int left = r.available;
    std::vector<int> given;
    const auto start = Clock::now();
    const int taken = TakeMessages(r.count, r.timeoutMs, [&](int aLeftMs) {
      given.push_back(aLeftMs);
      EXPECT_GT(aLeftMs, 0);
      EXPECT_LE(aLeftMs, r.timeoutMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(r.perMessage));
      if (left == 0) return false;
      --left;
      return true;
    });
    if (r.expected >= 0) {
      EXPECT_EQ(taken, r.expected);
    } else {
      EXPECT_GT(taken, 0);
      EXPECT_LT(taken, r.count);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(r.timeoutMs) + 1s);
    // The time left only shrinks.
    for (std::size_t i = 1; i < given.size(); ++i) EXPECT_LE(given[i], given[i - 1]);
  }
}

TEST(DallowGet, OutcomeTexts) {
  EXPECT_STREQ(GetOutcomeText(goAccept), "accepted");
  EXPECT_STREQ(GetOutcomeText(goReject), "rejected");
  EXPECT_STREQ(GetOutcomeText(goRelease), "released");
  EXPECT_STREQ(GetOutcomeText(goRequeue), "requeued");
}

// The connection's states through what the user and the connection do: one
// row per course of events, with the state, the reason shown and whether
// the transport is dropped at once where the row says.
TEST(DallowWork, StatesFollowStartStopAndTheConnection) {
  using W = TDallowWork;
  enum Step : std::uint8_t {
    sStart,           // Start, its options good
    sConnectUp,       // the connect ended, transport up
    sConnectFailed,   // the connect ended, transport down
    sOpen,            // the broker's open
    sStopUp,          // Stop with the transport up
    sStopDown,        // Stop with the transport down
    sDropped,         // the transport let go
    sReason,          // a reason noted ("first"), then another ("second")
    sDisconnect,      // the disconnect event
    sStaleConnectEnd  // the end of an earlier connection's connect
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    W::TState state;
    std::string reason;
    bool lastDrops;  // what the last Stop decided (when the row has one)
  };
  const std::string noAnswer = "no answer";
  const Row rows[] = {
      {"connected", {sStart, sConnectUp, sOpen}, W::csConnected, "", false},
      {"connect failed", {sStart, sConnectFailed}, W::csDisconnected, "", false},
      {"stop while connecting drops at once", {sStart, sStopUp}, W::csConnecting, "", true},
      {"stop when connected closes", {sStart, sConnectUp, sOpen, sStopUp}, W::csClosing, "", false},
      {"a second stop drops", {sStart, sConnectUp, sOpen, sStopUp, sStopUp}, W::csClosing, "", true},
      {"stop with the transport gone drops",
       {sStart, sConnectUp, sOpen, sStopDown},
       W::csConnected,
       "",
       true},
      {"the close answered",
       {sStart, sConnectUp, sOpen, sStopUp, sDisconnect, sDropped},
       W::csDisconnected,
       "",
       false},
      {"lost without a close",
       {sStart, sConnectUp, sOpen, sDisconnect, sDropped},
       W::csDisconnected,
       "the connection was lost without a close",
       false},
      {"the first reason is kept",
       {sStart, sConnectUp, sOpen, sReason, sDisconnect, sDropped},
       W::csDisconnected,
       "first",
       false},
      {"no reason after the user's stop",
       {sStart, sConnectUp, sOpen, sStopUp, sReason, sDisconnect, sDropped},
       W::csDisconnected,
       "",
       false},
      {"ended by the peer before its open",
       {sStart, sConnectUp, sDisconnect, sDropped},
       W::csDisconnected,
       noAnswer,
       false},
      {"an open after the stop changes nothing",
       {sStart, sConnectUp, sStopUp, sDropped, sOpen},
       W::csDisconnected,
       "",
       true},
      {"an earlier connect's end changes nothing", {sStart, sStaleConnectEnd}, W::csConnecting, "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    W work;
    bool drops = false;
    int first = 0;
    for (const Step step : r.steps) {
      switch (step) {
        case sStart:
          first = work.Start();
          work.Connecting();
          break;
        case sConnectUp:
          EXPECT_EQ(work.ConnectEnded(work.Serial(), true), W::ceAwaitOpen);
          break;
        case sConnectFailed:
          EXPECT_EQ(work.ConnectEnded(work.Serial(), false), W::ceFailed);
          break;
        case sOpen:
          work.Opened();
          break;
        case sStopUp:
        case sStopDown:
          work.Stop();
          drops = work.StopDrops(step == sStopUp);
          break;
        case sDropped:
          work.Dropped(false);
          break;
        case sReason:
          work.NoteReason("first");
          EXPECT_FALSE(work.NoteReason("second"));
          break;
        case sDisconnect:
          EXPECT_EQ(work.Disconnected(noAnswer), r.reason == noAnswer);
          break;
        case sStaleConnectEnd:
          EXPECT_EQ(work.ConnectEnded(first - 1, false), W::ceStale);
          break;
      }
    }
    EXPECT_EQ(work.State(), r.state);
    EXPECT_EQ(work.LastReason(), r.reason);
    EXPECT_EQ(drops, r.lastDrops);
  }
}

// A new Start forgets the last reason only once its connect begins: a Start
// refused for a bad option keeps what the status line shows.
TEST(DallowWork, ANewConnectForgetsTheLastReason) {
  TDallowWork work;
  work.Start();
  work.Connecting();
  (void)work.ConnectEnded(work.Serial(), true);
  work.Opened();
  work.NoteReason("the broker closed the connection");
  work.Dropped(false);
  work.Start();  // its options are refused: no connect
  EXPECT_EQ(work.LastReason(), "the broker closed the connection");
  work.Connecting();
  EXPECT_EQ(work.LastReason(), "");
  EXPECT_EQ(work.State(), TDallowWork::csConnecting);
}
