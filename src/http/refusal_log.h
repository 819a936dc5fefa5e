#pragma once

#include <string_view>

namespace pellith::http {

// Logs one line for an answer that refuses a request, as an operator searches for it: "⚠️ Answered
// 404: no route for GET /x". The reason is made safe for one line (it may hold the client's text).
void LogRefusal(int status, std::string_view reason);

}  // namespace pellith::http
