// SPDX-License-Identifier: Apache-2.0
#include "http/impl/h2_session.h"

namespace http {

template asio::awaitable<void> serveH2<TlsStream>(TlsStream&, const Router&);

}  // namespace http
