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
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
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
#include <vector>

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
    "       amqp1-cli receive [options] --address ADDRESS [--count N] [--manual]\n"
    "                         [--format text|json|raw] [--outcome accept|reject|release|modify]\n"
    "       amqp1-cli browse  [options] --address ADDRESS [--count N] [--manual]\n"
    "                         [--format text|json|raw]\n"
    "       amqp1-cli --version\n"
    "options: --host HOST (localhost)   --port PORT (5672, or 5671 with --tls)   --tls   --ca-file PATH\n"
    "         --insecure   --cert PATH   --key PATH   --user NAME   --timeout MS (10000)   --trace\n"
    "         --idle-timeout MS (60000: the connection is closed when the broker sends nothing for\n"
    "          twice that; 0: no limit)\n"
    "         (--ca-file, --insecure, --cert and --key go with --tls; --cert without --key reads the\n"
    "          key from the same file)\n"
    "         --proxy URL   (http://[user@]host:port, socks4://host:port, socks4a://host:port,\n"
    "                        socks5://[user@]host:port)\n"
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
    "--address, or without it to each message's own to (the link then has no address).\n";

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
    "limit): the broker is told the limit, and one beyond it ends the link.\n";

const char* kBrowseHelp =
    "usage: amqp1-cli browse [options] --address ADDRESS [--count N] [--manual]\n"
    "                        [--format text|json|raw]\n"
    "Shows up to --count messages (1) of ADDRESS without taking them: the receiver link asks the\n"
    "broker for the distribution-mode copy and settles nothing. A broker whose attach does not\n"
    "confirm copy would hand the messages out: the link is then closed before any credit is\n"
    "given, nothing is taken, and the exit status is 1. --format, --manual and --max-message-size\n"
    "as for receive.\n";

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
  long Count = 1;
  std::string Text = "message %n";
  std::string File;
  std::string From;  // send: a JSON-lines file of whole messages ("-": standard input)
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
};

// The send options that set a property of the message, by flag.
const struct {
  const char* Flag;
  void (TzeqAMQP1FrameProperties::*Set)(const std::string&);
} kPropertyFlags[] = {{"--message-id", &TzeqAMQP1FrameProperties::SetMessageId},
                      {"--correlation-id", &TzeqAMQP1FrameProperties::SetCorrelationId},
                      {"--subject", &TzeqAMQP1FrameProperties::SetSubject},
                      {"--content-type", &TzeqAMQP1FrameProperties::SetContentType},
                      {"--content-encoding", &TzeqAMQP1FrameProperties::SetContentEncoding},
                      {"--reply-to", &TzeqAMQP1FrameProperties::SetReplyTo},
                      {"--to", &TzeqAMQP1FrameProperties::Set_To},
                      {"--group-id", &TzeqAMQP1FrameProperties::SetGroupId}};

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

