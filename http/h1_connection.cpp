// SPDX-License-Identifier: Apache-2.0
#include "http/impl/h1_connection.h"

namespace http {

template asio::awaitable<void> serveH1<TlsStream>(TlsStream&, const Router&);

}  // namespace http
