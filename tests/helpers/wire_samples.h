// Deterministic sample messages of the revision server's schema for the
// cross-process wire tests: every field of a message is filled from its
// number and a seed (both members of a repeated field, one member of a
// oneof, nested messages three levels deep), so that a message that crosses
// the channel unchanged proves every field's encoding survives.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

namespace wire_samples {

inline void fill(google::protobuf::Message& message, int seed, int depth = 0) {
  using google::protobuf::FieldDescriptor;
  const auto* type = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (const auto* oneof = field->real_containing_oneof()) {
      if (field->index_in_oneof() != seed % oneof->field_count()) continue;
    }
    const int count = field->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const int value = seed * 1000 + field->number() * 10 + k;
      const std::string text = field->name() + "-" + std::to_string(value);
      const bool rep = field->is_repeated();
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          rep ? reflection->AddInt32(&message, field, -value) : reflection->SetInt32(&message, field, -value);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          rep ? reflection->AddInt64(&message, field, -value) : reflection->SetInt64(&message, field, -value);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          rep ? reflection->AddUInt32(&message, field, value) : reflection->SetUInt32(&message, field, value);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          rep ? reflection->AddUInt64(&message, field, uint64_t(value) << 33)
              : reflection->SetUInt64(&message, field, uint64_t(value) << 33);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          rep ? reflection->AddBool(&message, field, true) : reflection->SetBool(&message, field, true);
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          rep ? reflection->AddString(&message, field, text) : reflection->SetString(&message, field, text);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth < 3) {
            auto* inner = rep ? reflection->AddMessage(&message, field) : reflection->MutableMessage(&message, field);
            fill(*inner, seed + k, depth + 1);
          }
          break;
        default: break;
      }
    }
  }
}

template <class M>
M sample(int seed) {
  M out;
  fill(out, seed);
  return out;
}

template <class M>
std::string sample_bytes(int seed) {
  return sample<M>(seed).SerializeAsString();
}

// How many requests the client sends and answers the server gives per kind:
// unary one and one, server streaming one and three, bidirectional two and two.
inline constexpr int kRequestsUnary = 1, kAnswersUnary = 1;
inline constexpr int kRequestsServerStreaming = 1, kAnswersServerStreaming = 3;
inline constexpr int kRequestsBidirectional = 2, kAnswersBidirectional = 2;

}  // namespace wire_samples
