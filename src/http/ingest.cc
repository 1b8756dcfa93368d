// "/api/update" and "/api/upload": decode, check, forward, answer.
#include "http/ingest.h"

#include "config/config.h"
#include "grpc/transfer.h"
#include "http/answer.h"
#include "http/bounded_decode.h"
#include "http/counters.h"
#include "http/sample_check.h"
#include "http/update_body.h"
#include "log/excerpt.h"
#include "log/log.h"
#include "message/json_codec.h"
#include "message/json_shape.h"

namespace agent::http {
namespace {

// Takes samples posted by other programs, checks them and forwards them, answering with the first
// failure met. Update picks sendNumeric or sendText by the decoded value type and answers in plain
// text; Upload decodes a transfer request and answers with a JSON table. Numeric samples and
// uploads go to the main transfer first and then, when Transfer.Gray is not empty, to the gray
// one. Text samples go out once. Only Upload changes the failure counters.
bool anyEmpty(const auto& samples, auto metric, auto endpoint) {
  for (const auto& s : samples) {
    if (metric(s).empty() || endpoint(s).empty()) return true;
  }
  return false;
}

void sendNumeric(const std::vector<define::MetricValue>& samples, Response& res) {
  // One sample without a metric or endpoint refuses the whole batch before anything is sent. An
  // empty batch passes this check.
  if (anyEmpty(
          samples, [](const auto& s) -> const std::string& { return s.Metric; },
          [](const auto& s) -> const std::string& { return s.Endpoint; })) {
    return AnswerText(res, 400, "metric and endpoint is null");
  }
  if (auto sent = grpc::Update(samples, 0); !sent.ok()) {
    return AnswerText(res, 400, sent.message());
  }
  // The main transfer has already accepted the samples here, so a 400 from the gray step does not
  // mean that nothing was delivered.
  if (!config::Get()->Transfer.Gray.empty()) {
    if (auto sent = grpc::UpdateGray(samples); !sent.ok()) {
      return AnswerText(res, 400, sent.message());
    }
  }
  AnswerText(res, 200, "success");
}

void sendText(const std::vector<::tolvik3::TransferStringRequest::MetricValue>& samples,
              Response& res) {
  if (anyEmpty(
          samples, [](const auto& s) -> const std::string& { return s.metric(); },
          [](const auto& s) -> const std::string& { return s.endpoint(); })) {
    return AnswerText(res, 400, "metric and endpoint is null");
  }
  if (auto sent = grpc::StringUpdate(samples); !sent.ok()) {
    return AnswerText(res, 400, sent.message());
  }
  AnswerText(res, 200, "success");
}

// The answer table of "/api/upload" with a refusal.
void refuse(Response& res, grpc::ResultMap m, int64_t code) {
  // m is the caller's table by value, so Total and SessionId stay in the answer once they are set;
  // a refusal before that carries just these two keys.
  m["Message"] = RefusalMessage(code);
  m["RetCode"] = code;
  AnswerJson(res, 400, grpc::ResultMapToJson(m));
}

}  // namespace

void Update(const Request& req, Response& res) {
  if (!req.bodyError.empty()) {
    log::ERROR("[http][Update] get raw data error:", req.bodyError);
    return AnswerText(res, 400, "Error data");
  }
  UpdateBody decoded;
  {
    // The inner block ends the slot's life right after decoding, so a place is not held while the
    // samples are forwarded upstream.
    const DecodeSlot slot(req.body.size());
    if (message::WithinBodyBounds(req.body)) {
      decoded = DecodeUpdateBody(req.body);
    } else {
      // A body over the bounds is not decoded and gets the same answer as one with a wrong value
      // type.
      decoded.fault = UpdateBody::kNotFloatOrString;
    }
  }
  switch (decoded.fault) {
    case UpdateBody::kNotUnique:
      log::ERROR("[http][Update] value type is not unique", log::Excerpt(req.body));
      return AnswerText(res, 400, "value type is not unique,valid is float64 or string");
    case UpdateBody::kNotFloatOrString:
      log::ERROR("[http][Update] value type is not int64 or string", log::Excerpt(req.body));
      return AnswerText(res, 400, "value type is not float64 or string");
    case UpdateBody::kNone:
      break;
  }
  // The flag tells which of the two lists to send; a body is handled as all text or all numeric,
  // mixed ones having been refused above.
  if (decoded.text) return sendText(decoded.strings, res);
  sendNumeric(decoded.numeric, res);
}

void Upload(const Request& req, Response& res) {
  grpc::ResultMap answer;
  if (!req.bodyError.empty()) {
    ++ThirdPartFailedNum;
    log::ERROR("[http][Upload] get raw data error:", req.bodyError);
    return refuse(res, answer, kErrorData);
  }
  ::tolvik3::TransferRequest request;
  if (auto parsed = DecodeBounded(req.body, &request); !parsed.ok()) {
    ++ThirdPartFailedNum;
    log::ERROR("[http][Upload] Invalid data Format:", log::Excerpt(parsed.message()));
    return refuse(res, answer, kInvalidFormat);
  }
  // Set before the samples are checked so that a refusal reports them as well.
  answer["Total"] = static_cast<int64_t>(request.metricvalues_size());
  answer["SessionId"] = request.sessionid();
  for (const auto& mv : request.metricvalues()) {
    // The first failing sample decides the code and ends the request, so an upload with several
    // bad samples is counted once.
    if (int64_t code = CheckSample(mv, CheckSet::kFull); code != 0) {
      ++ThirdPartFailedNum;
      return refuse(res, answer, code);
    }
  }
  auto sent = grpc::ThirdPartUpload(request, 0);
  if (!sent.status.ok()) {
    ++ThirdPartFailedNum;
    return AnswerJson(res, 400, grpc::ResultMapToJson(sent.result));
  }
  // Reached only after the main transfer succeeded. A failure here has its own counter, and the
  // answer is the gray call's table although the main upload went through.
  if (!config::Get()->Transfer.Gray.empty()) {
    auto gray = grpc::ThirdPartGrayUpload(request, 0);
    if (!gray.status.ok()) {
      ++ThirdPartGrayFailedNum;
      return AnswerJson(res, 400, grpc::ResultMapToJson(gray.result));
    }
  }
  answer["Message"] = std::string("ok");
  answer["RetCode"] = int64_t{0};
  AnswerJson(res, 200, grpc::ResultMapToJson(answer));
}

}  // namespace agent::http
