// amqp1-cli: sends and receives messages through an AMQP 1.0 broker.
//
//   amqp1-cli send    [options] --address ADDRESS [--count N] [--text TEXT | --file PATH]
//                     [--settle unsettled|settled|mixed] [message properties ...]
//   amqp1-cli receive [options] --address ADDRESS [--count N] [--manual]
//                     [--format text|json|raw] [--outcome accept|reject|release|modify]
//
// Every event is one line on standard error, in the window's words; received
// messages go to standard output (--format). Passwords come from the environment
// (AMQP1_PASSWORD, AMQP1_PROXY_PASSWORD) or a prompt without echo, never from
// the command line. Exit status 0 on success, 1 on failure, 2 on bad usage.
//
// CLI11 reads the command line (its option definitions also give the manual
// page's option sections: --man-options); a run is a few steps of TCliRun:
// connect, open the session and the link, transfer, close and report.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "uDallowLogic.h"
#include "zeqAMQP1_FrameText.h"
#include "zeqAMQP1_MessageJSON.h"
#include "zeqVersion.h"
#include "zeqWebSocket_Protocols.h"

using namespace zeq;

namespace {

const char* kUsage =
    "usage: amqp1-cli send    [options] --address ADDRESS [--count N] [--text TEXT | --file PATH]\n"
    "                         [--settle unsettled|settled|mixed] [message options]\n"
    "       amqp1-cli send    [options] [--address ADDRESS] --from FILE.jsonl|-\n"
    "       amqp1-cli send    [options] --address ADDRESS --stdin [--count N] [--rate N]\n"
    "       amqp1-cli receive [options] --address ADDRESS [--count N] [--manual]\n"
    "                         [--format text|json|raw] [--outcome accept|reject|release|modify]\n"
    "       amqp1-cli browse  [options] --address ADDRESS [--count N] [--manual]\n"
    "                         [--format text|json|raw]\n"
    "       amqp1-cli --version\n"
    "options: -H, --host HOST (localhost)   -p, --port PORT (5672, or 5671 with --tls)   --tls\n"
    "         --ca-file PATH   --insecure   --cert PATH   --key PATH   -u, --user NAME\n"
    "         -t, --timeout MS (10000)   --trace   -q, --quiet (errors and the summary only)\n"
    "         -v, --verbose (a line per message too)   --report-every SECONDS (a progress line)\n"
    "         --idle-timeout MS (60000: the connection is closed when the broker sends nothing for\n"
    "          twice that; 0: no limit)\n"
    "         (--ca-file, --insecure, --cert and --key go with --tls; --cert without --key reads the\n"
    "          key from the same file)\n"
    "         --proxy URL   (http://[user@]host:port, socks4://host:port, socks4a://host:port,\n"
    "                        socks5://[user@]host:port)\n"
    "         (-a, --address ADDRESS and -c, --count N; --opt=VALUE works as --opt VALUE)\n"
    "         --url URL     (amqp://, amqps://, ws:// or wss://[user@]host[:port][/path]: instead of\n"
    "                        --host, --port and --tls; ws and wss speak AMQP over WebSocket at the\n"
    "                        path; default ports 5672, 5671, 80, 443; no password in the URL)\n"
    "The SASL password is read from AMQP1_PASSWORD, the proxy password from AMQP1_PROXY_PASSWORD;\n"
    "each is prompted for without echo when unset and a terminal is attached (with --user and\n"
    "neither, the program refuses to start). Without --user, SASL ANONYMOUS is used.\n";

const char* kSendHelp =
    "usage: amqp1-cli send [options] --address ADDRESS [--count N] [--text TEXT | --file PATH]\n"
    "                      [--settle unsettled|settled|mixed] [message options]\n"
    "Sends --count messages (1) to ADDRESS. --text sends the text as the message's body (an\n"
    "amqp-value string); --file sends the file's bytes as one data section. With --settle\n"
    "unsettled (the default) every message must be accepted by the broker; settled sends them\n"
    "pre-settled; mixed alternates. A message the broker rejects or modifies ends the program\n"
    "with status 1 and the broker's reason.\n"
    "message options: --message-id ID  --correlation-id ID  --subject S  --content-type T\n"
    "  --content-encoding E  --reply-to ADDRESS  --to ADDRESS  --group-id G  --ttl MS  --priority N\n"
    "  --durable  --property KEY=VALUE (application property; repeatable)\n"
    "  --annotation KEY=VALUE (message annotation with a symbol key; repeatable)\n"
    "A VALUE that is a whole number is sent as a long, true or false as a boolean, anything else\n"
    "as a string; KEY:string=VALUE always sends a string. In --text, --message-id and property\n"
    "values %n stands for the message's sequence number (0, 1, 2, ...).\n"
    "--from FILE.jsonl (or - for standard input) sends one message per line, each the whole message\n"
    "the line describes, as receive --format json writes them (every section, types kept); to\n"
    "--address, or without it to each message's own to (the link then has no address).\n"
    "--stdin sends one message per line of standard input until it ends (or --count lines), the\n"
    "line without its line break as the body. --count 0 sends until the program is stopped (or\n"
    "standard input ends). --rate N sends N messages per second, evenly spaced.\n"
    "At the end one summary line on standard error: \"20000 sent, 20000 accepted in 2.2 s, 9,100/s\".\n";

const char* kReceiveHelp =
    "usage: amqp1-cli receive [options] --address ADDRESS [--count N] [--manual]\n"
    "                         [--format text|json|raw] [--outcome accept|reject|release|modify]\n"
    "Receives --count messages (1) from ADDRESS and writes each one on standard output: with\n"
    "--format text (the default) its body on one line (data as UTF-8 text, or 0x and hex when it\n"
    "is not text; other values as JSON; line breaks as \\n), with json every section as one JSON\n"
    "object per line, with raw the body's bytes as they are and nothing else.\n"
    "--outcome settles each message written with that outcome (accept by default).\n"
    "With --manual, one message is asked for at a time; otherwise credit is granted in advance,\n"
    "never for more messages than are still wanted. Exactly the messages written are accepted;\n"
    "one that arrives beyond --count is released to the broker unseen. When fewer than --count\n"
    "arrive (none for --timeout ms), those received are accepted and the exit status is 1.\n"
    "--max-message-size N refuses a message larger than N bytes (104857600 by default; 0: no\n"
    "limit): the broker is told the limit, and one beyond it ends the link.\n"
    "--offset first|last|next|N|TIME starts reading a RabbitMQ stream there (N an offset, TIME an\n"
    "ISO 8601 time such as 2026-12-18T09:30:00Z).\n";

const char* kBrowseHelp =
    "usage: amqp1-cli browse [options] --address ADDRESS [--count N] [--manual]\n"
    "                        [--format text|json|raw]\n"
    "Shows up to --count messages (1) of ADDRESS without taking them: the receiver link asks the\n"
    "broker for the distribution-mode copy and settles nothing. A broker whose attach does not\n"
    "confirm copy would hand the messages out: the link is then closed before any credit is\n"
    "given, nothing is taken, and the exit status is 1. --format, --manual, --max-message-size\n"
    "and --offset as for receive.\n";

struct TOptions {
  std::string Command;
  std::string Host = "localhost";
  int Port = 0;
  bool TLS = false;
  std::string CAFile, CertFile, KeyFile;
  bool Insecure = false;
  std::string User;
  int Timeout = 10000;
  long IdleTimeout = 60000;  // announced in the open; silence for twice it ends the connection
  bool Trace = false;
  std::string Proxy;
  std::string URL;         // --url as given
  bool WebSocket = false;  // ws:// or wss://
  std::string Path = "/";  // the WebSocket path (with its query)
  std::string Address;
  long Count = 1;  // send: 0 is no limit (until stopped, or until standard input ends)
  std::string Text = "message %n";
  std::string File;
  std::string From;    // send: a JSON-lines file of whole messages ("-": standard input)
  bool Stdin = false;  // send: one message per line of standard input, the line its body
  double Rate = 0;     // send: messages per second; 0: as fast as the broker takes them
  bool CountGiven = false;
  bool HasText = false;
  std::string Settle = "unsettled";
  bool Manual = false;
  // The message's sections beyond its body (send).
  std::map<std::string, std::string> Properties;  // --message-id ... --group-id
  long TTL = -1, Priority = -1;
  bool Durable = false;
  std::vector<std::pair<std::string, std::string>> ApplicationProperties, Annotations;
  // What receive writes and how it settles (receive).
  std::string Format = "text";
  std::string Outcome = "accept";
  long MaxMessageSize = 104857600;  // receive: the receiver link's max-message-size
  TzeqAMQP1Value Offset;            // receive, browse: where a RabbitMQ stream is read from
  // What goes to standard error: -q errors and the summary only, -v every event.
  bool Quiet = false, Verbose = false;
  double ReportEvery = 0;  // seconds between progress lines; 0: none
  // A connection lost without the program ending it is made again.
  bool Reconnect = false;
  long ReconnectDelay = 100, ReconnectMaxDelay = 10000, ReconnectAttempts = 0;
  std::vector<TzeqAMQP1ReconnectAddress> Failover;
};

// The send options that set a property of the message, by flag.
const struct {
  const char* Flag;
  void (TzeqAMQP1FrameProperties::*Set)(const std::string&);
  const char* Value;
  const char* Description;
} kPropertyFlags[] = {
    {"--message-id", &TzeqAMQP1FrameProperties::SetMessageId, "ID",
     "The message-id of each message (msg-%n by default)."},
    {"--correlation-id", &TzeqAMQP1FrameProperties::SetCorrelationId, "ID",
     "The correlation-id of each message."},
    {"--subject", &TzeqAMQP1FrameProperties::SetSubject, "S", "The subject of each message."},
    {"--content-type", &TzeqAMQP1FrameProperties::SetContentType, "T", "The content-type of each message."},
    {"--content-encoding", &TzeqAMQP1FrameProperties::SetContentEncoding, "E",
     "The content-encoding of each message."},
    {"--reply-to", &TzeqAMQP1FrameProperties::SetReplyTo, "ADDRESS", "The reply-to address of each message."},
    {"--to", &TzeqAMQP1FrameProperties::Set_To, "ADDRESS", "The to address of each message."},
    {"--group-id", &TzeqAMQP1FrameProperties::SetGroupId, "G", "The group-id of each message."}};
constexpr std::size_t kPropertyCount = std::size(kPropertyFlags);

class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

long ParseNumber(const std::string& aName, const std::string& aValue, long aMin) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(aValue.c_str(), &end, 10);
  if (aValue.empty() || *end != '\0' || errno != 0 || v < aMin)
    throw TUsageError("invalid value for " + aName + ": '" + aValue + "'");
  return v;
}

// A positive number of seconds or messages per second ("0.5", "200").
double ParsePositive(const std::string& aName, const std::string& aValue) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(aValue.c_str(), &end);
  if (aValue.empty() || *end != '\0' || errno != 0 || !(v > 0) || v > 1e9)
    throw TUsageError("invalid value for " + aName + ": '" + aValue + "'");
  return v;
}

