// TLS over OpenSSL: the handler's context and sessions, and the client's handshake.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "zeqTCP_Client.h"

namespace zeq {

std::string OpenSSLErrorText() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // Keep the reason part of "error:0A000086:SSL routines::certificate verify failed".
    std::string line = buf;
    const std::size_t colon = line.rfind(':');
    if (colon != std::string::npos && colon + 1 < line.size()) line = line.substr(colon + 1);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

namespace {

bool IsIPAddress(const std::string& aHost) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, aHost.c_str(), buf) == 1 || inet_pton(AF_INET6, aHost.c_str(), buf) == 1;
}

}  // namespace

TzeqIdSSLIOHandlerSocketOpenSSL::TzeqIdSSLIOHandlerSocketOpenSSL() = default;

TzeqIdSSLIOHandlerSocketOpenSSL::~TzeqIdSSLIOHandlerSocketOpenSSL() {
  if (FContext) SSL_CTX_free(FContext);
}

int TzeqIdSSLIOHandlerSocketOpenSSL::PasswordCallback(char* aBuf, int aSize, int /*aRWFlag*/,
                                                      void* aUserData) {
  const auto* self = static_cast<const TzeqIdSSLIOHandlerSocketOpenSSL*>(aUserData);
  if (self == nullptr || aSize <= 0) return 0;
  const int n =
      static_cast<int>(std::min<std::size_t>(self->FPassword.size(), static_cast<std::size_t>(aSize)));
  std::memcpy(aBuf, self->FPassword.data(), static_cast<std::size_t>(n));
  return n;
}

int TzeqIdSSLIOHandlerSocketOpenSSL::VerifyCallback(int aPreverifyOk, X509_STORE_CTX* aStore) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(aStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<TzeqIdSSLIOHandlerSocketOpenSSL*>(SSL_get_app_data(ssl)) : nullptr;
  if (self == nullptr || !self->OnVerifyPeer) return aPreverifyOk;
  bool accept = false;
  try {
    accept = self->OnVerifyPeer(X509_STORE_CTX_get_current_cert(aStore), aPreverifyOk == 1,
                                X509_STORE_CTX_get_error_depth(aStore), X509_STORE_CTX_get_error(aStore));
  } catch (...) {
    accept = false;
  }
  if (accept && aPreverifyOk != 1) X509_STORE_CTX_set_error(aStore, X509_V_OK);
  return accept ? 1 : 0;
}

SSL_CTX* TzeqIdSSLIOHandlerSocketOpenSSL::SSLContext() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FContext) return FContext;
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) throw EIdOSSLError("Could not create the TLS context: " + OpenSSLErrorText());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owned(ctx, &SSL_CTX_free);
  auto fail = [](const std::string& aWhat) { throw EIdOSSLError(aWhat + ": " + OpenSSLErrorText()); };

  if (!SSL_CTX_set_min_proto_version(ctx, FMinVersion) || !SSL_CTX_set_max_proto_version(ctx, FMaxVersion))
    fail("Could not set the TLS protocol versions");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, &PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, this);

  if (FVerifyPeer) {
    if (!FRootCertFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, FRootCertFile.c_str(), nullptr) != 1)
        fail("Could not load the trusted root certificates \"" + FRootCertFile + "\"");
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      fail("Could not load the system's trusted root certificates");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &VerifyCallback);
    if (FVerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, FVerifyDepth);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (!FCertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, FCertFile.c_str()) != 1)
      fail("Could not load the certificate \"" + FCertFile + "\"");
    const std::string& keyFile = FKeyFile.empty() ? FCertFile : FKeyFile;
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      fail("Could not load the private key \"" + keyFile + "\"");
    if (SSL_CTX_check_private_key(ctx) != 1) fail("The private key does not match the certificate");
  }
  if (!FCurveList.empty() && SSL_CTX_set1_groups_list(ctx, FCurveList.c_str()) != 1)
    fail("Could not set the curve list \"" + FCurveList + "\"");
  if (!FALPNProtocols.empty()) {
    std::vector<unsigned char> wire;
    for (const std::string& p : FALPNProtocols) {
      if (p.empty() || p.size() > 255) throw EIdOSSLError("Invalid ALPN protocol name \"" + p + "\".");
      wire.push_back(static_cast<unsigned char>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned>(wire.size())) != 0)
      fail("Could not set the ALPN protocols");
  }
  FContext = owned.release();
  return FContext;
}

SSL* TzeqIdSSLIOHandlerSocketOpenSSL::NewSession(int aSocket, const std::string& aHost) {
  SSL_CTX* ctx = SSLContext();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) throw EIdOSSLError("Could not create the TLS session: " + OpenSSLErrorText());
  std::unique_ptr<SSL, decltype(&SSL_free)> owned(ssl, &SSL_free);
  SSL_set_app_data(ssl, this);
  if (SSL_set_fd(ssl, aSocket) != 1)
    throw EIdOSSLError("Could not attach the TLS session: " + OpenSSLErrorText());
  const std::string& name = FHostToCheck.empty() ? aHost : FHostToCheck;
  if (!name.empty() && !IsIPAddress(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (FVerifyPeer && !name.empty()) {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = IsIPAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                                     : SSL_set1_host(ssl, name.c_str());
    if (ok != 1) throw EIdOSSLError("Could not set the host name to check \"" + name + "\".");
  }
  return owned.release();
}

std::string TzeqIdSSLIOHandlerSocketOpenSSL::SelectedALPN(SSL* aSSL) {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  if (aSSL) SSL_get0_alpn_selected(aSSL, &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

void TzeqIdTCPClient::StartTLS(TDeadline aDeadline) {
  ERR_clear_error();
  FSSL = FSSLHandler->NewSession(FSocket, FHost);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(FSSL);
    if (rc == 1) return;
    const int error = SSL_get_error(FSSL, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      WaitHandshake(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, aDeadline);
      continue;
    }
    const int sysError = errno;
    std::string reason = OpenSSLErrorText();
    const long verify = SSL_get_verify_result(FSSL);
    if (verify != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    if (reason.empty())
      reason =
          sysError != 0 ? std::strerror(sysError) : "the peer closed the connection during the handshake";
    throw EIdOSSLError("TLS handshake with " + FHost + " failed: " + reason);
  }
}

}  // namespace zeq
