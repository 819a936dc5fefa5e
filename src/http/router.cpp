/*
 * Stores routes by exact path and hands out pointers into the table.
 */
#include "http/router.h"

#include <utility>

namespace pellith::http {

void Router::Handle(std::string path, Handler handler, Dispatch dispatch) {
  routes_.insert_or_assign(std::move(path), Route{std::move(handler), dispatch});
}

const Router::Route* Router::Find(std::string_view path) const {
  auto it = routes_.find(path);
  // The pointer survives rehashing, but registering the path again overwrites the Route behind it.
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace pellith::http
