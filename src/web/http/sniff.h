// Content sniffing: the media type of a body without one, by the WHATWG MIME Sniffing rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane {

// At most this many leading bytes of a body take part in sniffing.
inline constexpr std::size_t kSniffLength = 512;

// The media type of data, decided from its first kSniffLength bytes: HTML, XML, PDF,
// PostScript, the byte-order marks, images, audio and video, fonts and archives by their
// signatures, then "text/plain; charset=utf-8" for data free of binary bytes, else
// "application/octet-stream". The result is a static string.
std::string_view detectContentType(std::string_view data);

}  // namespace tolvane