// An ISO 8601 time as milliseconds since the Unix epoch: a date, or a date
// and a time of day (seconds and their fraction optional) in UTC ("Z"), at
// an offset ("+02:00") or, without either, in the local time zone.
std::optional<std::int64_t> ParseTime(const std::string& aText) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(aText.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return std::nullopt;
  std::size_t at = 10;
  double fraction = 0;
  if (at < aText.size() && (aText[at] == 'T' || aText[at] == ' ')) {
    if (std::sscanf(aText.c_str() + at + 1, "%2d:%2d%n", &h, &mi, &used) != 2 || used != 5)
      return std::nullopt;
    at += 6;
    if (at < aText.size() && aText[at] == ':') {
      if (std::sscanf(aText.c_str() + at + 1, "%2d%n", &s, &used) != 1 || used != 2) return std::nullopt;
      at += 3;
      if (at < aText.size() && (aText[at] == '.' || aText[at] == ',')) {
        const std::size_t digits = aText.find_first_not_of("0123456789", at + 1);
        const std::size_t end = digits == std::string::npos ? aText.size() : digits;
        if (end == at + 1) return std::nullopt;
        fraction = std::stod("0." + aText.substr(at + 1, end - at - 1));
        at = end;
      }
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::time_t seconds;
  const std::string zone = aText.substr(at);
  if (zone.empty()) {
    tm.tm_isdst = -1;
    seconds = std::mktime(&tm);
  } else if (zone == "Z" || zone == "z") {
    seconds = timegm(&tm);
  } else {
    int zh = 0, zm = 0;
    if ((zone[0] != '+' && zone[0] != '-') ||
        (std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &zh, &zm, &used) != 2 || used != 5 || zh > 23 || zm > 59))
      return std::nullopt;
    seconds = timegm(&tm) - (zone[0] == '+' ? 1 : -1) * (zh * 3600 + zm * 60);
  }
  if (seconds == static_cast<std::time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  return static_cast<std::int64_t>(seconds) * 1000 + static_cast<std::int64_t>(fraction * 1000 + 0.5);
}

// --offset: the symbol first, last or next, an offset (ulong) or a time (timestamp).
TzeqAMQP1Value ParseOffset(const std::string& aValue) {
  if (aValue == "first" || aValue == "last" || aValue == "next")
    // RabbitMQ reads a string here (a symbol only in its later versions).
    return TzeqAMQP1Value::String(aValue);
  if (!aValue.empty() && aValue.find_first_not_of("0123456789") == std::string::npos) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(aValue.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') return TzeqAMQP1Value::ULong(v);
  } else if (const auto ms = ParseTime(aValue)) {
    return TzeqAMQP1Value::Timestamp(*ms);
  }
  throw TUsageError("--offset takes first, last, next, an offset or an ISO 8601 time: '" + aValue + "'");
}

// What the command line says, before it is checked: CLI11 reads the words,
// the checks below give every refusal its own text.
struct TCommandLine {
  std::string Host, Port, URL, CAFile, CertFile, KeyFile, User, Timeout, IdleTimeout, Proxy;
  std::string Address, Count, From, Text, File, Settle, Rate, TTL, Priority;
  std::string Format, MaxMessageSize, Outcome, Offset, ReportEvery;
  std::string ReconnectDelay, ReconnectMaxDelay, ReconnectAttempts, Failover;
  std::array<std::string, kPropertyCount> Properties;
  std::vector<std::string> ApplicationProperties, Annotations;
  bool TLS = false, Insecure = false, Trace = false, Stdin = false, Durable = false, Manual = false;
  bool Quiet = false, Verbose = false, Help = false, Reconnect = false;
};

// The groups of options, in the order the manual page shows them.
const char* const kGroups[][2] = {{"Connection", "CONNECTION OPTIONS"},
                                  {"Send", "SEND OPTIONS"},
                                  {"Receive", "RECEIVE OPTIONS"},
                                  {"Output", "OUTPUT OPTIONS"}};

// The options of one command (send, receive or browse), bound to aLine.
void DefineCommand(CLI::App& aApp, const std::string& aCommand, TCommandLine& aLine) {
  const bool sending = aCommand == "send";
  const auto value = [&](const std::string& aNames, std::string& aTarget, const char* aValueName,
                         const std::string& aGroup, const std::string& aDescription) {
    return aApp.add_option(aNames, aTarget, aDescription)->type_name(aValueName)->group(aGroup);
  };
  const auto flag = [&](const std::string& aNames, bool& aTarget, const std::string& aGroup,
                        const std::string& aDescription) {
    return aApp.add_flag(aNames, aTarget, aDescription)->group(aGroup);
  };
  // Shown by the program's own help text.
  aApp.add_flag("-h,--help", aLine.Help)->group("");

  const std::string c = "Connection";
  value("--url", aLine.URL, "URL", c,
        "Where to connect, instead of --host, --port and --tls: amqp://, amqps://, ws:// or "
        "wss://[user@]host[:port][/path]. ws and wss speak AMQP over WebSocket (subprotocol amqp or "
        "AMQPWSB10) at the path. Default ports 5672, 5671, 80 and 443. A password in the URL is refused: "
        "it comes from AMQP1_PASSWORD or the prompt.");
  value("-H,--host", aLine.Host, "HOST", c, "The broker's host name or address (localhost).");
  value("-p,--port", aLine.Port, "PORT", c, "The broker's port (5672, or 5671 with --tls).");
  flag("--tls", aLine.TLS, c,
       "Connect with TLS. The broker's certificate is verified against the system's trusted roots unless "
       "--ca-file or --insecure says otherwise.");
  value("--ca-file", aLine.CAFile, "PATH", c,
        "Verify the broker's certificate against the CA certificates in this PEM file (with --tls).");
  flag("--insecure", aLine.Insecure, c, "Do not verify the broker's certificate (with --tls).");
  value("--cert", aLine.CertFile, "PATH", c,
        "A client certificate in PEM format (with --tls); without --key the key is read from the same file.");
  value("--key", aLine.KeyFile, "PATH", c, "The private key of --cert.");
  value("-u,--user", aLine.User, "NAME", c,
        "Authenticate with SASL PLAIN as NAME. The password comes from AMQP1_PASSWORD or, when that is "
        "unset and a terminal is attached, from a prompt without echo; it is never taken from the command "
        "line. Without --user, SASL ANONYMOUS is used.");
  value("--proxy", aLine.Proxy, "URL", c,
        "Connect through a proxy: http://[user@]host:port (HTTP CONNECT), socks4://host:port, "
        "socks4a://host:port or socks5://[user@]host:port. The proxy password comes from "
        "AMQP1_PROXY_PASSWORD or a prompt.");
  value("-t,--timeout", aLine.Timeout, "MS", c,
        "How long to wait for the TCP connection and for each answer of the broker, in milliseconds "
        "(10000).");
  value("--idle-timeout", aLine.IdleTimeout, "MS", c,
        "The idle time-out announced to the broker, in milliseconds (60000). The connection is closed when "
        "the broker sends nothing for twice that time; 0 sets no limit.");
  flag("--trace", aLine.Trace, c,
       "Also write a line for every frame read and written, and for every message written to the broker.");
  flag("--reconnect", aLine.Reconnect, c,
       "Make a lost connection again (a broker restart, a dropped socket, the broker's close), with its "
       "session and link, and go on: a message sent without an outcome is sent again (the last line counts "
       "them), a message received and settled before the loss is not written out again, one whose "
       "settlement was lost comes back marked as redelivered. One line per reconnect.");
  value("--reconnect-delay", aLine.ReconnectDelay, "MS", c,
        "The wait before the first attempt, in milliseconds (100); each further round of attempts waits "
        "twice as long. Implies --reconnect.");
  value("--reconnect-max-delay", aLine.ReconnectMaxDelay, "MS", c,
        "The longest wait between attempts, in milliseconds (10000). Implies --reconnect.");
  value("--reconnect-attempts", aLine.ReconnectAttempts, "N", c,
        "Give up after N attempts (0, the default: never). Implies --reconnect.");
  value("--failover", aLine.Failover, "HOST:PORT[,HOST:PORT...]", c,
        "Brokers to try in turn after the first one when the connection is lost (with the same TLS, proxy "
        "and login). Implies --reconnect.");

  if (sending) {
    const std::string s = "Send";
    value("-a,--address", aLine.Address, "ADDRESS", s,
          "The target address (required, but with --from, where each message may name its own).");
    value("-c,--count", aLine.Count, "N", s,
          "How many messages to send (1; with --stdin every line). 0 sends until the program is stopped "
          "(or standard input ends).");
    value("--text", aLine.Text, "TEXT", s,
          "The body of each message, as an AMQP string (\"message %n\" by default). In --text, --message-id "
          "and property values %n stands for the message's sequence number (0, 1, 2, ...).");
    value("--file", aLine.File, "PATH", s,
          "Send the bytes of the file as the body (one data section) instead of --text.");
    flag("--stdin", aLine.Stdin, s,
         "Send one message per line of standard input until it ends, the line without its line break as "
         "the body (an AMQP string). Not with --text, --file or --from.");
    value("--rate", aLine.Rate, "N", s,
          "Send N messages per second, evenly spaced (a fraction such as 0.5 is one every two seconds); "
          "without it as fast as the broker takes them.");
    value("--from", aLine.From, "FILE.jsonl", s,
          "Send one message per line of the file (- for standard input), each the whole message the line "
          "describes, as receive --format json writes them: every section, with its types. Without "
          "--address, each message goes to its own to property. Not with --count, --text, --file or the "
          "message options.");
    value("--settle", aLine.Settle, "unsettled|settled|mixed", s,
          "Whether the broker settles each message with an outcome (unsettled, the default), the messages "
          "are sent pre-settled (settled), or both alternate (mixed).");
    for (std::size_t i = 0; i < kPropertyCount; ++i)
      value(kPropertyFlags[i].Flag, aLine.Properties[i], kPropertyFlags[i].Value, s,
            kPropertyFlags[i].Description);
    value("--ttl", aLine.TTL, "MS", s, "The message's time to live in milliseconds.");
    value("--priority", aLine.Priority, "N", s, "The message's priority (0 to 255).");
    flag("--durable", aLine.Durable, s, "Mark the messages durable.");
    aApp.add_option("--property", aLine.ApplicationProperties,
                    "An application property (repeatable). A whole number is sent as a long, true or false "
                    "as a boolean, anything else as a string; KEY:string=VALUE always sends a string.")
        ->type_name("KEY=VALUE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group(s);
    aApp.add_option("--annotation", aLine.Annotations,
                    "A message annotation with a symbol key (repeatable), typed as for --property.")
        ->type_name("KEY=VALUE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group(s);
  } else {
    const std::string r = "Receive";
    value("-a,--address", aLine.Address, "ADDRESS", r, "The source address (required).");
    value("-c,--count", aLine.Count, "N", r, "How many messages to receive (1).");
    flag("--manual", aLine.Manual, r,
         "Ask for one message at a time instead of granting credit in advance (never for more messages "
         "than are still wanted).");
    value("-f,--format", aLine.Format, "text|json|raw", r,
          "How each message is written: its body on one line (data as UTF-8 text, or 0x and hex when it is "
          "not text; other values as JSON; line breaks as \\n); the whole message as one JSON object per "
          "line, every section with its types (strings, booleans, longs, doubles and lists as themselves, "
          "every other type named, as {\"int\":7} or {\"binary\":\"...\"}), which send --from sends again as "
          "it was; or the body's bytes as they are.");
    if (aCommand == "receive")
      value("--outcome", aLine.Outcome, "accept|reject|release|modify", r,
            "How each message written is settled (accept). Not for browse.");
    value("--max-message-size", aLine.MaxMessageSize, "N", r,
          "Refuse a message larger than N bytes (104857600; 0: no limit). The broker is told the limit, "
          "and a larger message ends the link.");
    value("--offset", aLine.Offset, "first|last|next|N|TIME", r,
          "Where to start reading a RabbitMQ stream (a queue of type stream): its first message, the last "
          "chunk, the next message to come, offset N, or the first message at or after TIME (ISO 8601, as "
          "2026-12-18T09:30:00Z; without a zone local time). Sent as the source filter "
          "rabbitmq:stream-offset-spec.");
  }

  const std::string out = "Output";
  flag("-q,--quiet", aLine.Quiet, out,
       "Write only errors, the summary line and what is asked for by name (--report-every, --reconnect, "
       "--trace) to standard error, no line per event or message.");
  flag("-v,--verbose", aLine.Verbose, out,
       "Write a line for every event, also for every message sent, settled or received.");
  value("--report-every", aLine.ReportEvery, "SECONDS", out,
        "Write a progress line every SECONDS seconds, in the words of the summary line.");
}

// The application: one subcommand per command, each with its options.
struct TCommands {
  CLI::App App{"send and receive messages through an AMQP 1.0 broker", "amqp1-cli"};
  TCommandLine Line;
  std::map<std::string, CLI::App*> Commands;

  TCommands() {
    App.set_help_flag();
    App.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    App.allow_extras();
    App.require_subcommand(1, 1);
    for (const char* name : {"send", "receive", "browse"}) {
      CLI::App* command = App.add_subcommand(name);
      command->allow_extras();
      DefineCommand(*command, name, Line);
      Commands[name] = command;
    }
  }
};

// The number of edits (insert, delete, substitute, swap two neighbours)
// between two words.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The closest of aNames to aWord, when it is close enough to be what was meant.
std::string Closest(const std::string& aWord, const std::vector<std::string>& aNames) {
  std::string best;
  std::size_t bestDistance = 3;  // at most two edits
  for (const auto& name : aNames)
    if (const std::size_t d = EditDistance(aWord, name); d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  return best;
}

std::vector<std::string> LongNames(const CLI::App& aCommand) {
  std::vector<std::string> names;
  for (const CLI::Option* option : aCommand.get_options())
    for (const auto& name : option->get_lnames()) names.push_back("--" + name);
  return names;
}

// An argument that no option of the command takes.
[[noreturn]] void RefuseExtra(const TCommands& aCommands, const std::string& aCommand,
                              const std::string& aWord) {
  if (aWord.empty() || aWord[0] != '-' || aWord == "-")
    throw TUsageError("unexpected argument '" + aWord + "' for " + aCommand);
  const std::string name = aWord.substr(0, aWord.find('='));
  for (const auto& [other, app] : aCommands.Commands) {
    const auto names = LongNames(*app);
    if (other != aCommand && std::find(names.begin(), names.end(), name) != names.end())
      throw TUsageError("unknown option '" + name + "' for " + aCommand + " (it is an option of " + other +
                        ")");
  }
  if (name.rfind("--", 0) == 0)
    if (const std::string guess = Closest(name, LongNames(*aCommands.Commands.at(aCommand))); !guess.empty())
      throw TUsageError("unknown option " + name + "; did you mean " + guess + "?");
  throw TUsageError("unknown option '" + name + "' for " + aCommand);
}

// Every option of a command by its names and value, group by group, for its
// --help: "  output: -q, --quiet  -v, --verbose  --report-every SECONDS".
std::string OptionSummary(const CLI::App& aCommand) {
  std::string out = "options of " + aCommand.get_name() + " (man amqp1-cli describes each):\n";
  for (const auto& [group, title] : kGroups) {
    std::string line = "  " + LowerCase(group) + ":";
    bool any = false;
    for (const CLI::Option* option : aCommand.get_options()) {
      if (option->get_group() != group || option->get_lnames().empty()) continue;
      std::string item;
      for (const auto& s : option->get_snames()) item += "-" + s + ", ";
      item += "--" + option->get_lnames().front();
      if (!option->get_type_name().empty()) item += " " + option->get_type_name();
      if (line.size() + 2 + item.size() > 100) {
        out += line + "\n";
        line = "   ";
      }
      line += "  " + item;
      any = true;
    }
    if (any) out += line + "\n";
  }
  return out;
}

// roff text: backslashes and hyphens escaped, no line that starts as a request.
std::string Roff(const std::string& aText) {
  std::string out;
  for (const char ch : aText) {
    if (ch == '\\')
      out += "\\e";
    else if (ch == '-')
      out += "\\-";
    else
      out += ch;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// The manual page's option sections, from the same definitions the parser
// uses: every group in its order, each option once (browse shares receive's).
std::string ManOptions() {
  TCommands commands;
  std::ostringstream out;
  for (const auto& [group, title] : kGroups) {
    std::set<std::string> shown;
    std::ostringstream section;
    for (const char* command : {"send", "receive", "browse"})
      for (const CLI::Option* option : commands.Commands.at(command)->get_options()) {
        if (option->get_group() != group || option->get_lnames().empty()) continue;
        const std::string name = option->get_lnames().front();
        if (!shown.insert(name).second) continue;
        std::string names;
        for (const auto& s : option->get_snames()) names += "\\-" + Roff(s) + ", ";
        names += "\\-\\-" + Roff(name);
        section << ".TP\n";
        if (option->get_type_name().empty())  // a flag
          section << ".B " << names << "\n";
        else
          section << ".BI \"" << names << " \" " << Roff(option->get_type_name()) << "\n";
        section << Roff(option->get_description()) << "\n";
      }
    if (!shown.empty()) out << ".SH " << title << "\n" << section.str();
  }
  return out.str();
}

// --url: amqp://, amqps://, ws:// or wss://, with an optional user name
// (a password is refused: it would show in the process list and the shell's
// history), an optional port and, for the WebSocket schemes, a path.
void ParseURL(const std::string& aURL, TOptions& o) {
  const std::size_t sep = aURL.find("://");
  if (sep == std::string::npos) throw TUsageError("--url needs a scheme (amqp, amqps, ws or wss): " + aURL);
  const std::string scheme = LowerCase(aURL.substr(0, sep));
  if (scheme != "amqp" && scheme != "amqps" && scheme != "ws" && scheme != "wss")
    throw TUsageError("unknown --url scheme '" + scheme + "' (amqp, amqps, ws or wss)");
  o.TLS = scheme == "amqps" || scheme == "wss";
  o.WebSocket = scheme == "ws" || scheme == "wss";
  const std::string rest = aURL.substr(sep + 3);
  const std::size_t pathStart = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, pathStart);
  std::string path = pathStart == std::string::npos ? "" : rest.substr(pathStart);
  if (const std::size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string user = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (user.find(':') != std::string::npos)
      throw TUsageError(
          "--url carries a password: leave it out; it is read from AMQP1_PASSWORD or asked for");
    if (user.empty()) throw TUsageError("--url has an empty user name before '@'");
    if (!o.User.empty() && o.User != user)
      throw TUsageError("--url names the user " + user + " and --user " + o.User + ": give one");
    o.User = user;
  }
  std::string host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw TUsageError("--url has an unclosed '[' in its host: " + aURL);
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw TUsageError("--url has something after its host: " + aURL);
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw TUsageError("--url needs a host: " + aURL);
  o.Host = host;
  if (!port.empty()) {
    o.Port = static_cast<int>(ParseNumber("--url port", port, 1));
    if (o.Port > 65535) throw TUsageError("invalid value for --url port: '" + port + "'");
  } else {
    o.Port = o.WebSocket ? (o.TLS ? 443 : 80) : (o.TLS ? 5671 : 5672);
  }
  if (!o.WebSocket && !path.empty() && path != "/")
    throw TUsageError("--url " + scheme + "://... has no path: " + path + " (only ws and wss have one)");
  o.Path = path.empty() ? "/" : (path[0] == '/' ? path : "/" + path);
}

// Returns false when help, the version or the manual's options were printed.
bool ParseArguments(int argc, char** argv, TOptions& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) throw TUsageError("a command is required: send, receive or browse");
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return false;
  }
  if (args[0] == "--version") {
    std::cout << "amqp1-cli " << ZEQ_AMQP1_VERSION << "\n";
    return false;
  }
  if (args[0] == "--man-options") {
    std::cout << ManOptions();
    return false;
  }
  o.Command = args[0];
  if (o.Command != "send" && o.Command != "receive" && o.Command != "browse") {
    const std::string guess = Closest(o.Command, {"send", "receive", "browse"});
    throw TUsageError("unknown command '" + o.Command + "'" +
                      (guess.empty() ? "" : "; did you mean " + guess + "?"));
  }
  TCommands commands;
  TCommandLine& l = commands.Line;
  CLI::App& command = *commands.Commands.at(o.Command);
  try {
    commands.App.parse(argc, argv);
  } catch (const CLI::ArgumentMismatch& e) {
    // "--count: 1 required N missing": the option named first.
    const std::string what = e.what();
    throw TUsageError(what.substr(0, what.find(':')) + " needs a value");
  } catch (const CLI::ParseError& e) {
    throw TUsageError(e.what());
  }
  if (l.Help) {
    std::cout << (o.Command == "send"     ? kSendHelp
                  : o.Command == "browse" ? kBrowseHelp
                                          : kReceiveHelp)
              << "\n"
              << OptionSummary(command) << "\n"
              << kUsage;
    return false;
  }
  if (const auto extras = command.remaining(); !extras.empty())
    RefuseExtra(commands, o.Command, extras.front());
  if (const auto extras = commands.App.remaining(); !extras.empty())
    RefuseExtra(commands, o.Command, extras.front());
  const auto given = [&](const char* aName) { return command.get_option(aName)->count() > 0; };
  const bool sending = o.Command == "send";

  const bool hostGiven = given("--host"), tlsGiven = l.TLS;
  if (hostGiven) o.Host = l.Host;
  if (given("--port")) {
    o.Port = static_cast<int>(ParseNumber("--port", l.Port, 1));
    if (o.Port > 65535) throw TUsageError("invalid value for --port");
  }
  o.TLS = l.TLS;
  o.URL = l.URL;
  o.CAFile = l.CAFile;
  o.Insecure = l.Insecure;
  o.CertFile = l.CertFile;
  o.KeyFile = l.KeyFile;
  o.User = l.User;
  if (given("--timeout")) o.Timeout = static_cast<int>(ParseNumber("--timeout", l.Timeout, 1));
  if (given("--idle-timeout")) {
    o.IdleTimeout = ParseNumber("--idle-timeout", l.IdleTimeout, 0);
    if (o.IdleTimeout > 1073741822) throw TUsageError("invalid value for --idle-timeout");
  }
  o.Trace = l.Trace;
  o.Proxy = l.Proxy;
  o.Address = l.Address;
  o.Quiet = l.Quiet;
  o.Verbose = l.Verbose;
  if (o.Quiet && o.Verbose) throw TUsageError("-q and -v exclude each other");
  o.Reconnect = l.Reconnect;
  for (const auto& [flag, text, target] :
       {std::tuple{"--reconnect-delay", &l.ReconnectDelay, &o.ReconnectDelay},
        std::tuple{"--reconnect-max-delay", &l.ReconnectMaxDelay, &o.ReconnectMaxDelay},
        std::tuple{"--reconnect-attempts", &l.ReconnectAttempts, &o.ReconnectAttempts}})
    if (given(flag)) {
      *target = ParseNumber(flag, *text, 0);
      if (*target > INT32_MAX) throw TUsageError(std::string("invalid value for ") + flag);
      o.Reconnect = true;
    }
  if (given("--failover")) {
    try {
      o.Failover = ParseReconnectAddresses(l.Failover);
    } catch (const std::exception& e) {
      throw TUsageError(std::string("--failover: ") + e.what());
    }
    o.Reconnect = true;
  }
  if (given("--report-every")) o.ReportEvery = ParsePositive("--report-every", l.ReportEvery);
  if (sending) {
    o.Stdin = l.Stdin;
    if (o.Stdin) o.Count = 0;  // every line
    if (given("--count")) {
      o.Count = ParseNumber("--count", l.Count, 0);
      o.CountGiven = true;
    }
    if (given("--rate")) o.Rate = ParsePositive("--rate", l.Rate);
    o.From = l.From;
    if (given("--text")) {
      o.Text = l.Text;
      o.HasText = true;
    }
    o.File = l.File;
    if (given("--settle")) {
      o.Settle = l.Settle;
      if (o.Settle != "unsettled" && o.Settle != "settled" && o.Settle != "mixed")
        throw TUsageError("--settle takes unsettled, settled or mixed");
    }
    for (std::size_t i = 0; i < kPropertyCount; ++i)
      if (given(kPropertyFlags[i].Flag)) o.Properties[kPropertyFlags[i].Flag] = l.Properties[i];
    if (given("--ttl")) {
      o.TTL = ParseNumber("--ttl", l.TTL, 0);
      if (o.TTL > UINT32_MAX) throw TUsageError("invalid value for --ttl");
    }
    if (given("--priority")) {
      o.Priority = ParseNumber("--priority", l.Priority, 0);
      if (o.Priority > 255) throw TUsageError("invalid value for --priority");
    }
    o.Durable = l.Durable;
    for (const auto& [flag, pairs, target] :
         {std::tuple{"--property", &l.ApplicationProperties, &o.ApplicationProperties},
          std::tuple{"--annotation", &l.Annotations, &o.Annotations}})
      for (const std::string& pair : *pairs) {
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0)
          throw TUsageError(std::string(flag) + " takes KEY=VALUE: '" + pair + "'");
        target->emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
      }
  } else {
    if (given("--count")) {
      o.Count = ParseNumber("--count", l.Count, 1);
      o.CountGiven = true;
    }
    o.Manual = l.Manual;
    if (given("--format")) {
      o.Format = l.Format;
      if (o.Format != "text" && o.Format != "json" && o.Format != "raw")
        throw TUsageError("--format takes text, json or raw");
    }
    if (given("--max-message-size"))
      o.MaxMessageSize = ParseNumber("--max-message-size", l.MaxMessageSize, 0);
    if (o.Command == "receive" && given("--outcome")) {
      o.Outcome = l.Outcome;
      if (o.Outcome != "accept" && o.Outcome != "reject" && o.Outcome != "release" && o.Outcome != "modify")
        throw TUsageError("--outcome takes accept, reject, release or modify");
    }
    if (given("--offset")) o.Offset = ParseOffset(l.Offset);
  }
  if (!o.URL.empty()) {
    for (const auto& [flag, was] :
         {std::pair<const char*, bool>{"--host", hostGiven}, {"--port", o.Port != 0}, {"--tls", tlsGiven}})
      if (was) throw TUsageError(std::string("--url and ") + flag + " exclude each other (the URL says it)");
    ParseURL(o.URL, o);
  }
  if (o.Address.empty() && o.From.empty()) throw TUsageError("--address is required");
  if (o.HasText && !o.File.empty()) throw TUsageError("--text and --file exclude each other");
  if (!o.From.empty() && (o.HasText || !o.File.empty() || o.CountGiven || !o.Properties.empty() ||
                          !o.ApplicationProperties.empty() || !o.Annotations.empty() || o.TTL >= 0 ||
                          o.Priority >= 0 || o.Durable))
    throw TUsageError(
        "--from sends the messages as its lines describe them: no --count, --text, --file or "
        "message options with it");
  if (o.Stdin)
    for (const auto& [flag, was] : {std::pair<const char*, bool>{"--text", o.HasText},
                                    {"--file", !o.File.empty()},
                                    {"--from", !o.From.empty()}})
      if (was) throw TUsageError(std::string("--stdin and ") + flag + " exclude each other");
  // Options that would change nothing are refused rather than ignored.
  for (const auto& [flag, value] : {std::pair<const char*, const std::string*>{"--ca-file", &o.CAFile},
                                    {"--cert", &o.CertFile},
                                    {"--key", &o.KeyFile}})
    if (!value->empty() && !o.TLS) throw TUsageError(std::string(flag) + " has no effect without --tls");
  if (o.Insecure && !o.TLS) throw TUsageError("--insecure has no effect without --tls");
  // A --cert without --key is one PEM file holding both.
  if (!o.KeyFile.empty() && o.CertFile.empty())
    throw TUsageError("--key has no effect without --cert (the certificate it belongs to)");
  if (o.Port == 0) o.Port = o.TLS ? 5671 : 5672;
  return true;
}

// The terminal's settings while a password is typed without echo: a signal
// then puts them back before the program ends.
std::mutex gPromptLock;
std::optional<termios> gPromptTerminal;

bool gMessagesOnStdin = false;  // send --stdin: the terminal's lines are messages

// The password from the environment, else typed without echo on a terminal.
std::string Secret(const char* aVariable, const std::string& aPrompt) {
  if (const char* v = std::getenv(aVariable)) return v;
  if (!isatty(STDIN_FILENO)) return {};
  if (gMessagesOnStdin)
    throw TUsageError(std::string("--stdin reads the messages from the terminal: set ") + aVariable +
                      " instead of typing the password there");
  std::cerr << aPrompt << std::flush;
  termios old{};
  tcgetattr(STDIN_FILENO, &old);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  {
    std::lock_guard<std::mutex> lock(gPromptLock);
    gPromptTerminal = old;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  {
    std::lock_guard<std::mutex> lock(gPromptLock);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    gPromptTerminal.reset();
  }
  std::cerr << "\n";
  return line;
}

void ParseProxy(const std::string& aURL, TzeqWSProxy_Options& aProxy) {
  const std::size_t sep = aURL.find("://");
  if (sep == std::string::npos) throw TUsageError("--proxy needs a scheme: " + aURL);
  const std::string scheme = aURL.substr(0, sep);
  std::string rest = aURL.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (scheme == "http") {
    aProxy.SetProxyType(pxyHTTP);
  } else if (scheme == "socks4") {
    aProxy.SetProxyType(pxySocks4);
  } else if (scheme == "socks4a") {
    aProxy.SetProxyType(pxySocks4A);
  } else if (scheme == "socks5") {
    aProxy.SetProxyType(pxySocks5);
  } else {
    throw TUsageError("unknown proxy scheme '" + scheme + "'");
  }
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    aProxy.SetUsername(rest.substr(0, at));
    rest = rest.substr(at + 1);
  }
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) throw TUsageError("--proxy needs a port: " + aURL);
  aProxy.SetHost(rest.substr(0, colon));
  aProxy.SetPort(static_cast<int>(ParseNumber("--proxy port", rest.substr(colon + 1), 1)));
  aProxy.SetEnabled(true);
  if (!aProxy.Username().empty())
    aProxy.SetPassword(Secret("AMQP1_PROXY_PASSWORD", "Proxy password for " + aProxy.Username() + ": "));
}

std::string ReplaceAll(std::string aText, const std::string& aFrom, const std::string& aTo) {
  for (std::size_t pos = 0; (pos = aText.find(aFrom, pos)) != std::string::npos; pos += aTo.size())
    aText.replace(pos, aFrom.size(), aTo);
  return aText;
}

// The map of KEY=VALUE options, typed as PropertyValue says; keys as
// symbols or strings, %n in the values replaced by *aNumber when given.
TzeqAMQP1Value TypedMap(const std::vector<std::pair<std::string, std::string>>& aPairs, bool aSymbolKeys,
                        const std::string* aNumber) {
  TzeqAMQP1Value::TItems items;
  for (const auto& [key, value] : aPairs) {
    std::string k = key;
    TzeqAMQP1Value v = PropertyValue(k, aNumber ? ReplaceAll(value, "%n", *aNumber) : value);
    items.push_back(aSymbolKeys ? TzeqAMQP1Value::Symbol(k) : TzeqAMQP1Value::String(k));
    items.push_back(std::move(v));
  }
  return TzeqAMQP1Value::Map(std::move(items));
}

// The messages of a JSON-lines file (as receive --format json writes them),
// one per line; empty lines are skipped. Raises a usage error naming the line
// that describes no message.
std::vector<std::unique_ptr<TzeqAMQP1Message>> ReadMessageLines(const std::string& aFrom) {
  std::ifstream file;
  if (aFrom != "-") {
    file.open(aFrom);
    if (!file) throw TUsageError("cannot read " + aFrom);
  }
  std::istream& in = aFrom == "-" ? std::cin : file;
  std::vector<std::unique_ptr<TzeqAMQP1Message>> messages;
  long number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      messages.push_back(MessageFromJSONText(line));
    } catch (const Exception& E) {
      throw TUsageError((aFrom == "-" ? std::string("standard input") : aFrom) + " line " +
                        std::to_string(number) + ": " + PeerText(E.Message()));
    }
  }
  if (in.bad()) throw TUsageError("cannot read " + aFrom);
  return messages;
}

