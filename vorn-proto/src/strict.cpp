/*
 * Walks encoded bytes against a message descriptor and hands them to protobuf only when the walk
 * finds no fault. A Reader is a cursor over one span, and the Walker recurses through messages and
 * groups, giving each known nested message a Reader limited to its own body. The first fault ends
 * the walk: fail records the innermost frame and the reason, and each enclosing message field adds
 * its own frame as the recursion unwinds. decode_into runs check first and parses afterwards, so
 * the parser sees bytes that already passed.
 */
#include "vorn-proto/src/strict.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorn-base/src/text.h"

namespace vorn_proto::strict {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The values are the low three bits of a field key. Fixed32 must stay the largest, since the walk
// treats anything above it as an invalid wire type.
enum WireType : uint32_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// Invariant: pos stays at or below in.size(), because each advance is checked first. left() relies
// on it, as the subtraction would otherwise wrap around.
struct Reader {
  std::span<const uint8_t> in;
  size_t pos = 0;

  bool done() const { return pos >= in.size(); }
  size_t left() const { return in.size() - pos; }

  // nullopt with `reason` set when the varint is cut off or longer than ten bytes.
  std::optional<uint64_t> varint(std::string& reason) {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos >= in.size()) {
        reason = "truncated varint";
        return std::nullopt;
      }
      const uint8_t b = in[pos++];
      // Each byte adds seven bits, lowest group first: 96 01 gives 22 + (1 << 7) = 150. The tenth
      // byte is shifted by 63, so just its lowest bit lands in the value.
      value |= uint64_t(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    reason = "varint longer than 10 bytes";
    return std::nullopt;
  }

  // A field key: a varint of at most five bytes, as protobuf's own parser
  // reads them. A longer key whose extra bytes are zero is still the same
  // number, but protobuf refuses the message, so the walk must too.
  std::optional<uint64_t> key(std::string& reason) {
    const size_t start = pos;
    auto value = varint(reason);
    // Counts the bytes consumed, not the size of the number: 8a 80 80 80 80 00 decodes to 10 but
    // took six bytes and is refused.
    if (value && pos - start > 5) {
      reason = "key longer than 5 bytes";
      return std::nullopt;
    }
    return value;
  }

  // A length prefix: also at most five bytes, and within protobuf's 2 GiB.
  std::optional<uint64_t> length(std::string& reason) {
    const size_t start = pos;
    auto value = varint(reason);
    if (value && pos - start > 5) {
      reason = "length longer than 5 bytes";
      return std::nullopt;
    }
    // 2147483647 passes and 2147483648 does not. The cap also lets callers turn the length into
    // size_t without loss.
    if (value && *value > uint64_t(INT32_MAX)) {
      reason = "length past 2 GiB";
      return std::nullopt;
    }
    return value;
  }

  bool skip(size_t n, std::string& reason) {
    // Compares with what is left instead of adding n to pos, so a huge n cannot overflow. On
    // failure pos does not move.
    if (n > left()) {
      reason = "length past the end";
      return false;
    }
    pos += n;
    return true;
  }
};

std::string unknown_name(uint64_t number) { return "(field " + std::to_string(number) + ")"; }

std::string_view wire_name(uint32_t wt) {
  switch (wt) {
    case Varint: return "varint";
    case Fixed64: return "64-bit";
    case Len: return "length-delimited";
    case StartGroup: return "start group";
    case EndGroup: return "end group";
    case Fixed32: return "32-bit";
  }
  return "invalid";
}

// The wire type a field's single value travels with.
uint32_t own_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return Fixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return Fixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return Len;
    case FieldDescriptor::TYPE_GROUP: return StartGroup;
    // Plain integers, zigzag integers, bool and enum land here, since all of them travel as
    // varints.
    default: return Varint;
  }
}

// Lives for one check and holds nothing but the error to fill. Position and depth are passed as
// arguments, which is what lets nested messages use readers of their own.
class Walker {
 public:
  explicit Walker(DecodeError& error) : error_(error) {}

