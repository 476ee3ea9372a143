// How the database's encoding shapes the names it listens to: what a connection reports, and its kind.
#pragma once

#include <string_view>

namespace tolvane {

// What decides, for a name sent by tolvane, the identifier the database keeps: the server's
// encoding (in which it cuts an identifier to 63 bytes, at a character boundary) together with the
// connection's client encoding (from which it converts the statement's text).
enum class NameEncoding {
  // A UTF8 database on a UTF8 connection: the name's own bytes, cut at a UTF-8 boundary.
  utf8,
  // A SQL_ASCII database: no conversion, the cut falls at byte 63 even inside a UTF-8 character.
  sqlAscii,
  // A database of one byte per character (LATIN1, WIN1252, KOI8R, ...) on a UTF8 connection: the
  // cut keeps 63 characters. A character the encoding lacks makes the LISTEN fail, whatever its place.
  singleByte,
  // Anything else (EUC_JP, EUC_TW, MULE_INTERNAL, ..., another client encoding, or an encoding not
  // reported yet): how many bytes a character takes, and which form it comes back in, follows the
  // server's own conversion tables, so only the server can say what a name with a character
  // outside ASCII becomes.
  serverTables,
};

// The kind for the server_encoding and client_encoding a connection reports (PostgreSQL's names,
// in any letter case; empty when unknown).
NameEncoding nameEncoding(std::string_view serverEncoding, std::string_view clientEncoding);

// Whether a connection should ask for the database's own encoding rather than UTF8: in a
// SQL_ASCII database, since the server cannot vouch that the bytes it holds are UTF-8, and fails a
// UTF8 session on the first that is not (ending a listening session). Such bytes are made valid
// UTF-8 on tolvane's side instead.
bool keepsServerEncoding(std::string_view serverEncoding);

}  // namespace tolvane