// Message number aIndex as the options describe it: its body aFileBytes
// (--file), else aLine as it is (--stdin), else --text.
std::unique_ptr<TzeqAMQP1Message> BuildMessage(const TOptions& o, long aIndex, const TBytes* aFileBytes,
                                               const std::string* aLine) {
  const std::string n = std::to_string(aIndex);
  auto m = aFileBytes ? std::make_unique<TzeqAMQP1Message>()
           : aLine    ? std::make_unique<TzeqAMQP1Message>(*aLine)
                      : std::make_unique<TzeqAMQP1Message>(ReplaceAll(o.Text, "%n", n));
  if (aFileBytes) m->ApplicationData().AddData(*aFileBytes);
  m->SetMessageId("msg-" + n);
  if (o.Durable || o.TTL >= 0 || o.Priority >= 0) {
    m->Header().SetDurable(o.Durable);
    if (o.TTL >= 0) m->Header().SetTTL(static_cast<std::uint32_t>(o.TTL));
    if (o.Priority >= 0) m->Header().SetPriority(static_cast<std::uint8_t>(o.Priority));
  }
  if (!o.Annotations.empty()) m->MessageAnnotations().SetMap(TypedMap(o.Annotations, true, nullptr));
  for (const auto& p : kPropertyFlags) {
    const auto value = o.Properties.find(p.Flag);
    if (value == o.Properties.end()) continue;
    const bool numbered = p.Set == &TzeqAMQP1FrameProperties::SetMessageId;
    (m->Properties().*p.Set)(numbered ? ReplaceAll(value->second, "%n", n) : value->second);
  }
  if (!o.ApplicationProperties.empty())
    m->ApplicationProperties().SetMap(TypedMap(o.ApplicationProperties, false, &n));
  return m;
}

