// Single-line text form through the protobuf text printer.
#include "message/text_form.h"

#include <google/protobuf/text_format.h>

#include <memory>

namespace agent::message {

// Renders protobuf messages through TextFormat; the variant without the token clears that field on
// a copy and passes it to the plain one, so both give the same format.
std::string ShortText(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string ShortTextWithoutToken(const google::protobuf::Message& m) {
  const google::protobuf::FieldDescriptor* token = m.GetDescriptor()->FindFieldByName("Token");
  // GetStringReference may be called only on a singular string field, so the type checks come
  // first.
  if (token == nullptr || token->is_repeated() ||
      token->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING ||
      m.GetReflection()->GetStringReference(m, token, nullptr).empty()) {
    return ShortText(m);
  }
  std::unique_ptr<google::protobuf::Message> copy(m.New());
  // Clearing happens on a copy because the caller's message is const.
  copy->CopyFrom(m);
  copy->GetReflection()->ClearField(copy.get(), token);
  return ShortText(*copy);
}

}  // namespace agent::message
