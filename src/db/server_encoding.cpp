// The kinds of database encodings, as they decide the identifier the database keeps of a name.
#include "db/server_encoding.h"

#include <array>

#include "core/ascii.h"

namespace tolvane {
namespace {

// PostgreSQL's server encodings of one byte per character, by the names it reports.
constexpr std::array<std::string_view, 27> kSingleByte = {
    "latin1",  "latin2",  "latin3",  "latin4",  "latin5",  "latin6",     "latin7",     "latin8",     "latin9",
    "latin10", "win866",  "win874",  "win1250", "win1251", "win1252",    "win1253",    "win1254",    "win1255",
    "win1256", "win1257", "win1258", "koi8r",   "koi8u",   "iso_8859_5", "iso_8859_6", "iso_8859_7", "iso_8859_8"};

bool isSingleByte(std::string_view name) {
  for (std::string_view entry : kSingleByte) {
    if (entry == name) return true;
  }
  return false;
}

}  // namespace

NameEncoding nameEncoding(std::string_view serverEncoding, std::string_view clientEncoding) {
  const std::string server = lowerAscii(serverEncoding);
  const std::string client = lowerAscii(clientEncoding);
  // Nothing converts in a SQL_ASCII database; the server only checks, on a UTF8 connection, that
  // the statement is UTF-8, which tolvane's text is.
  if (server == "sql_ascii" && (client == "sql_ascii" || client == "utf8")) return NameEncoding::sqlAscii;
  if (client != "utf8") return NameEncoding::serverTables;
  if (server == "utf8") return NameEncoding::utf8;
  if (isSingleByte(server)) return NameEncoding::singleByte;
  return NameEncoding::serverTables;
}

bool keepsServerEncoding(std::string_view serverEncoding) { return lowerAscii(serverEncoding) == "sql_ascii"; }

}  // namespace tolvane