const char* OutcomeName(TzeqAMQP1FrameDeliveryStates aState) {
  switch (aState) {
    case amqp1fdtsRejected:
      return "rejected";
    case amqp1fdtsReleased:
      return "released";
    case amqp1fdtsModified:
      return "modified";
    case amqp1fdtsReceived:
      return "received";
    default:
      return "accepted";
  }
}

// What the events report, guarded by one lock.
struct TState {
  std::mutex Lock;
  std::condition_variable Changed;
  bool TransportUp = false;  // the broker answered the login: a drop from here on is a loss
  bool Connected = false;    // the broker's open came
  bool Disconnected = false;
  bool Linked = false;  // the transport's connection was made: its disconnect line will come
  // Set by the program before it ends the connection itself: what follows is
  // no loss, and no further message is written out or counted.
  bool Closing = false;
  int Interrupted = 0;  // the signal that asked the program to finish
  // The first failure of the program's own or the broker's, in words; a
  // connection that goes away is reported before anything else.
  std::string Failure;
  // Why the connection went away while it was up (the transport's exception,
  // the broker's close); empty while it is up or when the program ended it.
  std::string LostReason;
  // What a library call threw or refused: often only a consequence of a loss.
  std::string Error;
  // The error this side named in its close when it ended the connection
  // because of what it found: the reason for the end, not a loss.
  std::string OwnCloseCondition, OwnCloseDescription;
  long Written = 0, Acked = 0, Accepted = 0, Received = 0, Released = 0, SendFailed = 0, Handed = 0;
  long PreSettled = 0;
  // --reconnect: the connection is being made again; messages written again
  // after a loss (the broker may hold them twice).
  bool Reconnecting = false;
  long Resent = 0;
  long Rejected = 0, ReleasedByBroker = 0, Modified = 0;  // outcomes of messages sent
  std::string FirstBadOutcome, FirstSendFailure;
  // Sent unsettled, written, and no outcome yet: by number, for the lines of
  // the messages whose fate is unknown.
  std::set<long> Unconfirmed;
  std::set<long> AnsweredFirst;  // outcomes read before their message's sent event

  // Written once when the program is to stop (see Ended): a wait for a line
  // of standard input ends with it.
  int WakeFd = -1;
  bool Woken = false;

  // True when the connection went away without the program ending it.
  bool Lost() const { return !LostReason.empty() || (TransportUp && Disconnected && !Closing); }
  // A failure, the end of the connection or an interruption: nothing more is sent.
  bool Ended() const { return !Failure.empty() || Disconnected || !LostReason.empty() || Interrupted != 0; }

