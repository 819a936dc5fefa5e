#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/error.h"

namespace pellith::http {

// The server side of TLS for a listener: TLS 1.2 and later only, with one certificate chain and its
// private key, both PEM. Handshakes of every connection share it (OpenSSL's context is safe for that).
class TlsContext {
 public:
  // Fails, saying which file and why, when a file cannot be read, holds no certificate or key, or the
  // key is not the certificate's.
  static Result<std::unique_ptr<TlsContext>> Load(const std::string& certFile, const std::string& keyFile);

  boost::asio::ssl::context& Native() { return context_; }

  // Only Load makes one.
  class PassKey {
    friend class TlsContext;
    PassKey() = default;
  };
  explicit TlsContext(PassKey);

 private:
  boost::asio::ssl::context context_;
};

}  // namespace pellith::http
