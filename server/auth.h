// SPDX-License-Identifier: Apache-2.0
#pragma once
// The administrator check for the ticket endpoint.

#include <string_view>

#include "http/core/request.h"

namespace tidewatch {

// True only when the request's "Authorization" header carries HTTP Basic
// credentials equal to adminUser and adminPass. Anything missing or
// malformed is false. Answers yes or no and nothing more: the caller sends
// the challenge, and nothing is logged. Reads only the settings, so it is
// safe from any thread.
bool authorized(const http::Request& r);
// The same against `user` and `pass` given by the caller.
bool authorized(const http::Request& r, std::string_view user, std::string_view pass);

}  // namespace tidewatch
