#pragma once
// Transport images for viewport screenshots and generated media: a PNG becomes
// a compact baseline JPEG data URL when that is possible and pays off, or stays
// a PNG data URL with the reason it was kept. Pure and synchronous.
//
//   auto image = screenshot_transport::transport_image_from_png(png_bytes, /*lossless=*/false);
//   answer["image_data_url"] = image.data_url;
//   if (image.is_transcode_failure()) report(*image.png_kept_reason);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::core::server::screenshot_transport {

struct TransportImage {
  std::string data_url;                        // "data:image/jpeg;base64,..." or "data:image/png;base64,..."
  std::string format;                          // "jpeg" or "png"
  std::size_t bytes = 0;                       // of the encoded image (the JPEG, or the PNG passed in)
  std::optional<std::string> png_kept_reason;  // absent for a JPEG
  std::optional<std::uint8_t> quality;         // absent for a PNG

  // A kept reason other than "lossless_requested" and "jpeg_not_smaller".
  bool is_transcode_failure() const;
};

// A JPEG data URL of at most 409,600 characters when the quality ladder allows
// it, else the PNG with its reason. Never fails.
TransportImage transport_image_from_png(std::string_view png, bool lossless);
// The PNG, unchanged, as a kept transport image.
TransportImage png_transport(std::string_view png, std::string_view reason);

}  // namespace app_lib::core::server::screenshot_transport
