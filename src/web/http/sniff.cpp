// Content sniffing: signature tables tried in order, the first match wins.
#include "web/http/sniff.h"

#include <array>
#include <cstdint>

#include "core/ascii.h"

namespace tolvane {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// White space as the sniffing rules define it: TAB, LF, FF, CR and SPACE.
constexpr bool isSniffSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A tag name opens the data (after white space), in any letter case, followed by a
// tag-terminating byte: a blank or ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  if (!equalsIgnoreCase(data.substr(0, tag.size()), tag)) return false;
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// A pattern compared byte by byte after masking the data; a mask byte 0 ignores its byte.
// The one signature that no mask can express, the ISO media box, is marked by its kind.
enum class SignatureKind { Masked, Mp4 };
struct MaskedSignature {
  std::string_view mask;
  std::string_view pattern;
  bool skipSpace;
  std::string_view type;
  SignatureKind kind = SignatureKind::Masked;
};

bool matchesMasked(std::string_view data, const MaskedSignature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char masked = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i]);
    if (masked != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// An exact prefix is a masked signature whose mask is all 0xFF.
constexpr std::string_view kFull = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv;
constexpr MaskedSignature exact(std::string_view pattern, std::string_view type) {
  return {kFull.substr(0, pattern.size()), pattern, false, type};
}

// Tried in order after the HTML tags.
constexpr MaskedSignature kSignatures[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    exact("%PDF-"sv, "application/pdf"),
    exact("%!PS-Adobe-"sv, "application/postscript"),
    // Byte-order marks.
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    // Images.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM"sv, "image/bmp"),
    exact("GIF87a"sv, "image/gif"),
    exact("GIF89a"sv, "image/gif"),
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    // Audio and video.
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     false, "audio/aiff"},
    exact("ID3"sv, "audio/mpeg"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     false, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
    {{}, {}, false, "video/mp4", SignatureKind::Mp4},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    // Fonts: the embedded-OpenType marker "LP" stands at offset 34.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     false, "application/vnd.ms-fontobject"},
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO"sv, "font/otf"),
    exact("ttcf"sv, "font/collection"),
    exact("wOFF"sv, "font/woff"),
    exact("wOF2"sv, "font/woff2"),
    // Archives.
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00"
          "asm"sv,
          "application/wasm"),
};

constexpr bool masksFitPatterns() {
  for (const MaskedSignature& sig : kSignatures) {
    if (sig.mask.size() != sig.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFitPatterns(), "every signature needs one mask byte per pattern byte");

std::uint32_t bigEndian32(std::string_view data) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// An ISO base media file: a first box of type "ftyp" whose major or compatible brands
// (4-byte steps from offset 8, skipping the minor version at 12) include one starting "mp4".
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Text is data (after leading white space) without a binary byte: controls other than
// TAB, LF, FF, CR and ESC.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  std::size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() && isSniffSpace(static_cast<unsigned char>(data[firstNonSpace]))) ++firstNonSpace;
  std::string_view trimmed = data.substr(firstNonSpace);

  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(trimmed, tag)) return kHtml;
  }
  for (const MaskedSignature& sig : kSignatures) {
    bool match = sig.kind == SignatureKind::Mp4 ? matchesMp4(data) : matchesMasked(sig.skipSpace ? trimmed : data, sig);
    if (match) return sig.type;
  }
  for (char c : trimmed) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return kBinary;
  }
  return kText;
}

}  // namespace tolvane
