// nameEncoding: which rule decides the identifier a database keeps, from the encodings a connection reports.
#include "db/server_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

// Checks how the server and client encoding names reported by a connection select a NameEncoding.
// Each KindCase is one such pair with the rule it must lead to, and keepsServerEncoding is then
// tested alone on the server's name. Among these rows serverTables is the result for multi-byte
// encodings other than UTF8, for client encodings that rule out a simpler rule, and for names that
// were not reported.
struct KindCase {
  std::string name;
  std::string server;
  std::string client;
  NameEncoding kind;
};

class NameEncodingTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(NameEncodingTest, KindOfTheReportedEncodings) {
  EXPECT_EQ(nameEncoding(GetParam().server, GetParam().client), GetParam().kind);
}

// Both names count. SQL_ASCII gives sqlAscii with a client on SQL_ASCII or UTF8 but serverTables
// with LATIN1, and a UTF8 server likewise falls to serverTables once the client uses LATIN1.
// Letter case does not matter, as latin9 with utf8 shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameEncodingTest,
    ::testing::Values(KindCase{"utf8", "UTF8", "UTF8", NameEncoding::utf8},
                      KindCase{"sql_ascii_kept", "SQL_ASCII", "SQL_ASCII", NameEncoding::sqlAscii},
                      KindCase{"sql_ascii_on_utf8", "SQL_ASCII", "UTF8", NameEncoding::sqlAscii},
                      KindCase{"sql_ascii_on_latin1", "SQL_ASCII", "LATIN1", NameEncoding::serverTables},
                      KindCase{"latin1", "LATIN1", "UTF8", NameEncoding::singleByte},
                      KindCase{"win1252", "WIN1252", "UTF8", NameEncoding::singleByte},
                      KindCase{"koi8r", "KOI8R", "UTF8", NameEncoding::singleByte},
                      KindCase{"iso_8859_8", "ISO_8859_8", "UTF8", NameEncoding::singleByte},
                      KindCase{"lower_case_names", "latin9", "utf8", NameEncoding::singleByte},
                      KindCase{"euc_jp", "EUC_JP", "UTF8", NameEncoding::serverTables},
                      KindCase{"euc_tw", "EUC_TW", "UTF8", NameEncoding::serverTables},
                      KindCase{"mule_internal", "MULE_INTERNAL", "UTF8", NameEncoding::serverTables},
                      KindCase{"utf8_on_another_client_encoding", "UTF8", "LATIN1", NameEncoding::serverTables},
                      KindCase{"not_reported", "", "", NameEncoding::serverTables}),
    [](const auto& info) { return info.param.name; });

// The empty string stands for an encoding that was not reported and must not be taken for
// SQL_ASCII.
TEST(KeepsServerEncodingTest, OnlySqlAscii) {
  EXPECT_TRUE(keepsServerEncoding("SQL_ASCII"));
  EXPECT_FALSE(keepsServerEncoding("UTF8"));
  EXPECT_FALSE(keepsServerEncoding("LATIN1"));
  EXPECT_FALSE(keepsServerEncoding(""));
}

}  // namespace
}  // namespace tolvane
