#include "common/request_budget.h"

#include <sys/socket.h>

#include <cerrno>

namespace pellith {

bool RequestBudget::PeerClosed(int socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;  // more of the client's bytes: it is there
  if (n == 0) return true;  // its end of the stream
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace pellith
