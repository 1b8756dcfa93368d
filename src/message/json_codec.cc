// Descriptor-driven JSON writer and reader for the wire messages.
#include "message/json_codec.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <vector>

#include "message/json_read.h"
#include "message/json_writer.h"

namespace agent::message {
namespace {

namespace pb = google::protobuf;
using base::Status;
using FD = pb::FieldDescriptor;

// The fields of d in number order; descriptors live as long as the process, so each thread
// keeps the lists it has built.
const std::vector<const FD*>& fieldsByNumber(const pb::Descriptor* d) {
  // The cache is per thread, so lookups need no lock. The returned reference must stay valid while
  // writeMessage recurses into submessages and adds their descriptors: unordered_map may rehash
  // then, but it does not move its elements. A container that relocates them would break the outer
  // loop.
  thread_local std::unordered_map<const pb::Descriptor*, std::vector<const FD*>> cache;
  auto [it, inserted] = cache.try_emplace(d);
  if (inserted) {
    for (int i = 0; i < d->field_count(); ++i) it->second.push_back(d->field(i));
    // field(i) follows the order of declaration in the schema, which need not be the number order
    // that the output promises.
    std::sort(it->second.begin(), it->second.end(),
              [](const FD* a, const FD* b) { return a->number() < b->number(); });
  }
  return it->second;
}

template <typename T>
void appendInt(std::string& out, T v) {
  // The longest 64-bit integer text has 20 characters (-9223372036854775808), so to_chars cannot
  // run out of room and its error code is not looked at.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

Status unsupported(const FD* f) {
  return Status::Error("json: field " + f->full_name() + " has a type without a JSON form");
}

// Declared early because writeValue and writeMessage call each other for nested messages.
Status writeMessage(std::string& out, const pb::Message& m);

// One value of f (element index for repeated fields, -1 for singular).
Status writeValue(std::string& out, const pb::Message& m, const FD* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_STRING:
      // Bytes fields share CPPTYPE_STRING with text fields, so only type() tells them apart.
      if (f->type() == FD::TYPE_BYTES) return unsupported(f);
      message::AppendJsonString(out, rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f));
      return Status::Ok();
    case FD::CPPTYPE_INT32:
      appendInt(out, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return Status::Ok();
    case FD::CPPTYPE_INT64:
      appendInt(out, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return Status::Ok();
    case FD::CPPTYPE_UINT32:
      appendInt(out, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      return Status::Ok();
    case FD::CPPTYPE_UINT64:
      appendInt(out, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      return Status::Ok();
    case FD::CPPTYPE_ENUM:
      appendInt(out, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      return Status::Ok();
    case FD::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      return Status::Ok();
    case FD::CPPTYPE_DOUBLE: {
      const double d = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      if (!message::AppendJsonDouble(out, d)) {
        return Status::Error("json: unsupported value " + std::to_string(d) + " in " +
                             f->full_name());
      }
      return Status::Ok();
    }
    case FD::CPPTYPE_MESSAGE:
      return writeMessage(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
    case FD::CPPTYPE_FLOAT:
      return unsupported(f);
  }
  return unsupported(f);
}

// Whether a singular field holds its zero value (and so is left out).
bool isZero(const pb::Message& m, const FD* f) {
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_STRING:
      return r->GetStringReference(m, f, nullptr).empty();
    case FD::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case FD::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case FD::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case FD::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case FD::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f) == 0;
    case FD::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    // NaN compares unequal to zero, so it is not left out here and reaches writeValue, which
    // reports it as an error.
    case FD::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f) == 0;  // -0 too
    // A zero float is skipped like other zeros; a nonzero one goes on to writeValue and fails the
    // message.
    case FD::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;
    // Presence decides, not content: a submessage that is set but holds only zero values is
    // written as {}.
    case FD::CPPTYPE_MESSAGE:
      return !r->HasField(m, f);
  }
  return true;
}

// Writes straight into out and returns at the first error, leaving an unfinished object behind.
// AppendJson, the outermost caller, cuts that text off, so nested calls need no cleanup of their
// own.
Status writeMessage(std::string& out, const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  out += '{';
  bool first = true;
  for (const FD* f : fieldsByNumber(m.GetDescriptor())) {
    // Repeated fields are judged by length alone, so zero elements inside a list are kept: [0,5]
    // is written as [0,5]. The test also keeps isZero away from repeated fields, whose values its
    // singular getters must not read.
    if (f->is_repeated() ? r->FieldSize(m, f) == 0 : isZero(m, f)) continue;
    if (!first) out += ',';
    first = false;
    message::AppendJsonString(out, f->name());
    out += ':';
    if (!f->is_repeated()) {
      if (Status s = writeValue(out, m, f, -1); !s.ok()) return s;
      continue;
    }
    out += '[';
    for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
      if (i > 0) out += ',';
      if (Status s = writeValue(out, m, f, i); !s.ok()) return s;
    }
    out += ']';
  }
  out += '}';
  return Status::Ok();
}

// Reading.

namespace dom = simdjson::dom;

Status typeError(const FD* f) {
  return Status::Error("json: cannot read value into field " + f->full_name());
}

// Two passes, so that an exact name wins over one that differs only in case, wherever it is
// declared. With fields "ab" and "AB", the key "AB" finds the second, while "Ab" finds whichever
// is declared first. Returns nullptr for an unknown key.
const FD* findField(const pb::Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->name() == key) return d->field(i);
  }
  for (int i = 0; i < d->field_count(); ++i) {
    if (jsonread::EqualFold(d->field(i)->name(), key)) return d->field(i);
  }
  return nullptr;
}

Status readMessage(dom::element v, pb::Message* m);

// Reads one value of f into m: sets a singular field, adds an element to a repeated one. Null
// leaves a singular field unchanged and adds a zero element to a repeated one.
Status readValue(dom::element v, pb::Message* m, const FD* f) {
  const pb::Reflection* r = m->GetReflection();
  const bool rep = f->is_repeated();
  // Null in a list goes on to the switch instead: the jsonread helpers accept it without touching
  // x, so the initial value of x is what gets added. Those initializers must stay zero.
  if (v.is_null() && !rep) return Status::Ok();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_STRING: {
      if (f->type() == FD::TYPE_BYTES) return unsupported(f);
      std::string x;
      if (!jsonread::ReadString(v, x)) return typeError(f);
      rep ? r->AddString(m, f, std::move(x)) : r->SetString(m, f, std::move(x));
      return Status::Ok();
    }
    case FD::CPPTYPE_INT32:
    case FD::CPPTYPE_INT64:
    case FD::CPPTYPE_ENUM: {
      int64_t x = 0;
      if (!jsonread::ReadInt64(v, x)) return typeError(f);
      if (f->cpp_type() == FD::CPPTYPE_INT64) {
        rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
        return Status::Ok();
      }
      // Checked before the cast, which would otherwise turn 2147483648 into -2147483648. Enums
      // take the same path, so they are read by number and an enum name is a type error.
      if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
        return typeError(f);
      }
      const auto x32 = static_cast<int32_t>(x);
      if (f->cpp_type() == FD::CPPTYPE_INT32) {
        rep ? r->AddInt32(m, f, x32) : r->SetInt32(m, f, x32);
      } else {
        rep ? r->AddEnumValue(m, f, x32) : r->SetEnumValue(m, f, x32);
      }
      return Status::Ok();
    }
    case FD::CPPTYPE_UINT32:
    case FD::CPPTYPE_UINT64: {
      uint64_t x = 0;
      if (!jsonread::ReadUint64(v, x)) return typeError(f);
      if (f->cpp_type() == FD::CPPTYPE_UINT64) {
        rep ? r->AddUInt64(m, f, x) : r->SetUInt64(m, f, x);
        return Status::Ok();
      }
      // Without this check 4294967296 would be stored as 0.
      if (x > std::numeric_limits<uint32_t>::max()) return typeError(f);
      const auto x32 = static_cast<uint32_t>(x);
      rep ? r->AddUInt32(m, f, x32) : r->SetUInt32(m, f, x32);
      return Status::Ok();
    }
    case FD::CPPTYPE_DOUBLE: {
      double x = 0;
      if (!jsonread::ReadDouble(v, x)) return typeError(f);
      rep ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
      return Status::Ok();
    }
    case FD::CPPTYPE_BOOL: {
      bool x = false;
      if (!jsonread::ReadBool(v, x)) return typeError(f);
      rep ? r->AddBool(m, f, x) : r->SetBool(m, f, x);
      return Status::Ok();
    }
    case FD::CPPTYPE_MESSAGE: {
      // The kind is checked before AddMessage or MutableMessage, since both change m.
      // MutableMessage returns a submessage that is already there and readMessage does not clear
      // it, so a repeated key merges: {"A":{"x":1},"A":{"y":2}} ends with both x and y set.
      if (!v.is_null() && !v.is_object()) return typeError(f);
      pb::Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return v.is_null() ? Status::Ok() : readMessage(v, sub);
    }
    case FD::CPPTYPE_FLOAT:
      return unsupported(f);
  }
  return unsupported(f);
}

