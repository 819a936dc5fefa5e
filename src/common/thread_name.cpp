#include "common/thread_name.h"

#include <pthread.h>

#include <algorithm>

namespace pellith {

namespace {

// The kernel's limit, without the terminating zero.
constexpr std::size_t kMaxThreadNameBytes = 15;

}  // namespace

void NameThisThread(std::string_view name) {
  char text[kMaxThreadNameBytes + 1] = {};
  name.copy(text, std::min(name.size(), kMaxThreadNameBytes));
  // A name is a help for people only: a thread that cannot be named works the same.
  (void)pthread_setname_np(pthread_self(), text);
}

}  // namespace pellith
