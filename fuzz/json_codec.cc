// Fuzz target: the agent's JSON form of its wire messages. The first byte picks the message type
// of the schema, the rest is the JSON text. A failed read leaves the message cleared; a message
// that reads must write JSON that reads back and writes the same text. The hand-written sample
// codec must agree with the generic one on every input, byte for byte.
#include "message/json_codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/metric_value_json.h"
#include "namenode.pb.h"
#include "tolvik3.pb.h"

namespace {

namespace pb = google::protobuf;

void addWithNested(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) addWithNested(d->nested_type(i), out);
}

const std::vector<const pb::Descriptor*>& messageTypes() {
  static const auto* types = [] {
    auto* v = new std::vector<const pb::Descriptor*>;
    for (const pb::FileDescriptor* f : {tolvik3::TransferRequest::descriptor()->file(),
                                        tolvik3::NameNodeContent::descriptor()->file()}) {
      for (int i = 0; i < f->message_type_count(); ++i) addWithNested(f->message_type(i), *v);
    }
    return v;
  }();
  return *types;
}

bool isEmpty(const pb::Message& m) {
  std::vector<const pb::FieldDescriptor*> set;
  m.GetReflection()->ListFields(m, &set);
  return set.empty();
}

// The message read from json must write out and read back to the same text.
void roundTrip(std::string_view json, const pb::Descriptor* d) {
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  std::unique_ptr<pb::Message> m(proto->New());
  if (!agent::message::FromJson(json, m.get()).ok()) {
    if (!isEmpty(*m)) std::abort();
    return;
  }
  auto once = agent::message::ToJson(*m);
  if (!once.ok()) {
    // Only a type without a JSON form may refuse; a read value is always finite.
    if (once.error().rfind("json: field ", 0) != 0) std::abort();
    return;
  }
  std::unique_ptr<pb::Message> back(proto->New());
  if (!agent::message::FromJson(*once, back.get()).ok()) std::abort();
  auto twice = agent::message::ToJson(*back);
  if (!twice.ok() || *twice != *once) std::abort();
}

// The sample codec and the generic codec read and write a sample the same way.
void sameAsGeneric(std::string_view json) {
  auto hand = agent::message::MetricValueFromJson(json);
  tolvik3::TransferRequest_MetricValue generic;
  const bool genericOk = agent::message::FromJson(json, &generic).ok();
  if (hand.ok() != genericOk) std::abort();
  if (!genericOk) return;
  auto handJson = agent::message::MetricValueToJson(*hand);
  auto genericJson = agent::message::ToJson(generic);
  if (handJson.ok() != genericJson.ok()) std::abort();
  if (handJson.ok() && *handJson != *genericJson) std::abort();
  if (!(agent::message::MetricValueFromProto(generic) == *hand)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& types = messageTypes();
  std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  roundTrip(json, types[data[0] % types.size()]);
  sameAsGeneric(json);
  return 0;
}