// Handles the list as a whole and leaves each element to readValue. Null returns before the clear,
// so a null after an earlier list for the same key keeps that list, while [] empties it.
Status readField(dom::element v, pb::Message* m, const FD* f) {
  if (!f->is_repeated()) return readValue(v, m, f);
  if (v.is_null()) return Status::Ok();
  dom::array arr;
  if (v.get_array().get(arr)) return typeError(f);
  // A later key for the same field replaces the earlier list.
  m->GetReflection()->ClearField(m, f);
  for (dom::element e : arr) {
    // Elements added before the failing one stay in m until FromJson clears it.
    if (Status s = readValue(e, m, f); !s.ok()) return s;
  }
  return Status::Ok();
}

// Applies the keys in document order without clearing m, so for a repeated scalar key the last
// non-null value wins. The simdjson getters return an error code, so a true result in the
// condition below means failure.
Status readMessage(dom::element v, pb::Message* m) {
  dom::object obj;
  if (v.get_object().get(obj)) {
    return Status::Error("json: cannot read a non-object into " + m->GetDescriptor()->full_name());
  }
  const pb::Descriptor* d = m->GetDescriptor();
  for (dom::key_value_pair kv : obj) {
    const FD* f = findField(d, kv.key);
    // The value of an unknown key is skipped whatever its type, though its syntax has already been
    // checked by the parser.
    if (f == nullptr) continue;
    if (Status s = readField(kv.value, m, f); !s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace

// Text that was in out before the call survives a failure, because only the part after mark is
// removed.
Status AppendJson(std::string& out, const pb::Message& m) {
  const size_t mark = out.size();
  Status s = writeMessage(out, m);
  if (!s.ok()) out.resize(mark);
  return s;
}

base::Result<std::string> ToJson(const pb::Message& m) {
  std::string out;
  if (Status s = AppendJson(out, m); !s.ok()) return s;
  return out;
}

// Clearing first covers the early returns for malformed text and for a null document; clearing
// again after readMessage drops the fields read before the error.
Status FromJson(std::string_view json, pb::Message* m) {
  m->Clear();
  dom::element root;
  // Must outlive root: for a large document the elements point into the memory of this parser.
  std::unique_ptr<simdjson::dom::parser> big;
  if (auto err = jsonread::Parse(json, root, big)) {
    return Status::Error(std::string("json: ") + simdjson::error_message(err));
  }
  if (root.is_null()) return Status::Ok();
  Status s = readMessage(root, m);
  if (!s.ok()) m->Clear();
  return s;
}

}  // namespace agent::message
