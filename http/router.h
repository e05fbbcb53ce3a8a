#pragma once
// Maps a request's decoded path to a handler: exact paths first, then the
// catch-all bound to "/". Paths not in clean form are redirected (307) to
// their clean form before matching; CONNECT requests are not cleaned.

#include <string>
#include <utility>
#include <vector>

#include "http/response_writer.h"

namespace http {

class Router {
 public:
  // Binds `pattern` to `handler`. "/" is the catch-all; every other pattern
  // matches only its exact path.
  void handle(std::string pattern, Handler handler);

  // Answers the request: a redirect, the matched handler, or 404 when
  // nothing matches and no catch-all is bound.
  void serve(ResponseWriter& w, const Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  Handler fallback_ = nullptr;
};

}  // namespace http
