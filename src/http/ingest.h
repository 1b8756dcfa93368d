// The ingestion routes: POST "/api/update" (a bare list of numeric or text samples, answered in
// plain text) and POST "/api/upload" (a whole transfer request with its own token, checked
// sample by sample and answered with a coded JSON object). Both forward at once, one attempt,
// nothing queued or spooled. Thread-safe.
#pragma once

#include "http/message.h"

namespace agent::http {

// A body beyond the sample bounds (message::WithinBodyBounds) is refused as undecodable before
// it is parsed.
void Update(const Request& req, Response& res);
void Upload(const Request& req, Response& res);

}  // namespace agent::http