// Returns false when help or the version was printed.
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
  o.Command = args[0];
  if (o.Command != "send" && o.Command != "receive" && o.Command != "browse")
    throw TUsageError("unknown command '" + o.Command + "'");
  // browse takes what receive takes, but for the outcome.
  const bool receiving = o.Command == "receive" || o.Command == "browse";
  bool hostGiven = false, tlsGiven = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw TUsageError(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << (o.Command == "send"     ? kSendHelp
                    : o.Command == "browse" ? kBrowseHelp
                                            : kReceiveHelp)
                << "\n"
                << kUsage;
      return false;
    } else if (a == "--host") {
      o.Host = value();
      hostGiven = true;
    } else if (a == "--port") {
      o.Port = static_cast<int>(ParseNumber(a, value(), 1));
      if (o.Port > 65535) throw TUsageError("invalid value for --port");
    } else if (a == "--tls") {
      o.TLS = true;
      tlsGiven = true;
    } else if (a == "--url") {
      o.URL = value();
    } else if (a == "--ca-file") {
      o.CAFile = value();
    } else if (a == "--insecure") {
      o.Insecure = true;
    } else if (a == "--cert") {
      o.CertFile = value();
    } else if (a == "--key") {
      o.KeyFile = value();
    } else if (a == "--user") {
      o.User = value();
    } else if (a == "--timeout") {
      o.Timeout = static_cast<int>(ParseNumber(a, value(), 1));
    } else if (a == "--idle-timeout") {
      o.IdleTimeout = ParseNumber(a, value(), 0);
      if (o.IdleTimeout > 1073741822) throw TUsageError("invalid value for --idle-timeout");
    } else if (a == "--trace") {
      o.Trace = true;
    } else if (a == "--proxy") {
      o.Proxy = value();
    } else if (a == "--address") {
      o.Address = value();
    } else if (a == "--count") {
      o.Count = ParseNumber(a, value(), 1);
      o.CountGiven = true;
    } else if (a == "--from" && o.Command == "send") {
      o.From = value();
    } else if (a == "--text" && o.Command == "send") {
      o.Text = value();
      o.HasText = true;
    } else if (a == "--file" && o.Command == "send") {
      o.File = value();
    } else if (a == "--settle" && o.Command == "send") {
      o.Settle = value();
      if (o.Settle != "unsettled" && o.Settle != "settled" && o.Settle != "mixed")
        throw TUsageError("--settle takes unsettled, settled or mixed");
    } else if (a == "--manual" && receiving) {
      o.Manual = true;
    } else if (a == "--format" && receiving) {
      o.Format = value();
      if (o.Format != "text" && o.Format != "json" && o.Format != "raw")
        throw TUsageError("--format takes text, json or raw");
    } else if (a == "--max-message-size" && receiving) {
      o.MaxMessageSize = ParseNumber(a, value(), 0);
    } else if (a == "--outcome" && o.Command == "receive") {
      o.Outcome = value();
      if (o.Outcome != "accept" && o.Outcome != "reject" && o.Outcome != "release" && o.Outcome != "modify")
        throw TUsageError("--outcome takes accept, reject, release or modify");
    } else if (o.Command == "send" && std::any_of(std::begin(kPropertyFlags), std::end(kPropertyFlags),
                                                  [&](const auto& p) { return a == p.Flag; })) {
      o.Properties[a] = value();
    } else if (a == "--ttl" && o.Command == "send") {
      o.TTL = ParseNumber(a, value(), 0);
      if (o.TTL > UINT32_MAX) throw TUsageError("invalid value for --ttl");
    } else if (a == "--priority" && o.Command == "send") {
      o.Priority = ParseNumber(a, value(), 0);
      if (o.Priority > 255) throw TUsageError("invalid value for --priority");
    } else if (a == "--durable" && o.Command == "send") {
      o.Durable = true;
    } else if ((a == "--property" || a == "--annotation") && o.Command == "send") {
      const std::string pair = value();
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) throw TUsageError(a + " takes KEY=VALUE: '" + pair + "'");
      (a == "--property" ? o.ApplicationProperties : o.Annotations)
          .emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else {
      throw TUsageError("unknown option '" + a + "' for " + o.Command);
    }
  }
  if (!o.URL.empty()) {
    for (const auto& [flag, given] :
         {std::pair<const char*, bool>{"--host", hostGiven}, {"--port", o.Port != 0}, {"--tls", tlsGiven}})
      if (given)
        throw TUsageError(std::string("--url and ") + flag + " exclude each other (the URL says it)");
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

// The password from the environment, else typed without echo on a terminal.
std::string Secret(const char* aVariable, const std::string& aPrompt) {
  if (const char* v = std::getenv(aVariable)) return v;
  if (!isatty(STDIN_FILENO)) return {};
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

// Message number aIndex as the options describe it; aBody is the file's
// bytes with --file.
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

std::unique_ptr<TzeqAMQP1Message> BuildMessage(const TOptions& o, long aIndex, const TBytes* aFileBytes) {
  const std::string n = std::to_string(aIndex);
  auto m = aFileBytes ? std::make_unique<TzeqAMQP1Message>()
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
  std::string FirstBadOutcome, FirstSendFailure;
  // Sent unsettled, written, and no outcome yet: by number, for the lines of
  // the messages whose fate is unknown.
  std::set<long> Unconfirmed;
  std::set<long> AnsweredFirst;  // outcomes read before their message's sent event

  // True when the connection went away without the program ending it.
  bool Lost() const { return !LostReason.empty() || (TransportUp && Disconnected && !Closing); }

  // Notified under the lock: the waiter may destroy the state as soon as it
  // sees the change, so nothing of it is touched after the lock is released.
  void Update(const std::function<void()>& aChange) {
    std::lock_guard<std::mutex> lock(Lock);
    aChange();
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

std::mutex gErrLock;
bool gProgressShown = false;
void Line(const std::string& aText) {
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
  explicit TProgress(long aTotal) : FTotal(aTotal), FOn(isatty(STDERR_FILENO) && aTotal >= 100) {}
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

int Run(const TOptions& o, std::vector<std::unique_ptr<TzeqAMQP1Message>> aFrom) {
  TState st;  // first: it outlives the handlers of the components below
  TUnsettled unsettledShown;
  TzeqWebSocketClient client;
  TzeqWSPClient_AMQP1 amqp;
  // Before the password prompt (a signal there puts the terminal back);
  // ended before the components, so its notice never finds them gone.
  TSignalWatch signals([&](int aSignal) {
    Line("amqp1-cli: " + SignalName(aSignal) +
         ": finishing what was taken; a second signal ends the program at once");
    st.Update([&] { st.Interrupted = aSignal; });
    // A GetMessage waiting for one message ends when its link goes: what was
    // printed is settled first, anything later goes back to the broker.
    if (o.Command != "send" && o.Manual) {
      try {
        amqp.CloseLink("amqp1-cli", "receiver");
      } catch (const std::exception&) {
        // No link (yet, or any more): nothing waits on it.
      }
    }
  });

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

  const bool sending = o.Command == "send";
  const std::string peer = o.Host + ":" + std::to_string(o.Port);
  // The hints name the flag or the URL scheme that switches TLS.
  const std::string addTLS = o.URL.empty() ? "try --tls" : o.WebSocket ? "try wss://" : "try amqps://";
  const std::string dropTLS = o.URL.empty() ? "leave out --tls" : o.WebSocket ? "use ws://" : "use amqp://";
  // Around an error shown: where, and the close this side wrote (under st.Lock).
  const auto errorContext = [&] {
    std::lock_guard<std::mutex> lock(st.Lock);
    return TErrorContext{peer, o.TLS, addTLS, st.OwnCloseCondition,
                         !st.TransportUp ? "during the SASL exchange"
                         : !st.Connected ? "before the broker's open"
                                         : "on the open connection"};
  };
  // A message sent pre-settled has no outcome to wait for.
  const auto preSettled = [&](long aNumber) {
    return o.Settle == "settled" || (o.Settle == "mixed" && aNumber % 2 == 1);
  };

  client.OnConnect = [&](TzeqWSConnection*) { st.Update([&] { st.Linked = true; }); };
  client.OnException = [&](TzeqWSConnection*, const std::exception& E) {
    // Where it went wrong, with a hint for the usual TLS mistakes (as the window says it).
    const std::string text = ConnectErrorText(E.what(), peer, o.TLS, dropTLS);
    Line(DallowLog::ClientException(text));
    st.Update([&] {
      if (st.Closing) return;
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
    Line(DallowLog::SASLAuthentication(aText));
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
    Line(DallowLog::Close(c, d, aError ? aError->Info() : ""));
    // A close the program did not ask for ends the connection under it; one
    // that answers this side's close does not.
    st.Update([&] {
      if (st.Closing || !st.LostReason.empty() || !st.OwnCloseCondition.empty()) return;
      st.LostReason = c.empty() ? std::string("the broker closed the connection")
                                : "the broker closed the connection: " + PeerText(c) +
                                      (d.empty() ? "" : " " + PeerText(d));
    });
  };
  amqp.OnAMQPException = [&](TzeqComponent_Base*, const Exception& E) {
    // The message as it is, with what happened and where.
    const std::string text = ExceptionText(E, errorContext());
    Line(DallowLog::Exception(text));
    // A broker that reads nothing more: the connection is dropped for it.
    const bool stalled = dynamic_cast<const TzeqAMQP1PeerNotReadingException*>(&E) != nullptr;
    st.Update([&] {
      if (st.Error.empty()) st.Error = text;
      if (stalled && !st.Closing && st.LostReason.empty()) st.LostReason = text;
    });
  };
  amqp.OnAMQPDisconnect = [&](TzeqComponent_Base*, int) {
    Line(DallowLog::Disconnect());
    st.Update([&] { st.Disconnected = true; });
  };
  amqp.OnAMQPSessionOpen = [&](TzeqComponent_Base*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin*) {
    Line(DallowLog::SessionOpen(aSession->ID(), aSession->Channel()));
  };
  amqp.OnAMQPSessionClose = [&](TzeqComponent_Base*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd) {
    const std::string c = aEnd ? aEnd->Error().Condition() : "";
    Line(DallowLog::SessionClose(aSession->ID(), aSession->Channel(), c));
    if (!c.empty())
      st.Fail("the broker ended the session: " + PeerText(c) + " " + PeerText(aEnd->Error().Description()));
  };
  amqp.OnAMQPLinkOpen = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                            TzeqAMQP1FrameAttach*) { Line(DallowLog::LinkOpen(aLink->Name())); };
  amqp.OnAMQPLinkClose = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                             TzeqAMQP1FrameDetach* aDetach) {
    Line(DallowLog::LinkClose(aLink->Name()));
    const std::string c = aDetach ? aDetach->Error().Condition() : "";
    if (!c.empty())
      st.Fail("the broker detached the link: " + PeerText(c) + " " +
              PeerText(aDetach->Error().Description()));
  };
  amqp.OnAMQPMessageSent = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                               const std::string& aId) {
    if (o.Trace) Line(DallowLog::MessageSent(aId));
    st.Update([&] {
      ++st.Written;
      const long n = MessageNumber(aId);
      if (n < 0) return;
      if (preSettled(n))
        ++st.PreSettled;
      else if (!st.AnsweredFirst.erase(n))
        st.Unconfirmed.insert(n);
    });
  };
  amqp.OnAMQPMessageSendFailed = [&](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                     const std::string& aId, const std::string& aReason) {
    Line(DallowLog::MessageFailed(aId, aReason));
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
           (reason.empty() ? "" : " " + reason));
    else if (const std::string line = DallowLog::MessageSentAck(aId, aState, aDisposition); !line.empty())
      Line(line);
    st.Update([&] {
      ++st.Acked;
      if (const long n = MessageNumber(aId); n >= 0 && !st.Unconfirmed.erase(n)) st.AnsweredFirst.insert(n);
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
      Line(DallowLog::FrameIn(FrameToText(aFrame)));
    };
  }
  // The settlements that leave, for the messages written out; the close
  // this side writes, for the last line.
  amqp.OnAMQPBeforeWriteFrame = [&](TzeqComponent_Base*, TzeqAMQP1Frame* aFrame, bool&) {
    if (o.Trace) Line(DallowLog::FrameOut(FrameToText(aFrame)));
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
    if (sending) return;
    const auto* disposition = dynamic_cast<const TzeqAMQP1FrameDisposition*>(aFrame->Body().Command());
    if (disposition && disposition->Role() && disposition->Settled())
      unsettledShown.Settled(disposition->First(), disposition->Last());
  };

  // What has been done so far, for the last line (under st.Lock).
  auto progress = [&] {
    if (!sending)
      return std::to_string(st.Received) + " of " + std::to_string(o.Count) + " messages " +
             (o.Command == "browse" ? "browsed" : "received");
    std::string text = std::to_string(st.Written) + " written, " + std::to_string(st.Accepted) +
                       " accepted, " + std::to_string(st.Unconfirmed.size()) + " unconfirmed";
    if (st.Acked > st.Accepted) text += ", " + std::to_string(st.Acked - st.Accepted) + " not accepted";
    if (st.PreSettled > 0) text += ", " + std::to_string(st.PreSettled) + " sent pre-settled (no outcome)";
    if (st.SendFailed > 0) text += ", " + std::to_string(st.SendFailed) + " not written";
    return text;
  };
  // Ends the connection. While it is up: the close, after which the sessions
  // have settled every message written out, answered by the broker within
  // --timeout; then the transport goes in any case.
  auto shutDown = [&] {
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
        Line(DallowLog::Exception(e.what()));
      }
    }
    client.SetActive(false);
    // The disconnect line comes before the program's last line.
    std::unique_lock<std::mutex> lock(st.Lock);
    st.Changed.wait_for(lock, std::chrono::seconds(2),
                        [&] { return st.Disconnected || !(st.Connected || st.Linked); });
  };
  bool countsWanted = false;    // from the session on, every last line says how far the program got
  bool failureCounted = false;  // the failure's text says it already
  // Ends the connection and writes the program's last line: a failure of the
  // program's or the broker's, else a lost connection with its reason, else
  // what a call refused, else the interruption; each with how far the
  // program got. Returns the exit status.
  auto finish = [&](const std::string& aFailure) {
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
    shutDown();
    std::fflush(stdout);
    std::string why;
    int status = 0;
    {
      std::lock_guard<std::mutex> lock(st.Lock);
      const auto counted = [&](const std::string& aText) {
        return countsWanted && !failureCounted ? aText + "; " + progress() : aText;
      };
      if (!st.OwnCloseCondition.empty())
        // This side ended the connection because of what it found: that is
        // the reason, whatever the transport did next.
        why = OwnCloseText(st.OwnCloseCondition, st.OwnCloseDescription) + "; " + progress();
      else if (!st.Failure.empty())
        why = counted(st.Failure);
      else if (lost)
        why = "connection lost: " +
              (st.LostReason.empty() ? std::string("the TCP connection ended without a close")
                                     : st.LostReason) +
              "; " + progress();
      else if (!st.FirstSendFailure.empty())
        why = counted(st.FirstSendFailure);
      else if (!st.Error.empty())
        why = counted(st.Error);
      else if (!aFailure.empty())
        why = counted(aFailure);
      else if (st.Interrupted != 0)
        why = "interrupted by " + SignalName(st.Interrupted) + "; " + progress();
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
                                      "written, but no outcome came from the broker"));
    }
    if (!why.empty()) Line("amqp1-cli: " + why);
    return status;
  };
  auto ok = [&] {
    std::lock_guard<std::mutex> lock(st.Lock);
    return st.Failure.empty() && st.FirstSendFailure.empty() && st.Error.empty() && !st.Lost() &&
           !st.Disconnected && st.Interrupted == 0;
  };

  client.SetActive(true);
  st.Wait([&] { return st.Connected; }, o.Timeout);
  {
    std::lock_guard<std::mutex> lock(st.Lock);
    if (!st.Connected && st.Failure.empty() && !st.Lost() && st.Interrupted == 0) {
      if (st.Disconnected && st.Error.empty() && !st.TransportUp)
        // Ended by the peer, and nothing said why: no answer came to the header.
        st.Failure = "cannot connect: " + NoAnswerText(peer, o.TLS, addTLS);
      else if (st.Disconnected)
        st.Failure = "cannot connect to " + peer + ": the connection ended before the broker's open" +
                     (st.Error.empty() ? std::string() : " (" + st.Error + ")");
      else if (!BytesCame(amqp))
        st.Failure = "time-out: " + NoHeaderText(peer, o.Timeout);
      else
        st.Failure = "time-out: no open from the broker within " + std::to_string(o.Timeout) + " ms";
    }
  }
  if (!ok()) return finish("");

  const std::string session = "amqp1-cli";
  countsWanted = true;
  try {
    TzeqAMQP1MethodOptions_SessionOpen so;
    so.SetAwait(true);
    so.SetTimeout(o.Timeout);
    const auto awaited = [&](const std::string& aAwaited, const auto& aCall) {
      try {
        return aCall();
      } catch (const std::exception& e) {
        throw std::runtime_error(AwaitErrorText(e.what(), aAwaited, o.Timeout));
      }
    };
    if (!awaited("the broker's begin for session " + session,
                 [&] { return amqp.CreateSession(session, &so); }))
      return finish("the session could not be opened");
    if (sending) {
      TBytes fileBytes;
      if (!o.File.empty()) {
        std::ifstream in(o.File, std::ios::binary);
        if (!in) return finish("cannot read " + o.File);
        fileBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return finish("cannot read " + o.File);
      }
      TzeqAMQP1MethodOptions_CreateSenderLink lo;
      lo.SetAwait(true);
      lo.SetTimeout(o.Timeout);
      lo.SetSndSettleMode(o.Settle == "settled" ? amqp1ssmSettled
                          : o.Settle == "mixed" ? amqp1ssmMixed
                                                : amqp1ssmUnsettled);
      if (!awaited(o.Address.empty()
                       ? std::string("the broker's attach for the sender link without an address")
                       : "the broker's attach for the sender link to " + o.Address,
                   [&] { return amqp.CreateSenderLink(session, "sender", o.Address, &lo); }))
        return finish("the sender link was refused");
      TProgress bar(o.Count);
      long unsettled = 0;
      for (long i = 0; i < o.Count && ok(); ++i) {
        std::unique_ptr<TzeqAMQP1Message> message;
        if (aFrom.empty()) {
          message = BuildMessage(o, i, o.File.empty() ? nullptr : &fileBytes);
        } else {
          // A line's message as it describes itself; without --address it
          // goes to its own to.
          message = std::move(aFrom[static_cast<std::size_t>(i)]);
          message->SetMessageId("msg-" + std::to_string(i));
          if (o.Address.empty() && (!message->HasProperties() || message->Properties()._To().empty())) {
            st.Update([&] {
              if (st.Error.empty())
                st.Error = "message msg-" + std::to_string(i) +
                           " was not sent: it names no address (no --address, and no to in its properties)";
            });
            break;
          }
        }
        TzeqAMQP1MethodOptions_SendMessage mo;
        mo.SetTimeout(o.Timeout);  // the longest wait for room while the broker grants no credit
        const bool settled = preSettled(i);
        mo.SetSettled(settled);
        std::string refused;
        try {
          if (!amqp.SendMessage(session, "sender", message.get(), &mo)) refused = "the link refused it";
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
      // Every message handed over written (or reported not written), and
      // every unsettled one answered: also after a signal, which stops only
      // the sending.
      for (;;) {
        long before;
        {
          std::lock_guard<std::mutex> lock(st.Lock);
          before = st.Written + st.Acked + st.SendFailed;
        }
        if (st.Wait([&] { return st.Written + st.SendFailed >= st.Handed && st.Acked >= unsettled; },
                    o.Timeout, true))
          break;
        std::lock_guard<std::mutex> lock(st.Lock);
        if (st.Written + st.Acked + st.SendFailed == before) break;  // no progress within the time-out
      }
      {
        std::lock_guard<std::mutex> lock(st.Lock);
        if (st.Failure.empty() && !st.FirstBadOutcome.empty()) st.Failure = st.FirstBadOutcome;
        if (st.Failure.empty() && st.FirstSendFailure.empty() && st.Error.empty() && !st.Lost()) {
          // What was waited for: room to write (the broker's credit or
          // session window), or the broker's outcomes.
          const long waiting = st.Handed - st.Written - st.SendFailed;
          if (waiting > 0)
            st.Failure =
                "time-out: " + std::to_string(waiting) +
                " messages waited for credit (or session window) from the broker and none came within " +
                std::to_string(o.Timeout) + " ms";
          else if (st.Acked < unsettled)
            st.Failure = "time-out: the broker answered " + std::to_string(st.Acked) + " of " +
                         std::to_string(unsettled) + " unsettled messages and no more within " +
                         std::to_string(o.Timeout) + " ms";
        }
      }
      return finish("");
    }
    TzeqAMQP1MethodOptions_CreateReceiverLink lo;
    lo.SetAwait(true);
    lo.SetTimeout(o.Timeout);
    lo.SetReadMode(o.Manual ? amqp1srmManual : amqp1srmAuto);
    lo.SetMaxMessageSize(static_cast<std::uint64_t>(o.MaxMessageSize));
    lo.SetBrowse(o.Command == "browse");
    // The broker is never asked for more than --count messages (a manual
    // link asks for one at a time).
    if (!o.Manual) lo.SetMessageLimit(static_cast<std::uint32_t>(std::min<long>(o.Count, UINT32_MAX)));
    if (!awaited("the broker's attach for the receiver link from " + o.Address,
                 [&] { return amqp.CreateReceiverLink(session, "receiver", o.Address, &lo); }))
      return finish("the receiver link was refused");
    TProgress bar(o.Count);
    bool quiet = false;  // no message within --timeout
    if (o.Manual) {
      while (ok()) {
        {
          std::lock_guard<std::mutex> lock(st.Lock);
          if (st.Received >= o.Count) break;
        }
        // A signal closes the link, which ends the wait at once.
        const bool got = amqp.GetMessage(session, "receiver", o.Timeout);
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
        if (st.Received != seen) {
          seen = st.Received;
          lastProgress = std::chrono::steady_clock::now();
        }
        if (std::chrono::steady_clock::now() - lastProgress >= std::chrono::milliseconds(o.Timeout)) {
          quiet = true;
          break;
        }
      }
    }
    // From here on a message that still arrives goes back unseen; what was
    // written out is settled by the close.
    std::lock_guard<std::mutex> lock(st.Lock);
    if (!st.Lost()) {
      st.Closing = true;
      if (st.Received < o.Count && st.Failure.empty() && st.Interrupted == 0 && st.Error.empty()) {
        st.Failure =
            progress() + (quiet ? "; none more within " + std::to_string(o.Timeout) + " ms" : std::string());
        failureCounted = true;
      }
    }
  } catch (const std::exception& e) {
    st.Update([&] {
      if (st.Error.empty()) st.Error = e.what();
    });
  }
  return finish("");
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
    return Run(options, std::move(from));
  } catch (const TUsageError& e) {
    std::cerr << "amqp1-cli: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "amqp1-cli: " << e.what() << "\n";
    return 1;
  }
}
