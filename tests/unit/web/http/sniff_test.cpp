// Content sniffing: one table of bodies and the media type each must get.
#include "web/http/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using namespace std::string_literals;

// Feeds detectContentType one body per row and compares the complete media type, charset included.
// The rows cover markup, byte order marks, binary signatures, and the choice between text and
// binary when no signature fits, then the limit on how many leading bytes are examined. Each row
// stands alone, with no state shared between them.
struct SniffCase {
  const char* name;
  // Owns its bytes with an explicit length, since many signatures contain NUL. Literals with the s
  // suffix keep embedded and trailing NULs; a plain literal would be cut at the first one.
  std::string data;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// Expected when no signature fits and the examined bytes include a control byte that text may not
// hold, such as 0x01 or 0x0B; tab, line breaks, form feed and escape still count as text.
constexpr std::string_view kBinary = "application/octet-stream";

// Some literals are split after a hex escape because the next letter is itself a hex digit: "\x10"
// directly before "AIFF" would be read as one longer escape. In the Mp4 rows the first four bytes
// give the box length: 0x18 is 24, exactly the size of that data, while 0x20 is 32 against 16
// bytes present and fails. The last rows pin the limit of 512 bytes: a NUL at index 511 is seen,
// one at index 512 is not, and 510 spaces before "<p>" push the closing ">" out of view.
const SniffCase kCases[] = {
    {"Empty", "", kText},
    {"OnlySpace", " \t\r\n\f", kText},
    {"HtmlMixedCase", "<HtMl><bOdY>blah blah blah</body></html>", kHtml},
    {"DoctypeAfterSpace", "\n\t <!DOCTYPE HTML>\n<p>", kHtml},
    {"DoctypeLowerCase", "<!doctype html><title>x</title>", kHtml},
    {"TagWithAttribute", "<a href=\"/x\">x</a>", kHtml},
    {"Paragraph", "<p>hello", kHtml},
    {"Bold", "<b>", kHtml},
    {"Comment", "<!-- note -->", kHtml},
    {"CommentWithoutBlank", "<!--note-->", kText},
    {"TagWithoutTerminator", "<HTML", kText},
    {"LongerTagName", "<HTMLx>", kText},
    {"PreIsNotP", "<pre>code</pre>", kText},
    {"TagNotFirst", "x <html>", kText},
    {"Xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"XmlAfterSpace", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"XmlUpperCase", "<?XML version=\"1.0\"?>", kText},
    {"Pdf", "%PDF-1.4\n", "application/pdf"},
    {"PdfAfterSpaceIsText", " %PDF-1.4", kText},
    {"PostScript", "%!PS-Adobe-3.0 EPSF", "application/postscript"},
    {"Utf16BigEndianBom", "\xFE\xFF\x00\x3C"s, "text/plain; charset=utf-16be"},
    {"Utf16LittleEndianBom", "\xFF\xFE\x3C\x00"s, "text/plain; charset=utf-16le"},
    {"Utf8Bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
    {"Icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"Cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"Bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
    {"Gif87", "GIF87a\x01\x00"s, "image/gif"},
    {"Gif89", "GIF89a\x01\x00"s, "image/gif"},
    {"Webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"Png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00\x00\x0DIHDR"s, "image/png"},
    {"Jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
    {"Aiff",
     "FORM\x00\x00\x00\x10"
     "AIFFCOMM"s,
     "audio/aiff"},
    {"Mp3", "ID3\x03\x00\x00"s, "audio/mpeg"},
    {"Ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
    {"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"Avi",
     "RIFF\x10\x00\x00\x00"
     "AVI LIST"s,
     "video/avi"},
    {"Wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"Mp4MajorBrand",
     "\x00\x00\x00\x18"
     "ftypmp42\x00\x00\x00\x00isommp42"s,
     "video/mp4"},
    {"Mp4CompatibleBrand",
     "\x00\x00\x00\x14"
     "ftypisom\x00\x00\x00\x00mp41"s,
     "video/mp4"},
    {"Mp4BrandOnlyAsMinorVersion",
     "\x00\x00\x00\x10"
     "ftypisommp42"s,
     kBinary},
    {"Mp4BoxLongerThanData",
     "\x00\x00\x00\x20"
     "ftypmp42\x00\x00\x00\x00"s,
     kBinary},
    {"Webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
    {"EmbeddedOpenType", std::string(34, '\x01') + "LP\x00\x00", "application/vnd.ms-fontobject"},
    {"TrueType", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
    {"OpenType", "OTTO\x00\x0B"s, "font/otf"},
    {"FontCollection", "ttcf\x00\x01"s, "font/collection"},
    {"Woff", "wOFF\x00\x01"s, "font/woff"},
    {"Woff2", "wOF2\x00\x01"s, "font/woff2"},
    {"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"Rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"Rar5", "Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
    {"Wasm",
     "\x00"
     "asm\x01\x00\x00\x00"s,
     "application/wasm"},
    {"PlainText", "orders 42 shipped\n", kText},
    {"Utf8Text", "h\xC3\xA9llo w\xC3\xB6rld", kText},
    {"EscapeIsText", "\x1B[1mbold\x1B[0m", kText},
    {"ControlByteIsBinary", "abc\x01", kBinary},
    {"VerticalTabIsBinary", "abc\x0B", kBinary},
    {"NulIsBinary", "abc\x00"s, kBinary},
    {"BinaryAfterLeadingSpace", "\n\n\x02", kBinary},
    {"BinaryPastSniffLength", std::string(512, 'a') + '\x00', kText},
    {"BinaryAtSniffLength", std::string(511, 'a') + '\x00', kBinary},
    {"TagEndsAtSniffLength", std::string(509, ' ') + "<p>", kHtml},
    {"TagCutBySniffLength", std::string(510, ' ') + "<p>", kText},
};

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, DetectsType) {
  const SniffCase& c = GetParam();
  // The order of checks inside the function shows only through results: leading white space is
  // skipped for markup but not for signatures, so " %PDF-1.4" is text.
  EXPECT_EQ(detectContentType(c.data), c.type);
}

// The row name becomes the test name unchanged, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SniffTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane
