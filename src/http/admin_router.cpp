/*
 * Keeps each admin path both in a path table, which resolves request targets, and in a map holding
 * what answers it.
 */
#include "http/admin_router.h"

#include <utility>

namespace pellith::http {

void AdminRouter::Handle(std::string path, Handler handler, std::chrono::milliseconds deadline,
                         std::function<Response()> late) {
  // The path table only resolves targets; its handlers are never called.
  paths_.Handle(path, nullptr, Dispatch::kInline);
  routes_.insert_or_assign(std::move(path), Route{std::move(handler), deadline, std::move(late)});
}

// An unregistered path is ignored, and a later Handle for the path replaces the whole Route,
// clearing this mark.
void AdminRouter::RequireToken(std::string_view path) {
  if (auto it = routes_.find(std::string(path)); it != routes_.end()) it->second.needsToken = true;
}

const AdminRouter::Route* AdminRouter::Find(std::string_view path) const {
  auto it = routes_.find(std::string(path));
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace pellith::http