  // Notified under the lock: the waiter may destroy the state as soon as it
  // sees the change, so nothing of it is touched after the lock is released.
  void Update(const std::function<void()>& aChange) {
    std::lock_guard<std::mutex> lock(Lock);
    aChange();
    if (!Woken && WakeFd >= 0 && Ended()) {
      Woken = true;
      [[maybe_unused]] const ssize_t n = ::write(WakeFd, "x", 1);
    }
    Changed.notify_all();
  }
  void Fail(const std::string& aText) {
    Update([&] {
      if (Failure.empty()) Failure = aText;
    });
  }
  // Waits until aDone, a failure, the end of the connection or (unless
  // aPastInterrupt) an interruption; false on time-out.
  bool Wait(const std::function<bool()>& aDone, int aTimeoutMs, bool aPastInterrupt = false) {
    std::unique_lock<std::mutex> lock(Lock);
    return Changed.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [&] {
      return aDone() || !Failure.empty() || Disconnected || !LostReason.empty() ||
             (Interrupted != 0 && !aPastInterrupt);
    });
  }
  // Waits until aDeadline; false when the program is to stop first.
  bool WaitUntil(std::chrono::steady_clock::time_point aDeadline) {
    std::unique_lock<std::mutex> lock(Lock);
    return !Changed.wait_until(lock, aDeadline, [&] { return Ended(); });
  }
};

// Delivery ids of the messages written out whose settlement has not been
// written to the broker yet (a disposition names them).
class TUnsettled {
 public:
  void Shown(std::uint32_t aId) {
    std::lock_guard<std::mutex> lock(FLock);
    FIds.insert(aId);
  }
  void Settled(std::uint32_t aFirst, std::uint32_t aLast) {
    std::lock_guard<std::mutex> lock(FLock);
    if (aLast < aFirst) aLast = aFirst;  // a last of 0 (or none) is the first
    FIds.erase(FIds.lower_bound(aFirst), FIds.upper_bound(aLast));
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(FLock);
    return FIds.size();
  }

 private:
  std::mutex FLock;
  std::set<std::uint32_t> FIds;
};

// SIGINT, SIGTERM (and the watch's own wake-up) are blocked in every thread
// and taken by one: the first signal asks the program to finish cleanly, a
// second ends it at once.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}

class TSignalWatch {
 public:
  // Before any thread is made: every thread inherits the mask.
  static void Block() {
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  explicit TSignalWatch(std::function<void(int)> aFirst)
      : FFirst(std::move(aFirst)), FThread([this] { Run(); }) {}
  ~TSignalWatch() {
    FQuit = true;
    pthread_kill(FThread.native_handle(), SIGUSR2);
    FThread.join();
    if (FNotifier.joinable()) FNotifier.join();
  }
  TSignalWatch(const TSignalWatch&) = delete;
  TSignalWatch& operator=(const TSignalWatch&) = delete;

 private:
  static void ExitNow(int aSignal, const char* aWhy) {
    {
      std::lock_guard<std::mutex> lock(gPromptLock);
      if (gPromptTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &*gPromptTerminal);
    }
    // Straight to the descriptor: a stream's lock may be held by a thread
    // blocked in a write, and nothing buffered is owed (a message counts
    // once it is flushed).
    const std::string text = std::string("\namqp1-cli: ") + aWhy + " (" + strsignal(aSignal) + ")\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    _exit(128 + aSignal);
  }
  void Run() {
    const sigset_t set = WatchedSignals();
    bool first = true;
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (signal == SIGUSR2) {
        if (FQuit) return;
        continue;
      }
      bool prompting;
      {
        std::lock_guard<std::mutex> lock(gPromptLock);
        prompting = gPromptTerminal.has_value();
      }
      if (prompting) ExitNow(signal, "interrupted at the password prompt");
      if (!first) ExitNow(signal, "interrupted again: ended at once");
      first = false;
      // Told on a thread of its own: the program's state may be locked by a
      // handler blocked in a write, and a second signal must still be heard.
      FNotifier = std::thread([this, signal] { FFirst(signal); });
    }
  }
  std::function<void(int)> FFirst;
  std::atomic<bool> FQuit{false};
  std::thread FNotifier;
  std::thread FThread;  // last: it starts with everything above in place
};

// Writes a message's text to standard output and flushes it: false (errno
// set) when not all of it got there.
bool WriteOut(const char* aData, std::size_t aSize) {
  if (aSize > 0 && std::fwrite(aData, 1, aSize, stdout) != aSize) return false;
  return std::fflush(stdout) == 0;
}

// What a line on standard error is, and so when it is shown: -q keeps only
// errors, the summary and what was asked for by name (--trace,
// --report-every, --reconnect); -v adds a line per message.
enum TLineKind : std::uint8_t {
  lkEvent,      // the connection's events, as the window logs them
  lkDetail,     // each message sent or received (-v)
  lkError,      // what went wrong
  lkTrace,      // --trace
  lkReport,     // --report-every
  lkReconnect,  // --reconnect: a line per reconnect, which a quiet run still shows
  lkSummary,    // the counts at the end
};
std::atomic<int> gVerbosity{1};  // 0: -q, 1: the default, 2: -v

std::mutex gErrLock;
bool gProgressShown = false;
void Line(const std::string& aText, TLineKind aKind = lkEvent) {
  if ((aKind == lkEvent && gVerbosity < 1) || (aKind == lkDetail && gVerbosity < 2)) return;
  std::lock_guard<std::mutex> lock(gErrLock);
  if (gProgressShown) {
    std::cerr << "\r\033[K";
    gProgressShown = false;
  }
  // Whatever a line is made of, nothing in it acts on the terminal.
  std::cerr << ShownLine(aText) << "\n";
}

class TProgress {
 public:
  TProgress(long aTotal, bool aQuiet)
      : FTotal(aTotal), FOn(!aQuiet && isatty(STDERR_FILENO) && aTotal >= 100) {}
  void Tick(long aDone) {
    if (!FOn) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - FLast < std::chrono::milliseconds(250) && aDone < FTotal) return;
    FLast = now;
    const double seconds = std::chrono::duration<double>(now - FStart).count();
    const long rate = seconds > 0 ? static_cast<long>(aDone / seconds) : 0;
    std::lock_guard<std::mutex> lock(gErrLock);
    std::cerr << "\r\033[K" << aDone << "/" << FTotal << " messages, " << rate << "/s" << std::flush;
    gProgressShown = true;
  }

 private:
  long FTotal;
  bool FOn;
  std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now(), FLast{};
};

// The number of a message the program sent ("msg-<n>"), or -1.
long MessageNumber(const std::string& aId) {
  if (aId.rfind("msg-", 0) != 0 || aId.size() == 4) return -1;
  char* end = nullptr;
  const long n = std::strtol(aId.c_str() + 4, &end, 10);
  return *end == '\0' ? n : -1;
}

// Whether any byte came from the peer on the current connection (a
// protocol header, or what stood in its place).
bool BytesCame(TzeqWSPClient_AMQP1& aAMQP) {
  const std::shared_ptr<TzeqWSConnection> connection = aAMQP.WSConnection();
  TzeqWSAMQP1Message* engine = connection ? aAMQP.GetConnectionEngine(connection.get()) : nullptr;
  return engine && engine->LastReadTick().time_since_epoch().count() != 0;
}

std::string SignalName(int aSignal) {
  return aSignal == SIGINT ? "SIGINT" : aSignal == SIGTERM ? "SIGTERM" : "signal " + std::to_string(aSignal);
}

// Lines of standard input, one message each (send --stdin): read as they
// come, so that a message goes out as soon as its line is there; a byte on
// the wake-up pipe ends the wait for the next one.
class TLineReader {
 public:
  explicit TLineReader(int aWakeFd) : FWakeFd(aWakeFd) {}
  // The next line without its line break (a last line without one counts);
  // false at the end of the input, after a read error (Error) or when woken.
  bool Next(std::string& aLine) {
    for (;;) {
      if (const std::size_t nl = FBuffer.find('\n', FScanned); nl != std::string::npos) {
        aLine.assign(FBuffer, 0, nl);
        FBuffer.erase(0, nl + 1);
        FScanned = 0;
        return true;
      }
      FScanned = FBuffer.size();
      if (FEnd) {
        if (FBuffer.empty()) return false;
        aLine.swap(FBuffer);
        FBuffer.clear();
        FScanned = 0;
        return true;
      }
      pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno != EINTR) Stop(errno);
        continue;
      }
      if (p[1].revents != 0) return false;
      if ((p[0].revents & POLLNVAL) != 0) {
        Stop(EBADF);
      } else if (p[0].revents != 0) {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0)
          FBuffer.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
          FEnd = true;
        else if (errno != EINTR && errno != EAGAIN)
          Stop(errno);
      }
    }
  }
  // The read error that ended the input (0: none).
  int Error() const { return FError; }

 private:
  void Stop(int aError) {
    FEnd = true;
    FError = aError;
    FBuffer.clear();
  }
  int FWakeFd;
  std::string FBuffer;
  std::size_t FScanned = 0;  // the bytes of FBuffer known to hold no line break
  bool FEnd = false;
  int FError = 0;
};

// A pipe whose write end is written once when the program is to stop: a
// wait on standard input ends with it.
class TWakePipe {
 public:
  TWakePipe() {
    if (::pipe2(FFds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  }
  ~TWakePipe() {
    ::close(FFds[0]);
    ::close(FFds[1]);
  }
  TWakePipe(const TWakePipe&) = delete;
  TWakePipe& operator=(const TWakePipe&) = delete;
  int ReadFd() const { return FFds[0]; }
  int WriteFd() const { return FFds[1]; }

 private:
  int FFds[2] = {-1, -1};
};

// Calls aReport every aSeconds on a thread of its own until it is destroyed.
class TReporter {
 public:
  TReporter(double aSeconds, std::function<void()> aReport)
      : FPeriod(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(aSeconds))),
        FReport(std::move(aReport)) {
    if (aSeconds > 0) FThread = std::thread([this] { Run(); });
  }
  ~TReporter() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
  }
  TReporter(const TReporter&) = delete;
  TReporter& operator=(const TReporter&) = delete;

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now() + FPeriod;
    std::unique_lock<std::mutex> lock(FLock);
    while (!FWake.wait_until(lock, next, [&] { return FStop; })) {
      lock.unlock();
      FReport();
      lock.lock();
      next += FPeriod;
    }
  }
  std::chrono::steady_clock::duration FPeriod;
  std::function<void()> FReport;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;
};

// "9,100": thousands grouped by commas.
std::string Grouped(long aValue) {
  std::string digits = std::to_string(aValue < 0 ? -aValue : aValue), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return aValue < 0 ? "-" + out : out;
}

std::string Fixed1(double aValue) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", aValue);
  return text;
}

// One run of the program: parse (done before) → connect → open the session
// and the link → transfer → close and report, each step a member function.
// The state comes first: it outlives the handlers of the components below.
class TCliRun {
 public:
  TCliRun(const TOptions& aOptions, std::vector<std::unique_ptr<TzeqAMQP1Message>> aFrom)
      : o(aOptions),
        FFrom(std::move(aFrom)),
        FSending(o.Command == "send"),
        FPeer(o.Host + ":" + std::to_string(o.Port)),
        // The hints name the flag or the URL scheme that switches TLS.
        FAddTLS(o.URL.empty() ? "try --tls"
                : o.WebSocket ? "try wss://"
                              : "try amqps://"),
        FDropTLS(o.URL.empty() ? "leave out --tls"
                 : o.WebSocket ? "use ws://"
                               : "use amqp://"),
        // Before the password prompt (a signal there puts the terminal back);
        // ended before the components, so its notice never finds them gone.
        FSignals([this](int aSignal) { Interrupt(aSignal); }) {
    st.WakeFd = FWake.WriteFd();
  }

  int Run() {
    Configure();
    BindEvents();
    if (!Connect()) return Finish("");
    FCountsWanted = true;
    try {
      if (!OpenSession()) return Finish("the session could not be opened");
      if (FSending) {
        if (std::string refused = OpenSender(); !refused.empty()) return Finish(refused);
        Send();
      } else {
        if (std::string refused = OpenReceiver(); !refused.empty()) return Finish(refused);
        Receive();
      }
    } catch (const std::exception& e) {
      st.Update([&] {
        if (st.Error.empty()) st.Error = e.what();
      });
    }
    return Finish("");
  }

 private:
  static constexpr const char* kSession = "amqp1-cli";

