// Turn-admission receipts as the service sends them in a header or inside a
// relayed WebSocket frame: the receipts, the control and denial envelopes,
// the top-level probe of any frame, the proof and the period. The first input
// byte picks the reader; a receipt that parses must survive the checks the
// relay runs on it next.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/turn_admission.h"

namespace ta = app_lib::core::server::turn_admission;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: (void)ta::AdmissionReceipt::parse(text); break;
    case 1:
      if (auto d = ta::TreatmentDenialReceipt::parse(text)) {
        (void)d->valid_for(409, "turn_treatment_mismatch");
        (void)ta::is_recovery_mismatch_pair(d->profile, d->reason);
      }
      break;
    case 2: (void)ta::AdmissionControlEnvelope::parse(text); break;
    case 3:
      if (auto d = ta::WsDenialEnvelope::parse(text)) {
        (void)d->turn_admission.valid_for(d->status, d->error.error_code.value_or(""));
      }
      break;
    case 4: (void)ta::WsTopLevelProbe::parse(text); break;
    case 5: {
      // A proof from the head of the input, looked for in the rest.
      auto proof = ta::AdmissionProof::parse(text.substr(0, 64));
      if (proof) {
        (void)proof->occurs_in_payload(text.substr(64 <= text.size() ? 64 : text.size()));
        (void)proof->equals(text.substr(0, 64));
      }
      (void)ta::byte_slice_contains(text, text.substr(0, text.size() / 3));
      break;
    }
    case 6: (void)ta::parse_period(text); break;
    default: (void)ta::is_valid_turn_id(text); break;
  }
  return 0;
}
