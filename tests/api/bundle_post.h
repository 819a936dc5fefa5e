#pragma once

#include <string>
#include <utility>

#include "http/message.h"

namespace pellith::test {

// POST /decision/bundle with `body`, as the HTTP layer hands it to the bundle handler.
inline http::Request BundlePost(std::string body) {
  http::Request r;
  r.method = "POST";
  r.path = "/decision/bundle";
  r.body = std::move(body);
  return r;
}

}  // namespace pellith::test