  // The first signal: what was taken is finished, the connection closed.
  void Interrupt(int aSignal) {
    Line("amqp1-cli: " + SignalName(aSignal) +
         ": finishing what was taken; a second signal ends the program at once");
    st.Update([&] { st.Interrupted = aSignal; });
    // A GetMessage waiting for one message ends when its link goes: what was
    // printed is settled first, anything later goes back to the broker.
    if (!FSending && o.Manual) {
      try {
        amqp.CloseLink(kSession, "receiver");
      } catch (const std::exception&) {
        // No link (yet, or any more): nothing waits on it.
      }
    }
  }

  // The components' settings from the options, and the password.
  void Configure() {
    client.SetNotifyEvents(neNoSync);
    // AMQP over TCP, or over WebSocket (ws, wss) at the URL's path.
    client.Specifications().SetRFC6455(o.WebSocket);
    if (o.WebSocket) client.Options().SetParameters(o.Path);
    client.SetHost(o.Host);
    client.SetPort(o.Port);
    client.SetConnectTimeout(o.Timeout);
    client.SetTLS(o.TLS);
    if (o.TLS) {
      client.TLSOptions().SetVerifyCertificate(!o.Insecure);
      client.TLSOptions().SetRootCertFile(o.CAFile);
      client.TLSOptions().SetCertFile(o.CertFile);
      client.TLSOptions().SetKeyFile(o.KeyFile);
    }
    if (!o.Proxy.empty()) ParseProxy(o.Proxy, client.Proxy());
    amqp.SetClient(&client);
    if (o.Reconnect) {
      TzeqAMQP1ReconnectOptions& r = amqp.Reconnect();
      r.SetEnabled(true);
      r.SetInitialDelay(static_cast<int>(o.ReconnectDelay));
      r.SetMaxDelay(static_cast<int>(std::max(o.ReconnectMaxDelay, o.ReconnectDelay)));
      r.SetMaxAttempts(static_cast<int>(o.ReconnectAttempts));
      r.SetFailover(o.Failover);
    }

    amqp.AMQPOptions().SetIdleTimeout(static_cast<std::uint32_t>(o.IdleTimeout));
    TzeqAMQP1Authentication& auth = amqp.AMQPOptions().Authentication();
    if (o.User.empty()) {
      auth.SetAuthType(amqp1authSASLAnonymous);
      auth.SetUsername("anonymous");
    } else {
      auth.SetAuthType(amqp1authSASLPlain);
      auth.SetUsername(o.User);
      if (!std::getenv("AMQP1_PASSWORD") && !isatty(STDIN_FILENO))
        throw TUsageError("--user " + o.User +
                          " needs a password: set AMQP1_PASSWORD (there is no terminal to ask for it on)");
      auth.SetPassword(Secret("AMQP1_PASSWORD", "Password for " + o.User + ": "));
    }
  }

  // Around an error shown: where, and the close this side wrote.
  TErrorContext ErrorContext() {
    std::lock_guard<std::mutex> lock(st.Lock);
    return TErrorContext{FPeer, o.TLS, FAddTLS, st.OwnCloseCondition,
                         !st.TransportUp ? "during the SASL exchange"
                         : !st.Connected ? "before the broker's open"
                                         : "on the open connection"};
  }
  // A message sent pre-settled has no outcome to wait for.
  bool PreSettled(long aNumber) const {
    return o.Settle == "settled" || (o.Settle == "mixed" && aNumber % 2 == 1);
  }
  bool Ok() {
    std::lock_guard<std::mutex> lock(st.Lock);
    return st.Failure.empty() && st.FirstSendFailure.empty() && st.Error.empty() && !st.Lost() &&
           !st.Disconnected && st.Interrupted == 0;
  }

  void BindEvents();

  // Connects and waits for the broker's open; false when it did not come.
  bool Connect() {
    client.SetActive(true);
    st.Wait([&] { return st.Connected; }, o.Timeout);
    {
      std::lock_guard<std::mutex> lock(st.Lock);
      if (!st.Connected && st.Failure.empty() && !st.Lost() && st.Interrupted == 0) {
        if (st.Disconnected && st.Error.empty() && !st.TransportUp)
          // Ended by the peer, and nothing said why: no answer came to the header.
          st.Failure = "cannot connect: " + NoAnswerText(FPeer, o.TLS, FAddTLS);
        else if (st.Disconnected)
          st.Failure = "cannot connect to " + FPeer + ": the connection ended before the broker's open" +
                       (st.Error.empty() ? std::string() : " (" + st.Error + ")");
        else if (!BytesCame(amqp))
          st.Failure = "time-out: " + NoHeaderText(FPeer, o.Timeout);
        else
          st.Failure = "time-out: no open from the broker within " + std::to_string(o.Timeout) + " ms";
      }
    }
    return Ok();
  }

  // A request that waits for the broker, its failure naming what it waited for.
  template <typename TCall>
  auto Awaited(const std::string& aAwaited, const TCall& aCall) {
    try {
      return aCall();
    } catch (const std::exception& e) {
      throw std::runtime_error(AwaitErrorText(e.what(), aAwaited, o.Timeout));
    }
  }

  bool OpenSession() {
    TzeqAMQP1MethodOptions_SessionOpen so;
    so.SetAwait(true);
    so.SetTimeout(o.Timeout);
    return Awaited("the broker's begin for session " + std::string(kSession),
                   [&] { return amqp.CreateSession(kSession, &so); });
  }