  // Walks one message of `type` over `in` at nesting level `level`; on a
  // fault fills the innermost frame and returns false. `group_end`, when set,
  // is the field number whose end group closes this message.
  bool message(const Descriptor& type, Reader& in, int level, std::optional<uint64_t> group_end = std::nullopt) {
    const std::string& name = type.name();
    if (level > kMaxNesting) return fail(name, "(nesting)", "nesting deeper than 100 levels");
    while (!in.done()) {
      std::string reason;
      auto key = in.key(reason);
      if (!key) return fail(name, "(key)", reason);
      const uint64_t number = *key >> 3;
      const uint32_t wt = uint32_t(*key & 7);
      if (number == 0) return fail(name, "(field 0)", "field number 0");
      // Must come before the cast to int below: a five-byte key carries up to 35 bits, so the
      // number can be too large for an int.
      if (number > uint64_t(FieldDescriptor::kMaxNumber))
        return fail(name, unknown_name(number), "field number out of range");
      if (wt == EndGroup) {
        if (group_end && *group_end == number) return true;
        return fail(name, unknown_name(number), "end group without its start");
      }
      const FieldDescriptor* field = type.FindFieldByNumber(int(number));
      // Tested after the lookup so that the frame can carry the field's name. Key 0f is 15, field
      // 1 with wire type 7, and is reported under the name of field 1.
      if (wt > Fixed32) {
        return fail(name, field != nullptr ? field->name() : unknown_name(number),
                    "invalid wire type " + std::to_string(wt));
      }
      if (field == nullptr) {
        if (!skip_unknown(name, number, wt, in, level)) return false;
        continue;
      }
      if (!known(type, *field, wt, in, level)) return false;
    }
    if (group_end) return fail(name, unknown_name(*group_end), "group without its end");
    return true;
  }

 private:
  // Returns false so that callers can write "return fail(...)". It is called once per walk, at the
  // place of the fault; outer frames are pushed by known.
  bool fail(const std::string& message, std::string field, std::string reason) {
    error_.frames.push_back({message, std::move(field)});
    error_.reason = std::move(reason);
    return false;
  }

  bool skip_unknown(const std::string& name, uint64_t number, uint32_t wt, Reader& in, int level) {
    std::string reason;
    switch (wt) {
      case Varint:
        if (!in.varint(reason)) return fail(name, unknown_name(number), reason);
        return true;
      case Fixed64:
        if (!in.skip(8, reason)) return fail(name, unknown_name(number), reason);
        return true;
      case Fixed32:
        if (!in.skip(4, reason)) return fail(name, unknown_name(number), reason);
        return true;
      case Len: {
        auto len = in.length(reason);
        if (!len) return fail(name, unknown_name(number), reason);
        if (!in.skip(*len, reason)) return fail(name, unknown_name(number), reason);
        return true;
      }
      case StartGroup: return group(name, number, in, level);
      // Reached for wire types 6 and 7 inside an unknown group, because message refuses them
      // before it calls here and group handles end groups itself.
      default: return fail(name, unknown_name(number), "invalid wire type " + std::to_string(wt));
    }
  }

  // An unknown group: its fields are all unknown, each skipped by its wire
  // type, until the end group of the same number. It is one level deeper.
  bool group(const std::string& name, uint64_t number, Reader& in, int level) {
    // The group's content sits at level + 1. From a message at level 1, the 99th nested group
    // arrives with level 99 and passes; the 100th arrives with 100 and is refused.
    if (level + 1 > kMaxNesting) return fail(name, unknown_name(number), "nesting deeper than 100 levels");
    // There is no test for the end of input: when the bytes run out inside a group, the next key
    // read fails and reports a truncated varint under the group's number.
    while (true) {
      std::string reason;
      auto key = in.key(reason);
      if (!key) return fail(name, unknown_name(number), reason);
      const uint64_t inner = *key >> 3;
      const uint32_t wt = uint32_t(*key & 7);
      if (inner == 0) return fail(name, unknown_name(number), "field number 0");
      if (wt == EndGroup) {
        if (inner == number) return true;
        return fail(name, unknown_name(number), "end group without its start");
      }
      // Inner fields are skipped by wire type without a descriptor lookup, and their faults carry
      // the inner number with the enclosing message's name.
      if (!skip_unknown(name, inner, wt, in, level + 1)) return false;
    }
  }

