#include "server/handlers.h"

void apiTickets(http::ResponseWriter& w, const http::Request&) { http::errorReply(w, 404, "404 page not found"); }