  // Opens the sender link (and reads --file); the failure, or empty.
  std::string OpenSender() {
    if (!o.File.empty()) {
      std::ifstream in(o.File, std::ios::binary);
      if (!in) return "cannot read " + o.File;
      FFileBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) return "cannot read " + o.File;
    }
    TzeqAMQP1MethodOptions_CreateSenderLink lo;
    lo.SetAwait(true);
    lo.SetTimeout(o.Timeout);
    lo.SetSndSettleMode(o.Settle == "settled" ? amqp1ssmSettled
                        : o.Settle == "mixed" ? amqp1ssmMixed
                                              : amqp1ssmUnsettled);
    if (!Awaited(o.Address.empty() ? std::string("the broker's attach for the sender link without an address")
                                   : "the broker's attach for the sender link to " + o.Address,
                 [&] { return amqp.CreateSenderLink(kSession, "sender", o.Address, &lo); }))
      return "the sender link was refused";
    return {};
  }

  // Opens the receiver link; the failure, or empty.
  std::string OpenReceiver() {
    TzeqAMQP1MethodOptions_CreateReceiverLink lo;
    lo.SetAwait(true);
    lo.SetTimeout(o.Timeout);
    lo.SetReadMode(o.Manual ? amqp1srmManual : amqp1srmAuto);
    lo.SetMaxMessageSize(static_cast<std::uint64_t>(o.MaxMessageSize));
    lo.SetBrowse(o.Command == "browse");
    lo.SetStreamOffset(o.Offset);
    // The broker is never asked for more than --count messages (a manual
    // link asks for one at a time).
    if (!o.Manual) lo.SetMessageLimit(static_cast<std::uint32_t>(std::min<long>(o.Count, UINT32_MAX)));
    if (!Awaited("the broker's attach for the receiver link from " + o.Address,
                 [&] { return amqp.CreateReceiverLink(kSession, "receiver", o.Address, &lo); }))
      return "the receiver link was refused";
    return {};
  }

  // The next message to send, or nullptr when there is none (the input
  // ended, or a line of --from names no address: st.Error says so).
  std::unique_ptr<TzeqAMQP1Message> NextMessage(long aIndex, TLineReader& aLines) {
    if (o.Stdin) {
      std::string line;
      if (!aLines.Next(line)) {
        if (aLines.Error() != 0)
          st.Update([&] {
            if (st.Error.empty())
              st.Error = std::string("cannot read standard input: ") + strerror(aLines.Error());
          });
        return nullptr;
      }
      return BuildMessage(o, aIndex, nullptr, &line);
    }
    if (FFrom.empty()) return BuildMessage(o, aIndex, o.File.empty() ? nullptr : &FFileBytes, nullptr);
    // A line's message as it describes itself; without --address it goes
    // to its own to.
    std::unique_ptr<TzeqAMQP1Message> message = std::move(FFrom[static_cast<std::size_t>(aIndex)]);
    message->SetMessageId("msg-" + std::to_string(aIndex));
    if (o.Address.empty() && (!message->HasProperties() || message->Properties()._To().empty())) {
      st.Update([&] {
        if (st.Error.empty())
          st.Error = "message msg-" + std::to_string(aIndex) +
                     " was not sent: it names no address (no --address, and no to in its properties)";
      });
      return nullptr;
    }
    return message;
  }

  void Send() {
    TProgress bar(o.Count, o.Quiet);
    TLineReader lines(FWake.ReadFd());
    long unsettled = 0;
    StartTransfer();
    {
      TReporter reporter(o.ReportEvery, [this] { Line(Summary(), lkReport); });
      const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(o.Rate > 0 ? 1 / o.Rate : 0));
      auto slot = std::chrono::steady_clock::now();
      for (long i = 0; (o.Count == 0 || i < o.Count) && Ok(); ++i) {
        std::unique_ptr<TzeqAMQP1Message> message = NextMessage(i, lines);
        if (!message) break;
        // Evenly spaced: a message goes out one period after the one before,
        // or at once when it is later than that (a line that came late, a
        // broker that held back credit); what fell behind is never made up in
        // a burst.
        if (o.Rate > 0 && i > 0) {
          slot = std::max(slot + period, std::chrono::steady_clock::now());
          if (!st.WaitUntil(slot)) break;
        } else {
          slot = std::chrono::steady_clock::now();
        }
        // While the connection is made again nothing more is handed over
        // (what was handed over waits, kept, for the new connection).
        if (o.Reconnect)
          while (!st.Wait([&] { return !st.Reconnecting; }, 1000)) {
          }
        TzeqAMQP1MethodOptions_SendMessage mo;
        mo.SetTimeout(o.Timeout);  // the longest wait for room while the broker grants no credit
        const bool settled = PreSettled(i);
        mo.SetSettled(settled);
        std::string refused;
        try {
          if (!amqp.SendMessage(kSession, "sender", message.get(), &mo)) refused = "the link refused it";
        } catch (const std::exception& e) {
          refused = e.what();
        }
        if (!refused.empty()) {
          st.Update([&] {
            if (st.Error.empty()) st.Error = "message msg-" + std::to_string(i) + " was not sent: " + refused;
          });
          break;
        }
        st.Update([&] { ++st.Handed; });
        if (!settled) ++unsettled;
        bar.Tick(i + 1);
      }
      WaitForOutcomes(unsettled);
    }
    EndTransfer();
    if (Stopped()) DetachSender();
  }

  // Stopped by a signal, the connection still up.
  bool Stopped() {
    std::lock_guard<std::mutex> lock(st.Lock);
    return st.Interrupted != 0 && st.Connected && !st.Disconnected && !st.Lost();
  }

  // A send stopped by a signal detaches its link before the close: every
  // outcome owed has come (or was waited for), and the broker is told the
  // link is done with, within --timeout (2 s at most).
  void DetachSender() {
    TzeqAMQP1MethodOptions_CloseLink co;
    co.SetAwait(true);
    co.SetTimeout(std::min(o.Timeout, 2000));
    co.SetRaiseTimeoutException(false);
    try {
      amqp.CloseLink(kSession, "sender", &co);
    } catch (const std::exception& e) {
      Line(DallowLog::Exception(e.what()), lkError);
    }
  }

  // Every message handed over written (or reported not written), and every
  // unsettled one answered: also after a signal, which stops only the sending.
  void WaitForOutcomes(long aUnsettled) {
    for (;;) {
      long before;
      {
        std::lock_guard<std::mutex> lock(st.Lock);
        before = st.Written + st.Acked + st.SendFailed;
      }
      if (st.Wait([&] { return st.Written + st.SendFailed >= st.Handed && st.Acked >= aUnsettled; },
                  o.Timeout, true))
        break;
      std::lock_guard<std::mutex> lock(st.Lock);
      // No progress within the time-out (while the connection is made again, none is due).
      if (st.Written + st.Acked + st.SendFailed == before && !st.Reconnecting) break;
    }
    std::lock_guard<std::mutex> lock(st.Lock);
    if (st.Failure.empty() && !st.FirstBadOutcome.empty()) st.Failure = st.FirstBadOutcome;
    if (st.Failure.empty() && st.FirstSendFailure.empty() && st.Error.empty() && !st.Lost()) {
      // What was waited for: room to write (the broker's credit or session
      // window), or the broker's outcomes.
      const long waiting = st.Handed - st.Written - st.SendFailed;
      if (waiting > 0)
        st.Failure = "time-out: " + std::to_string(waiting) +
                     " messages waited for credit (or session window) from the broker and none came within " +
                     std::to_string(o.Timeout) + " ms";
      else if (st.Acked < aUnsettled)
        st.Failure = "time-out: the broker answered " + std::to_string(st.Acked) + " of " +
                     std::to_string(aUnsettled) + " unsettled messages and no more within " +
                     std::to_string(o.Timeout) + " ms";
    }
  }

  void Receive() {
    TProgress bar(o.Count, o.Quiet);
    bool quiet = false;  // no message within --timeout
    StartTransfer();
    {
      TReporter reporter(o.ReportEvery, [this] { Line(Summary(), lkReport); });
      if (o.Manual) {
        while (Ok()) {
          {
            std::lock_guard<std::mutex> lock(st.Lock);
            if (st.Received >= o.Count) break;
          }
          // A signal closes the link, which ends the wait at once.
          const bool got = amqp.GetMessage(kSession, "receiver", o.Timeout);
          if (!got) {
            std::lock_guard<std::mutex> lock(st.Lock);
            quiet = st.Received < o.Count && st.Interrupted == 0;
            break;
          }
          std::lock_guard<std::mutex> lock(st.Lock);
          bar.Tick(st.Received);
        }
      } else {
        auto lastProgress = std::chrono::steady_clock::now();
        long seen = 0;
        for (;;) {
          if (st.Wait([&] { return st.Received >= o.Count; }, std::min(o.Timeout, 250))) break;
          std::lock_guard<std::mutex> lock(st.Lock);
          bar.Tick(st.Received);
          if (st.Received != seen || st.Reconnecting) {
            seen = st.Received;
            lastProgress = std::chrono::steady_clock::now();
          }
          if (std::chrono::steady_clock::now() - lastProgress >= std::chrono::milliseconds(o.Timeout)) {
            quiet = true;
            break;
          }
        }
      }
    }
    EndTransfer();
    // From here on a message that still arrives goes back unseen; what was
    // written out is settled by the close.
    std::lock_guard<std::mutex> lock(st.Lock);
    if (!st.Lost()) {
      st.Closing = true;
      if (st.Received < o.Count && st.Failure.empty() && st.Interrupted == 0 && st.Error.empty()) {
        st.Failure =
            Progress() + (quiet ? "; none more within " + std::to_string(o.Timeout) + " ms" : std::string());
        FFailureCounted = true;
      }
    }
  }

  void StartTransfer() {
    std::lock_guard<std::mutex> lock(FClockLock);
    FTransferStart = std::chrono::steady_clock::now();
    FTransferStarted = true;
  }
  void EndTransfer() {
    std::lock_guard<std::mutex> lock(FClockLock);
    FTransferEnd = std::chrono::steady_clock::now();
    FTransferEnded = true;
  }

  // What has been done so far, for the last line (under st.Lock).
  std::string Progress() const {
    if (!FSending)
      return std::to_string(st.Received) + " of " + std::to_string(o.Count) + " messages " +
             (o.Command == "browse" ? "browsed" : "received");
    std::string text = std::to_string(st.Written) + " written, " + std::to_string(st.Accepted) +
                       " accepted, " + std::to_string(st.Unconfirmed.size()) + " unconfirmed";
    if (st.Acked > st.Accepted) text += ", " + std::to_string(st.Acked - st.Accepted) + " not accepted";
    if (st.PreSettled > 0) text += ", " + std::to_string(st.PreSettled) + " sent pre-settled (no outcome)";
    if (st.SendFailed > 0) text += ", " + std::to_string(st.SendFailed) + " not written";
    return text;
  }

  // The counts, the time since the transfer began and the rate:
  // "20000 sent, 20000 accepted in 2.2 s, 9,100/s".
  std::string Summary() {
    double seconds;
    {
      std::lock_guard<std::mutex> lock(FClockLock);
      const auto end = FTransferEnded ? FTransferEnd : std::chrono::steady_clock::now();
      seconds = std::chrono::duration<double>(end - FTransferStart).count();
    }
    std::lock_guard<std::mutex> lock(st.Lock);
    const long done = FSending ? st.Written : st.Received;
    std::string text;
    if (FSending) {
      text = std::to_string(st.Written) + " sent, " + std::to_string(st.Accepted) + " accepted";
      for (const auto& [count, word] : {std::pair<long, const char*>{st.Rejected, "rejected"},
                                        {st.ReleasedByBroker, "released"},
                                        {st.Modified, "modified"},
                                        {st.SendFailed, "failed"},
                                        {static_cast<long>(st.Unconfirmed.size()), "unconfirmed"},
                                        {st.PreSettled, "pre-settled"},
                                        {st.Resent, "sent again after a reconnect"}})
        if (count > 0) text += ", " + std::to_string(count) + " " + word;
    } else {
      text = std::to_string(st.Received) + (o.Command == "browse" ? " browsed" : " received");
      if (st.Released > 0) text += ", " + std::to_string(st.Released) + " released unseen";
    }
    const double rate = done / std::max(seconds, 0.001);
    return text + " in " + Fixed1(seconds) + " s, " +
           (rate < 10 ? Fixed1(rate) : Grouped(static_cast<long>(rate + 0.5))) + "/s";
  }

  // Ends the connection. While it is up: the close, after which the sessions
  // have settled every message written out, answered by the broker within
  // --timeout; then the transport goes in any case.
  void ShutDown() {
    bool up;
    {
      std::lock_guard<std::mutex> lock(st.Lock);
      up = st.Connected && !st.Disconnected && !st.Lost();
      st.Closing = true;
    }
    if (up) {
      try {
        TzeqAMQP1MethodOptions_Close co;
        co.SetAwait(true);
        co.SetTimeout(o.Timeout);
        co.SetRaiseTimeoutException(false);
        amqp.Close(&co);
      } catch (const std::exception& e) {
        Line(DallowLog::Exception(e.what()), lkError);
      }
    }
    client.SetActive(false);
    // The disconnect line comes before the program's last line.
    std::unique_lock<std::mutex> lock(st.Lock);
    st.Changed.wait_for(lock, std::chrono::seconds(2),
                        [&] { return st.Disconnected || !(st.Connected || st.Linked); });
  }

  // Ends the connection and writes the summary and the program's last line:
  // a failure of the program's or the broker's, else a lost connection with
  // its reason, else what a call refused, else the interruption; each with
  // how far the program got. Returns the exit status.
  int Finish(const std::string& aFailure) {
    bool lost;  // before the program's own end of the connection
    {
      // A call refused or failed in the library while the connection is
      // going away: its loss is the reason, reported once the transport has
      // said so.
      std::unique_lock<std::mutex> lock(st.Lock);
      if (st.TransportUp && !st.Closing && st.Failure.empty() && !st.Error.empty())
        st.Changed.wait_for(lock, std::chrono::seconds(2), [&] { return st.Disconnected; });
      lost = st.Lost();
    }
    ShutDown();
    std::fflush(stdout);
    std::string why;
    int status = 0;
    {
      std::lock_guard<std::mutex> lock(st.Lock);
      const auto counted = [&](const std::string& aText) {
        return FCountsWanted && !FFailureCounted ? aText + "; " + Progress() : aText;
      };
      if (!st.OwnCloseCondition.empty())
        // This side ended the connection because of what it found: that is
        // the reason, whatever the transport did next.
        why = OwnCloseText(st.OwnCloseCondition, st.OwnCloseDescription) + "; " + Progress();
      else if (!st.Failure.empty())
        why = counted(st.Failure);
      else if (lost)
        why = "connection lost: " +
              (st.LostReason.empty() ? std::string("the TCP connection ended without a close")
                                     : st.LostReason) +
              "; " + Progress();
      else if (!st.FirstSendFailure.empty())
        why = counted(st.FirstSendFailure);
      else if (!st.Error.empty())
        why = counted(st.Error);
      else if (!aFailure.empty())
        why = counted(aFailure);
      else if (st.Interrupted != 0)
        why = "interrupted by " + SignalName(st.Interrupted) + "; " + Progress();
      if (!why.empty()) status = 1;
      if (const std::size_t left = unsettledShown.Count(); left > 0) {
        why += (why.empty() ? "" : "; ") + std::to_string(left) +
               " written out but not settled (the broker may deliver them again)";
        status = 1;
      }
      if (st.Interrupted != 0) status = 128 + st.Interrupted;
      // Sent, written, and no outcome: the broker may or may not have it.
      for (const long n : st.Unconfirmed)
        Line(DallowLog::MessageFailed("msg-" + std::to_string(n),
                                      "written, but no outcome came from the broker"),
             lkError);
    }
    if (FTransferStarted) Line(Summary(), lkSummary);
    if (!why.empty()) Line("amqp1-cli: " + why, lkError);
    return status;
  }

  const TOptions& o;
  std::vector<std::unique_ptr<TzeqAMQP1Message>> FFrom;
  TBytes FFileBytes;
  const bool FSending;
  const std::string FPeer, FAddTLS, FDropTLS;
  bool FCountsWanted = false;    // from the session on, every last line says how far the program got
  bool FFailureCounted = false;  // the failure's text says it already
  std::mutex FClockLock;         // the transfer's times: the reporter reads them
  std::chrono::steady_clock::time_point FTransferStart, FTransferEnd;
  bool FTransferStarted = false, FTransferEnded = false;
  TWakePipe FWake;
  TState st;
  TUnsettled unsettledShown;
  TzeqWebSocketClient client;
  TzeqWSPClient_AMQP1 amqp;
  TSignalWatch FSignals;  // last: ended first, its notice never finds the components gone
};

