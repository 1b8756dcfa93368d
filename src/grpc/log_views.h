// How the upstream calls show requests, replies and errors in their log lines.
// No view includes a request's Token.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <string>

#include "tolvik3.pb.h"

namespace agent::grpc {

// "rpc error: code = UNAVAILABLE desc = ..." for a failed call.
std::string StatusText(const ::grpc::Status& s);

// The single-line text form of a message.
std::string TextForm(const google::protobuf::Message& m);
// The text form with the top-level Token left out.
std::string TextFormWithoutToken(const google::protobuf::Message& m);
// The JSON form of a message (schema field names, zero values left out).
std::string JsonForm(const google::protobuf::Message& m);

// {"Total":..,"Invalid":..,"Latency":..,"Message":..,"SessionId":..}, every key present.
std::string TransferReplyView(const ::tolvik3::TransferResponse& r);
std::string TransferReplyView(const ::tolvik3::TransferStringResponse& r);
// {"sessionid":..,"ip":..,"metricvalues":[{"metric","endpoint","tags","value","timestamp"}]}.
std::string StringRequestView(const ::tolvik3::TransferStringRequest& r);
// {"Ip":..,"Count":..,"TimeStamp":..}, every key present.
std::string AliveReplyView(const ::tolvik3::HeartbeatAliveResponse& r);
// {"Items":[{"Id","Name","Content","ShortName"}],"SessionId":..}.
std::string KlogReplyView(const ::tolvik3::KernelLogConfResponse& r);

}  // namespace agent::grpc
