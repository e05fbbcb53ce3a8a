// SPDX-License-Identifier: Apache-2.0
#include "http/h1/h1_connection_impl.h"

namespace http {

template asio::awaitable<void> serveH1<TlsStream>(TlsStream&, const Router&);

}  // namespace http
