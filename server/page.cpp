#include "server/handlers.h"

void page(http::ResponseWriter& w, const http::Request&) { http::errorReply(w, 404, "404 page not found"); }
