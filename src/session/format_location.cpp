/*
 * Builds the text by appending each part that has content; the coordinates and the map link are
 * written unconditionally, so they appear even when every text is empty.
 */
#include "session/format_location.h"

#include "base/format.h"

namespace kestrel::session {

std::string format_location(const WAWebProtobufsE2E::LocationMessage& location) {
  std::string out = "[LOCATION]";
  if (!location.name().empty()) out += " " + location.name();
  if (!location.address().empty()) out += "\n" + location.address();
  const double lat = location.degreeslatitude();
  const double lon = location.degreeslongitude();
  // Six decimals: 52.5 is printed as 52.500000.
  out += Sprintf("\n%f, %f\n", lat, lon);
  out += Sprintf("https://www.openstreetmap.org/?mlat=%f&mlon=%f", lat, lon);
  if (!location.url().empty()) out += "\n" + location.url();
  if (!location.comment().empty()) out += "\n" + location.comment();
  return out;
}

}  // namespace kestrel::session