  bool known(const Descriptor& type, const FieldDescriptor& field, uint32_t wt, Reader& in, int level) {
    const std::string& name = type.name();
    const uint32_t own = own_wire_type(field);
    std::string reason;
    // Has to precede the mismatch test, which would refuse a packed run for a scalar. is_packable
    // holds for repeated scalars, however the field was declared; a singular scalar sent as
    // length-delimited falls through to the error.
    if (wt == Len && own != Len && field.is_packable()) return packed(name, field, own, in);
    if (wt != own) {
      return fail(name, field.name(),
                  "wire type " + std::to_string(wt) + " (" + std::string(wire_name(wt)) + ") where " +
                      std::to_string(own) + " (" + std::string(wire_name(own)) + ") belongs");
    }
    switch (own) {
      case Varint:
        if (!in.varint(reason)) return fail(name, field.name(), reason);
        return true;
      case Fixed64:
        if (!in.skip(8, reason)) return fail(name, field.name(), reason);
        return true;
      case Fixed32:
        if (!in.skip(4, reason)) return fail(name, field.name(), reason);
        return true;
      case StartGroup:
        // Groups are not part of this schema; a known group field is refused.
        return fail(name, field.name(), "groups are not supported");
      // A length-delimited field is the one that leaves the switch; the scalar cases have returned
      // by now.
      default: break;
    }
    auto len = in.length(reason);
    if (!len) return fail(name, field.name(), reason);
    // subspan has undefined behaviour when the range does not fit, so this comes before it.
    if (*len > in.left()) return fail(name, field.name(), "length past the end");
    std::span<const uint8_t> body = in.in.subspan(in.pos, size_t(*len));
    // The outer cursor moves past the whole body here. The nested walk uses its own reader, so an
    // inner length cannot reach into the bytes that follow the body.
    in.pos += size_t(*len);
    // Bytes fields skip this check and may hold anything.
    if (field.type() == FieldDescriptor::TYPE_STRING) {
      std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      if (!vorn_base::text::is_valid_utf8(text)) return fail(name, field.name(), "invalid UTF-8 in a string field");
      return true;
    }
    if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
      Reader inner{body};
      if (!message(*field.message_type(), inner, level + 1)) {
        // Added after the inner frames, which is what makes the list run from innermost to
        // outermost.
        error_.frames.push_back({name, field.name()});
        return false;
      }
    }
    return true;
  }

  // A packed run: one length, then values of the field's own wire type.
  bool packed(const std::string& name, const FieldDescriptor& field, uint32_t own, Reader& in) {
    std::string reason;
    auto len = in.length(reason);
    if (!len) return fail(name, field.name(), reason);
    if (*len > in.left()) return fail(name, field.name(), "length past the end");
    Reader run{in.in.subspan(in.pos, size_t(*len))};
    in.pos += size_t(*len);
    // A run of length zero is accepted, as the loop does not start.
    while (!run.done()) {
      bool ok = true;
      if (own == Varint) {
        ok = run.varint(reason).has_value();
      } else {
        ok = run.skip(own == Fixed64 ? 8 : 4, reason);
      }
      // Replaces the reason for fixed-width values, where the run and not a length is at fault: a
      // 6-byte run of 4-byte values leaves 2 over. A cut varint keeps its own reason.
      if (!ok) return fail(name, field.name(), reason == "length past the end" ? "packed run cut off" : reason);
    }
    return true;
  }

  DecodeError& error_;
};

}  // namespace

std::string DecodeError::to_string() const {
  std::string out = "decoding ";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) out += " in ";
    out += frames[i].message;
    out += '.';
    out += frames[i].field;
  }
  out += ": ";
  out += reason;
  return out;
}

std::expected<void, DecodeError> check(const Descriptor& type, std::span<const uint8_t> bytes) {
  DecodeError error;
  Walker walker(error);
  Reader in{bytes};
  // The outermost message counts as level 1. Empty input passes, because the walk has no key to
  // read.
  if (!walker.message(type, in, 1)) return std::unexpected(std::move(error));
  return {};
}

std::expected<void, DecodeError> decode_into(google::protobuf::Message& out, std::span<const uint8_t> bytes) {
  auto checked = check(*out.GetDescriptor(), bytes);
  // Returns before Clear, so a message that fails the walk leaves the previous content of out in
  // place.
  if (!checked) return checked;
  out.Clear();
  // Larger than protobuf takes in one piece: the walk above cannot see it.
  if (bytes.size() > size_t(INT32_MAX) || !out.ParseFromArray(bytes.data(), int(bytes.size()))) {
    return std::unexpected(DecodeError{{{out.GetDescriptor()->name(), "(message)"}}, "refused by the protobuf parser"});
  }
  return {};
}

}  // namespace vorn_proto::strict
