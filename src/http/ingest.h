// The ingestion routes: POST "/api/update" (a bare list of numeric or text samples, answered in
// plain text) and POST "/api/upload" (a whole transfer request with its own token, checked
// sample by sample and answered with a coded JSON object). Both forward at once, one attempt,
// nothing queued or spooled. Thread-safe.
#pragma once

#include <httplib.h>

namespace agent::http {

void Update(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader);
void Upload(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader);

}  // namespace agent::http
