// SPDX-License-Identifier: Apache-2.0
#pragma once
// The administrator check for the ticket endpoint.

#include "http/request.h"

namespace tidewatch {

// True only when the request's "Authorization" header carries HTTP Basic
// credentials equal to adminUser and adminPass. Anything missing or
// malformed is false. Answers yes or no and nothing more: the caller sends
// the challenge, and nothing is logged. Reads only the settings, so it is
// safe from any thread.
bool authorized(const http::Request& r);

}  // namespace tidewatch
