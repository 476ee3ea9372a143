// Request body framing (RFC 9112, section 6): whether the server and any proxy in front of it can
// only agree on where a request's body ends, judged from its Transfer-Encoding and Content-Length.
#pragma once

#include <span>

#include "web/http/http_types.h"

namespace tolvane {

// 0 when the body's end is certain: no Transfer-Encoding, or codings that end in one plain "chunked"
// which the parser reads as chunked too (parserChunked). Otherwise the status the server answers
// with before it closes the connection, since the bytes after the header block may belong to this
// body or be the next request:
//   400  a Transfer-Encoding beside a Content-Length; one in an HTTP/1.0 request; a field with no
//        coding in it; codings that do not end in "chunked" ("xchunked", a quoted "chunked",
//        "chunked, gzip", "chunked" with parameters); "chunked" more than once; a coding that is
//        not a token;
//   501  codings that end in "chunked" with another coding before it ("gzip, chunked"): the server
//        decodes chunked only.
// The fields of every Transfer-Encoding line count as one list, in the order received.
unsigned bodyFramingStatus(std::span<const HeaderField> fields, unsigned version, bool parserChunked);

}  // namespace tolvane
