#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/request_budget.h"

namespace pellith::http {

struct Header {
  std::string name;
  std::string value;
};

// What a handler sees of one request. `path` is already canonical and percent-decoded.
struct Request {
  std::string method;
  std::string path;
  std::string rawQuery;
  std::vector<Header> headers;
  std::string body;
  // The request's time and its client's presence, for handlers of long work; set by the connection
  // for the routes of the service port, nullptr elsewhere.
  RequestBudget* budget = nullptr;

  // First value of a header, matched without regard to case; empty when absent.
  std::string_view HeaderValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Length is added by the server
  std::string body;

  // Sets a header, replacing any earlier value of the same name (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  // Removes every value of the header.
  void RemoveHeader(std::string_view name);
};

}  // namespace pellith::http
