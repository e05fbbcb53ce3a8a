// SPDX-License-Identifier: Apache-2.0
#include "http/h2/h2_session_impl.h"

namespace http {

template asio::awaitable<void> serveH2<TlsStream>(TlsStream&, const Router&);

}  // namespace http
