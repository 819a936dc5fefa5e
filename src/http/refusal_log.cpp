#include "http/refusal_log.h"

#include "common/log_text.h"
#include "log/log.h"

namespace pellith::http {

void LogRefusal(int status, std::string_view reason) { log::Printf("⚠️ Answered {}: {}", status, LogSafe(reason)); }

}  // namespace pellith::http
