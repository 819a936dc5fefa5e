/*
 * Builds a TLS server context from a PEM certificate chain and its private key. Load first checks
 * that both files can be read, then sets the protocol limits and installs the certificate before
 * the key, because OpenSSL compares a key with the certificate already in place. Failure reasons
 * come from the calling thread's OpenSSL error queue.
 */
#include "http/tls_context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string_view>

#include "common/readable_file.h"

namespace pellith::http {

namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL's reason for the last failure, and its queue emptied.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  // A code with no reason text is shown in hex, so 0x1234 gives "error 0x1234"; an empty queue
  // gives "unknown error".
  std::string reason = code != 0 ? ERR_reason_error_string(code) != nullptr ? ERR_reason_error_string(code)
                                                                            : fmt::format("error {:#x}", code)
                                 : "unknown error";
  ERR_clear_error();
  return reason;
}

}  // namespace

TlsContext::TlsContext(PassKey) : context_(ssl::context::tls_server) {}

Result<std::unique_ptr<TlsContext>> TlsContext::Load(const std::string& certFile, const std::string& keyFile) {
  for (const std::string* file : {&certFile, &keyFile}) {
    if (auto readable = CheckReadableFile(*file); !readable) {
      return Fail(
          fmt::format("{} \"{}\": {}", file == &certFile ? "certificate" : "key", *file, readable.error().message));
    }
  }
  auto tls = std::make_unique<TlsContext>(PassKey());
  SSL_CTX* native = tls->context_.native_handle();
  // An entry left by earlier work on this thread could otherwise be reported as the reason for a
  // failure below.
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return Fail(fmt::format("cannot require TLS 1.2: {}", OpenSslReason()));
  }
  // No renegotiation, no compression, the server's cipher order; new keys for each connection's
  // ephemeral exchange.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                  SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE);
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    return Fail(fmt::format("certificate \"{}\": {}", certFile, OpenSslReason()));
  }
  // OpenSSL checks the key against the certificate as it takes it.
  const bool keyTaken = SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  // A mismatch falls through to the next check, whose message names both files. Peeking keeps the
  // entry queued for OpenSslReason.
  if (!keyTaken && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    return Fail(fmt::format("key \"{}\": {}", keyFile, OpenSslReason()));
  }
  if (!keyTaken || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Fail(fmt::format("key \"{}\" is not the private key of certificate \"{}\"", keyFile, certFile));
  }
  return tls;
}

}  // namespace pellith::http
