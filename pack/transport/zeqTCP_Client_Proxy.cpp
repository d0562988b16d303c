// Tunnels through proxies: HTTP CONNECT and SOCKS 4, 4a and 5. Every reply is
// checked before it is used; a malformed or short one fails the connect.
#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstring>

#include "zeqSysUtils.h"
#include "zeqTCP_Client.h"

namespace zeq {

namespace {

constexpr std::size_t kMaxHeader = 16 * 1024;
// A 407 body above this size is not read; the tunnel code reconnects instead.
constexpr std::size_t kMaxDiscardedBody = 1024 * 1024;

// Packs three bytes into 24 bits and emits four 6-bit symbols. One or two leftover bytes are
// padded with '=': "Ma" is 0x4D6100, which splits into 19, 22, 4 and gives "TWE=".
std::string Base64(const std::string& aText) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(aText.data());
  // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < aText.size(); i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == aText.size()) {
    const unsigned v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == aText.size()) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A short, printable excerpt of bytes a peer sent, for an error message.
std::string Printable(const std::string& aText) {
  std::string out;
  // The cast matters: isprint is undefined for negative char values, which bytes above 127 can be.
  for (char c : aText.substr(0, 80)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  if (aText.size() > 80) out += "...";
  return out;
}

std::string Trim(const std::string& aText) {
  const std::size_t a = aText.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const std::size_t b = aText.find_last_not_of(" \t");
  return aText.substr(a, b - a + 1);
}

// The parts of a proxy's answer that decide what happens next. The status line is kept whole
// because it becomes the error text when the tunnel is refused.
struct THttpResponse {
  std::string statusLine;
  int code = 0;
  // True when the connection cannot carry a second request after this response.
  bool closes = false;
  // -1 stands for a length that is absent or unparsable.
  long long contentLength = -1;
};

THttpResponse ReadHttpResponse(TzeqIdHandshakeIO& aIO) {
  // Byte by byte, so that nothing after the header (the tunnel's first bytes) is taken.
  std::string header;
  // The size test comes first because size() - 4 would wrap around while fewer than four bytes
  // have arrived.
  while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
    if (header.size() >= kMaxHeader)
      throw EIdProxyError("HTTP proxy sent a response header that is too long.");
    char c;
    if (aIO.Recv(&c, 1) == 0) {
      if (header.empty()) throw EIdProxyError("HTTP proxy closed the connection without an answer.");
      throw EIdProxyError("HTTP proxy closed the connection in the middle of its answer: \"" +
                          Printable(header) + "\".");
    }
    header += c;
    // Checking as soon as five bytes are in rejects a peer that does not speak HTTP, rather than
    // waiting for a blank line that may never come.
    if (header.size() == 5 && header != "HTTP/")
      throw EIdProxyError("HTTP proxy sent an invalid status line: \"" + Printable(header) + "\".");
  }
  THttpResponse r;
  std::size_t eol = header.find("\r\n");
  r.statusLine = header.substr(0, eol);
  // HTTP/d.d SP ddd [SP reason]
  const std::string& s = r.statusLine;
  // Twelve characters is the shortest valid form, as in "HTTP/1.0 200", and testing the size first
  // keeps the fixed indexes up to 11 in range. The reason text is optional, but whatever follows
  // the code must start with a space.
  if (s.size() < 12 || s.compare(0, 5, "HTTP/") != 0 || !std::isdigit(static_cast<unsigned char>(s[5])) ||
      s[6] != '.' || !std::isdigit(static_cast<unsigned char>(s[7])) || s[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(s[9])) || !std::isdigit(static_cast<unsigned char>(s[10])) ||
      !std::isdigit(static_cast<unsigned char>(s[11])) || (s.size() > 12 && s[12] != ' '))
    throw EIdProxyError("HTTP proxy sent an invalid status line: \"" + Printable(s) + "\".");
  // Three digits were verified above, so stoi can neither throw nor overflow.
  r.code = std::stoi(s.substr(9, 3));
  // HTTP/1.0 closes by default and later versions persist; a Connection or Proxy-Connection header
  // below can override either.
  bool keepAlive = s.compare(0, 8, "HTTP/1.0") != 0;
  std::size_t pos = eol + 2;
  // The header ends with an empty line, so find always succeeds here. That last line has no colon,
  // is skipped, and leaves pos at header.size().
  while (pos < header.size()) {
    const std::size_t end = header.find("\r\n", pos);
    const std::string line = header.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = LowerCase(Trim(line.substr(0, colon)));
    const std::string value = LowerCase(Trim(line.substr(colon + 1)));
    if (name == "connection" || name == "proxy-connection") {
      if (value == "close") keepAlive = false;
      if (value == "keep-alive") keepAlive = true;
    } else if (name == "content-length") {
      // stoll throws on text that is not a number or does not fit; both count as an unknown length
      // rather than failing the connect.
      try {
        r.contentLength = std::stoll(value);
      } catch (...) {
        r.contentLength = -1;
      }
    }
  }
  // Without a usable length only the closing of the connection marks the end of the body, so it
  // counts as closing even if keep-alive was announced. When closes is false, contentLength is
  // therefore zero or more.
  r.closes = !keepAlive || r.contentLength < 0;
  return r;
}

std::string Socks5ReplyText(int aCode) {
  switch (aCode) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void TzeqIdConnectThroughHttpProxy::MakeConnection(TzeqIdHandshakeIO& aIO, const std::string& aHost,
                                                   int aPort, TIdIPVersion /*aIPVersion*/) {
  // An IPv6 literal needs brackets to keep its colons apart from the port: "::1" with 443 becomes
  // "[::1]:443".
  const std::string target =
      (aHost.find(':') != std::string::npos ? "[" + aHost + "]" : aHost) + ":" + std::to_string(aPort);
  auto request = [&](bool aWithCredentials) {
    std::string text = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n";
    if (aWithCredentials)
      text += "Proxy-Authorization: Basic " + Base64(FUsername + ":" + FPassword) + "\r\n";
    text += "\r\n";
    aIO.Send(text.data(), text.size());
  };
  // The first attempt carries no credentials; they go out only once the proxy answers 407.
  request(false);
  THttpResponse r = ReadHttpResponse(aIO);
  // With neither a user name nor a password there is nothing to retry with, and the 407 is
  // reported by the final check.
  if (r.code == 407 && (!FUsername.empty() || !FPassword.empty())) {
    if (r.closes || r.contentLength > static_cast<long long>(kMaxDiscardedBody)) {
      aIO.Reconnect();
    } else {
      // The body must be drained to its exact length, or its bytes would be taken for the start of
      // the next response. The length lies between 0 and kMaxDiscardedBody here.
      std::string body(static_cast<std::size_t>(r.contentLength), '\0');
      aIO.RecvExact(body.data(), body.size(),
                    "HTTP proxy closed the connection in the middle of its answer.");
    }
    request(true);
    // There is one retry only: a second 407 falls through to the check below and fails the
    // connect.
    r = ReadHttpResponse(aIO);
  }
  if (r.code != 200) throw EIdProxyError(r.statusLine);
}

// ---------------------------------------------------------------------------

void TzeqIdSocksInfo::MakeConnection(TzeqIdHandshakeIO& aIO, const std::string& aHost, int aPort,
                                     TIdIPVersion /*aIPVersion*/) {
  // Both protocol versions send the port as two bytes, so a larger value would be silently
  // truncated to a different port.
  if (aPort < 0 || aPort > 65535) throw EIdProxyError(Format("Invalid port %d for the SOCKS proxy.", aPort));
  switch (FVersion) {
    case svSocks4:
    case svSocks4A:
      MakeSocks4Connection(aIO, aHost, aPort);
      break;
    case svSocks5:
      MakeSocks5Connection(aIO, aHost, aPort);
      break;
    default:
      break;
  }
}

// Sends one request and reads one fixed-size reply. An IPv4 literal goes out as it is; a host name
// is resolved by the proxy under 4a and locally under plain 4.
void TzeqIdSocksInfo::MakeSocks4Connection(TzeqIdHandshakeIO& aIO, const std::string& aHost, int aPort) {
  const char* name = FVersion == svSocks4A ? "SOCKS4a" : "SOCKS4";
  in_addr address{};
  const bool literal = inet_pton(AF_INET, aHost.c_str(), &address) == 1;
  const bool remoteName = FVersion == svSocks4A && !literal;
  if (!literal && !remoteName) {
    // SOCKS 4 carries an IPv4 address only: resolve here.
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. The first
    // address returned is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(aHost.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr)
      throw EIdResolveError("Could not resolve host \"" + aHost +
                            "\" for the SOCKS4 proxy: " + gai_strerror(rc));
    // The address is copied out before the list that holds it is freed.
    address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
  }
  std::string request;
  request += '\x04';
  request += '\x01';
  // High byte first: port 443 is 0x01BB and goes out as 0x01, 0xBB.
  request += static_cast<char>((aPort >> 8) & 0xFF);
  request += static_cast<char>(aPort & 0xFF);
  if (remoteName) {
    // The explicit length is required, since a plain C string would end at the first zero byte.
    request += std::string("\x00\x00\x00\x01", 4);  // 0.0.0.x: the proxy resolves the name below
  } else {
    // inet_pton and getaddrinfo both deliver the address in network byte order, so its bytes are
    // appended unswapped.
    request.append(reinterpret_cast<const char*>(&address.s_addr), 4);
  }
  request += FUsername;
  // The terminator is sent even for an empty user name. With 4a and "example.com" the request is
  // then 8 + 1 + 11 + 1 = 21 bytes.
  request += '\0';
  if (remoteName) {
    request += aHost;
    request += '\0';
  }
  aIO.Send(request.data(), request.size());
  // All eight bytes are consumed although only two are examined; the rest would otherwise appear
  // at the start of the tunnelled data.
  std::uint8_t reply[8];
  aIO.RecvExact(reply, sizeof reply,
                std::string(name) + " proxy closed the connection before its reply was complete.");
  // The reply's version byte is 0, not the 4 sent in the request.
  if (reply[0] != 0)
    throw EIdProxyError(
        Format("%s proxy sent an invalid reply (version %d).", {name, std::to_string(reply[0])}));
  switch (reply[1]) {
    case 90:
      return;
    case 91:
      throw EIdProxyError(std::string(name) + " proxy rejected the request or it failed.");
    case 92:
      throw EIdProxyError(std::string(name) +
                          " proxy rejected the request: it cannot reach the client's identd.");
    case 93:
      throw EIdProxyError(std::string(name) +
                          " proxy rejected the request: the user id was not confirmed by identd.");
    default:
      throw EIdProxyError(
          Format("%s proxy sent an invalid reply (code %d).", {name, std::to_string(reply[1])}));
  }
}

// Runs up to three exchanges in a fixed order: method choice, login if the proxy picks it, then
// the connect request. Each reply is read to its exact length, so the next read starts on a
// message boundary.
void TzeqIdSocksInfo::MakeSocks5Connection(TzeqIdHandshakeIO& aIO, const std::string& aHost, int aPort) {
  const std::string closed = "SOCKS5 proxy closed the connection before its reply was complete.";
  const bool credentials = FAuthentication == saUsernamePassword;
  // Version, number of methods, then the methods: 0 is no authentication, 2 is user name and
  // password. Even with credentials configured the proxy may choose 0, and the login is then
  // skipped.
  std::string greeting = credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  aIO.Send(greeting.data(), greeting.size());
  std::uint8_t choice[2];
  aIO.RecvExact(choice, 2, closed);
  if (choice[0] != 5)
    throw EIdProxyError(Format("SOCKS5 proxy sent an invalid reply (version %d).", choice[0]));
  if (choice[1] == 0xFF)
    throw EIdProxyError("SOCKS5 proxy accepts none of the offered authentication methods.");
  if (choice[1] == 2 && credentials) {
    // Each length travels in a single byte, so a longer value would be cut and misalign the
    // message.
    if (FUsername.size() > 255 || FPassword.size() > 255)
      throw EIdProxyError("SOCKS5 user name and password are limited to 255 bytes each.");
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(FUsername.size());
    auth += FUsername;
    auth += static_cast<char>(FPassword.size());
    auth += FPassword;
    aIO.Send(auth.data(), auth.size());
    std::uint8_t status[2];
    aIO.RecvExact(status, 2, closed);
    // The login exchange has its own version number, 1; a reply carrying 5 is accepted too.
    if (status[0] != 1 && status[0] != 5)
      throw EIdProxyError(
          Format("SOCKS5 proxy sent an invalid authentication reply (version %d).", status[0]));
    if (status[1] != 0) throw EIdProxyError("SOCKS5 proxy rejected the user name or password.");
  } else if (choice[1] != 0) {
    throw EIdProxyError(
        Format("SOCKS5 proxy chose an authentication method that was not offered (%d).", choice[1]));
  }

  std::string request("\x05\x01\x00", 3);
  in_addr v4{};
  in6_addr v6{};
  // Literals are sent in binary, trying IPv4 before IPv6. Anything else is passed on as a name, so
  // the proxy does the lookup and no local DNS query is made.
  if (inet_pton(AF_INET, aHost.c_str(), &v4) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, aHost.c_str(), &v6) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    // The name is preceded by a one-byte length, hence the limit of 255.
    if (aHost.empty() || aHost.size() > 255) throw EIdProxyError("Invalid host name for the SOCKS5 proxy.");
    request += '\x03';
    request += static_cast<char>(aHost.size());
    request += aHost;
  }
  request += static_cast<char>((aPort >> 8) & 0xFF);
  request += static_cast<char>(aPort & 0xFF);
  aIO.Send(request.data(), request.size());

  // Only the first four bytes have a known size; the last of them, the address type, tells how
  // much follows.
  std::uint8_t reply[4];
  aIO.RecvExact(reply, 4, closed);
  if (reply[0] != 5)
    throw EIdProxyError(Format("SOCKS5 proxy sent an invalid reply (version %d).", reply[0]));
  // A refusal ends the connect here, with the remainder of the reply left unread.
  if (reply[1] != 0)
    throw EIdProxyError(Format("SOCKS5 proxy refused the connection: %s (%d).",
                               {Socks5ReplyText(reply[1]), std::to_string(reply[1])}));
  std::size_t rest;
  switch (reply[3]) {
    case 1:
      rest = 4;
      break;
    case 4:
      rest = 16;
      break;
    case 3: {
      // A name has no fixed size: its first byte gives the length, from 0 to 255.
      std::uint8_t len;
      aIO.RecvExact(&len, 1, closed);
      rest = len;
      break;
    }
    default:
      throw EIdProxyError(Format("SOCKS5 proxy sent an invalid reply (address type %d).", reply[3]));
  }
  // The largest remainder is a 255-byte name plus two port bytes, 257 in all, so it fits. An IPv4
  // reply takes 4 + 2 = 6. It must be read although unused, or these bytes would be mistaken for
  // data from the target host.
  std::uint8_t bound[258];
  aIO.RecvExact(bound, rest + 2, closed);  // bound address and port: not needed
}

}  // namespace zeq