void TCliRun::BindEvents() {
  client.OnConnect = [&](TzeqWSConnection*) { st.Update([&] { st.Linked = true; }); };
  client.OnException = [&](TzeqWSConnection*, const std::exception& E) {
    // Where it went wrong, with a hint for the usual TLS mistakes (as the window says it).
    const std::string text = ConnectErrorText(E.what(), FPeer, o.TLS, FDropTLS);
    // With --reconnect, a connection that went is made again: what failed is
    // an event, and the end comes only when the attempts run out.
    Line(DallowLog::ClientException(text), o.Reconnect ? lkDetail : lkError);
    st.Update([&] {
      if (st.Closing || (o.Reconnect && st.TransportUp)) return;
      if (st.TransportUp) {
        if (st.LostReason.empty()) st.LostReason = text;
      } else if (st.Failure.empty()) {
        st.Failure = "cannot connect: " + text;
      }
    });
  };
  // A WebSocket fault on the open connection (a frame that breaks RFC 6455,
  // the server's close) reaches the protocol component rather than the
  // client: it is shown and counted the same way.
  amqp.OnException = [&](TzeqWSConnection* aConnection, const std::exception& E) {
    if (dynamic_cast<const EzeqWebSocketError*>(&E) == nullptr) return;
    // The connection's engine raised it: the connection's disconnect line follows.
    st.Update([&] { st.Linked = true; });
    client.OnException(aConnection, E);
  };
  amqp.OnAMQPSASLAuthentication = [&](TzeqComponent_Base*, TzeqAMQP1SaslCode aCode, const std::string& aText,
                                      bool&) {
    Line(DallowLog::SASLAuthentication(aText), aCode == amqp1sascOk ? lkEvent : lkError);
    st.Update([&] {
      st.TransportUp = true;
      if (aCode != amqp1sascOk && st.Failure.empty()) st.Failure = "SASL authentication failed: " + aText;
    });
  };
  amqp.OnAMQPConnect = [&](TzeqComponent_Base*, TzeqAMQP1FrameOpen* aOpen) {
    Line(DallowLog::Connect(aOpen ? aOpen->Properties() : std::string()));
    st.Update([&] { st.Connected = st.TransportUp = true; });
  };
  amqp.OnAMQPClose = [&](TzeqComponent_Base*, TzeqAMQP1FrameError* aError) {
    const std::string c = aError ? aError->Condition() : "", d = aError ? aError->Description() : "";
    Line(DallowLog::Close(c, d, aError ? aError->Info() : ""), c.empty() ? lkEvent : lkError);
    // A close the program did not ask for ends the connection under it; one
    // that answers this side's close does not.
    st.Update([&] {
      if (st.Closing || !st.LostReason.empty() || !st.OwnCloseCondition.empty() || o.Reconnect) return;
      st.LostReason = c.empty() ? std::string("the broker closed the connection")
                                : "the broker closed the connection: " + PeerText(c) +
                                      (d.empty() ? "" : " " + PeerText(d));
    });
  };
  amqp.OnAMQPException = [&](TzeqComponent_Base*, const Exception& E) {
    // The message as it is, with what happened and where.
    const std::string text = ExceptionText(E, ErrorContext());
    Line(DallowLog::Exception(text), lkError);
    // A broker that reads nothing more: the connection is dropped for it.
    const bool stalled = dynamic_cast<const TzeqAMQP1PeerNotReadingException*>(&E) != nullptr;
    st.Update([&] {
      if (o.Reconnect) return;  // the connection is made again; only running out of attempts ends it
      if (st.Error.empty()) st.Error = text;
      if (stalled && !st.Closing && st.LostReason.empty()) st.LostReason = text;
    });
  };
  amqp.OnAMQPDisconnect = [&](TzeqComponent_Base*, int) {
    Line(DallowLog::Disconnect());
    const bool again = amqp.Reconnecting();
    st.Update([&] {
      if (again)
        st.Reconnecting = true;
      else
        st.Disconnected = true;
    });
  };
  amqp.OnAMQPReconnecting = [&](TzeqComponent_Base*, int aAttempt, int aDelayMs, const std::string& aHost,
                                int aPort) {
    Line("#reconnecting: attempt " + std::to_string(aAttempt) + " to " + aHost + ":" + std::to_string(aPort) +
             " in " + std::to_string(aDelayMs) + " ms",
         lkDetail);
  };
  amqp.OnAMQPReconnect = [&](TzeqComponent_Base*, int aAttempt, const std::string& aHost, int aPort,
                             int aElapsedMs, int aResent) {
    Line("reconnected to " + aHost + ":" + std::to_string(aPort) + " after " + Fixed1(aElapsedMs / 1000.0) +
             " s, attempt " + std::to_string(aAttempt) +
             (aResent > 0 ? ", " + std::to_string(aResent) + " messages sent again" : std::string()),
         lkReconnect);
    st.Update([&] { st.Reconnecting = false; });
  };
  amqp.OnAMQPReconnectFailed = [&](TzeqComponent_Base*, const std::string& aReason) {
    st.Update([&] {
      st.Reconnecting = false;
      st.Disconnected = true;
      if (st.LostReason.empty()) st.LostReason = "the connection was lost and not made again: " + aReason;
    });
  };
  amqp.OnAMQPSessionOpen = [&](TzeqComponent_Base*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin*) {
    Line(DallowLog::SessionOpen(aSession->ID(), aSession->Channel()));
  };
  amqp.OnAMQPSessionClose = [&](TzeqComponent_Base*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd) {
    const std::string c = aEnd ? aEnd->Error().Condition() : "";
    Line(DallowLog::SessionClose(aSession->ID(), aSession->Channel(), c), c.empty() ? lkEvent : lkError);
    if (!c.empty())
      st.Fail("the broker ended the session: " + PeerText(c) + " " + PeerText(aEnd->Error().Description()));
  };
  amqp.OnAMQPLinkOpen = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                            TzeqAMQP1FrameAttach*) { Line(DallowLog::LinkOpen(aLink->Name())); };
  amqp.OnAMQPLinkClose = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                             TzeqAMQP1FrameDetach* aDetach) {
    const std::string c = aDetach ? aDetach->Error().Condition() : "";
    Line(DallowLog::LinkClose(aLink->Name()), c.empty() ? lkEvent : lkError);
    if (!c.empty())
      st.Fail("the broker detached the link: " + PeerText(c) + " " +
              PeerText(aDetach->Error().Description()));
  };
  amqp.OnAMQPMessageSent = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                               const std::string& aId) {
    Line(DallowLog::MessageSent(aId), o.Trace ? lkTrace : lkDetail);
    st.Update([&] {
      const long n = MessageNumber(aId);
      // Written again after a loss: it was written (and is unconfirmed) already.
      if (n >= 0 && o.Reconnect && st.Unconfirmed.count(n) != 0) {
        ++st.Resent;
        return;
      }
      ++st.Written;
      if (n < 0) return;
      if (PreSettled(n))
        ++st.PreSettled;
      else if (!st.AnsweredFirst.erase(n))
        st.Unconfirmed.insert(n);
    });
  };
  amqp.OnAMQPMessageSendFailed = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                     const std::string& aId, const std::string& aReason) {
    Line(DallowLog::MessageFailed(aId, aReason), lkError);
    st.Update([&] {
      ++st.SendFailed;
      if (st.FirstSendFailure.empty()) st.FirstSendFailure = "message " + aId + " was not sent: " + aReason;
    });
  };
  amqp.OnAMQPMessageSentAck = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                  const std::string& aId, TzeqAMQP1FrameDeliveryStates aState,
                                  TzeqAMQP1FrameDisposition* aDisposition) {
    // A rejected or modified outcome names the broker's reason.
    const std::string reason = DallowLog::OutcomeReason(aState, aDisposition);
    if (aState == amqp1fdtsRejected || aState == amqp1fdtsModified)
      Line(std::string(aState == amqp1fdtsRejected ? "#msg-rejected: " : "#msg-modified: ") + aId +
               (reason.empty() ? "" : " " + reason),
           lkError);
    else if (const std::string line = DallowLog::MessageSentAck(aId, aState, aDisposition); !line.empty())
      Line(line);
    st.Update([&] {
      ++st.Acked;
      if (const long n = MessageNumber(aId); n >= 0 && !st.Unconfirmed.erase(n)) st.AnsweredFirst.insert(n);
      if (aState == amqp1fdtsRejected) ++st.Rejected;
      if (aState == amqp1fdtsReleased) ++st.ReleasedByBroker;
      if (aState == amqp1fdtsModified) ++st.Modified;
      if (aState == amqp1fdtsAccepted)
        ++st.Accepted;
      else if (st.FirstBadOutcome.empty())
        st.FirstBadOutcome = "message " + aId + " was " + OutcomeName(aState) + " by the broker" +
                             (reason.empty() ? "" : ": " + reason);
    });
  };
  // Exactly the messages written out are accepted, each once its text is
  // wholly on standard output: one beyond --count, one that comes after the
  // program decided to stop, or one that could not be written out goes back
  // to the broker.
  amqp.OnAMQPMessage = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink*,
                           TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState) {
    // The handlers of a connection run one at a time: the message taken here
    // is the only one between taking and counting. Written out without the
    // state's lock (standard output may be slow to take it).
    bool take = false;
    st.Update([&] {
      take = !st.Closing && st.Interrupted == 0 && st.Received < o.Count;
      if (!take) ++st.Released;
    });
    if (!take) {
      aState.SetState(amqp1mdtsReleased);
      return;
    }
    bool written;
    if (o.Format == "raw") {
      const TBytes bytes = MessageBodyBytes(*aMessage);
      written = WriteOut(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      const std::string line =
          (o.Format == "json" ? MessageJSONText(*aMessage) : MessageBodyLine(*aMessage)) + "\n";
      written = WriteOut(line.data(), line.size());
    }
    const int error = errno;
    if (written && o.Verbose)
      Line("#message-received: " + DallowLog::Message(MessageBodyLine(*aMessage)), lkDetail);
    // The JSON line says it itself; the other forms are marked on standard error.
    if (written && aMessage->Redelivered() && o.Format != "json")
      Line("#message-redelivered: " +
           PeerText(aMessage->HasProperties() ? aMessage->Properties().MessageId() : std::string()));
    if (!written) {
      aState.SetState(amqp1mdtsReleased);
    } else if (o.Outcome == "reject") {
      aState.SetState(amqp1mdtsRejected);
    } else if (o.Outcome == "release") {
      aState.SetState(amqp1mdtsReleased);
    } else if (o.Outcome == "modify") {
      aState.SetState(amqp1mdtsModified);
      aState.Modified().SetDeliveryFailed(true);
    }
    // A browsed message is only a copy: nothing is settled.
    if (written && o.Command != "browse")
      if (const TzeqAMQP1Delivery* delivery = aMessage->Delivery(); delivery && !delivery->Settled())
        unsettledShown.Shown(delivery->DeliveryId());
    st.Update([&] {
      if (written) {
        ++st.Received;
        return;
      }
      ++st.Released;
      st.Closing = true;  // nothing more is taken
      if (st.Failure.empty()) st.Failure = std::string("cannot write to standard output: ") + strerror(error);
    });
  };
  if (o.Trace) {
    amqp.OnAMQPBeforeReadFrame = [](TzeqComponent_Base*, TzeqAMQP1Frame* aFrame, bool&) {
      Line(DallowLog::FrameIn(FrameToText(aFrame)), lkTrace);
    };
  }
  // The settlements that leave, for the messages written out; the close
  // this side writes, for the last line.
  amqp.OnAMQPBeforeWriteFrame = [&](TzeqComponent_Base*, TzeqAMQP1Frame* aFrame, bool&) {
    if (o.Trace) Line(DallowLog::FrameOut(FrameToText(aFrame)), lkTrace);
    if (auto* close = dynamic_cast<TzeqAMQP1FrameClose*>(aFrame->Body().Command())) {
      const std::string c = close->IsEmptyError() ? "" : close->Error().Condition();
      const std::string d = close->IsEmptyError() ? "" : close->Error().Description();
      if (!c.empty())
        st.Update([&] {
          if (st.OwnCloseCondition.empty()) {
            st.OwnCloseCondition = c;
            st.OwnCloseDescription = d;
          }
          // A broker silent for twice the idle time-out will not answer the
          // close either: the program ends now instead of waiting for it.
          if (c == "idle-timeout-exceeded" && st.LostReason.empty())
            st.LostReason = "the broker sent nothing for " + std::to_string(2 * o.IdleTimeout) + " ms";
        });
      return;
    }
    if (FSending) return;
    const auto* disposition = dynamic_cast<const TzeqAMQP1FrameDisposition*>(aFrame->Body().Command());
    if (disposition && disposition->Role() && disposition->Settled())
      unsettledShown.Settled(disposition->First(), disposition->Last());
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: signals reach the program's own watch only, and
  // a reader that goes away makes a write fail instead of ending the program.
  TSignalWatch::Block();
  std::signal(SIGPIPE, SIG_IGN);
  // An event line never waits for standard output (each message is flushed
  // on its own): a reader that stalls the one must not stall the other.
  std::cerr.tie(nullptr);
  TOptions options;
  try {
    if (!ParseArguments(argc, argv, options)) return 0;
    gVerbosity = options.Quiet ? 0 : options.Verbose ? 2 : 1;
    gMessagesOnStdin = options.Stdin;
  } catch (const TUsageError& e) {
    std::cerr << "amqp1-cli: " << e.what() << "\n" << kUsage;
    return 2;
  }
  try {
    // The messages of --from, read whole before anything is sent.
    std::vector<std::unique_ptr<TzeqAMQP1Message>> from;
    if (!options.From.empty()) {
      from = ReadMessageLines(options.From);
      if (from.empty()) throw TUsageError("no message in " + options.From);
      options.Count = static_cast<long>(from.size());
    }
    return TCliRun(options, std::move(from)).Run();
  } catch (const TUsageError& e) {
    std::cerr << "amqp1-cli: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "amqp1-cli: " << e.what() << "\n";
    return 1;
  }
}
