// The configuration file decoders: one table of valid and malformed inputs per format, and
// hostile input (binary, deep nesting, alias bombs, large files) that must give an answer.
#include "core/decoders/decoders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace tolvane {
namespace {

using Decoder = Result<Value> (*)(std::string_view);

Value T(std::initializer_list<std::pair<const std::string, Value>> members) {
  Value table = Value::table();
  for (const auto& [k, v] : members) table.set(k, v);
  return table;
}
Value L(std::initializer_list<Value> items) { return Value(Value::List(items)); }
Value I(std::int64_t n) { return Value(n); }
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct DecodeCase {
  std::string name;
  std::string input;
  std::optional<Value> expected;  // nothing: the input must be refused
  // Left empty, it matches any error text, since find of an empty string succeeds at position 0;
  // the case then checks refusal alone.
  std::string errorPart = {};     // a piece of the expected error text
};

// Writes a tree so that kinds stay apart: the integer 8000 gives 8000, the text "8000" keeps its
// quotes and the float 1.5 gives 1.500000f. A decoder that returns the right value with the wrong
// kind therefore fails the comparison in check. Tables are written in the order entries() yields,
// so two equal tables match only if they iterate alike.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Text: return "\"" + v.text() + "\"";
    case Value::Kind::Integer: return std::to_string(v.integer());
    // std::to_string prints six decimals, so floats whose difference lies beyond those digits
    // compare as equal.
    case Value::Kind::Float: return std::to_string(v.floating()) + "f";
    case Value::Kind::Boolean: return v.boolean() ? "true" : "false";
    case Value::Kind::List: {
      std::string out = "[";
      for (const Value& item : v.items()) out += describe(item) + ",";
      return out + "]";
    }
    case Value::Kind::Table: {
      std::string out = "{";
      for (const auto& [k, item] : v.entries()) out += k + "=" + describe(item) + ",";
      return out + "}";
    }
  }
  return "?";
}

// Runs one row for whichever decoder the suite passes. ASSERT leaves only this function, which is
// enough because the calling tests do nothing after it.
void check(Decoder decode, const DecodeCase& c) {
  Result<Value> got = decode(c.input);
  if (!c.expected) {
    ASSERT_FALSE(got.ok()) << "accepted: " << describe(*got);
    EXPECT_NE(got.errorText().find(c.errorPart), std::string::npos) << got.errorText();
    return;
  }
  ASSERT_TRUE(got.ok()) << got.errorText();
  // Comparing the descriptions, not the values, makes a failure print both trees in readable form.
  EXPECT_EQ(describe(*got), describe(*c.expected));
}

// Generic, so it serves any parameter type with a name member, DeepCase and NamedDecoder included.
// gtest needs the names to be unique within a suite and made of letters, digits and underscores.
auto caseName = [](const auto& info) { return info.param.name; };

// ---- TOML ----
class TomlTest : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(TomlTest, Decodes) { check(decodeToml, GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Cases, TomlTest,
    ::testing::Values(
        DecodeCase{"empty", "", T({})},
        DecodeCase{"scalars", "HttpPort = 8000\nHost = \"h\"\nf = 1.5\nb = true\nd = 1979-05-27",
                   T({{"httpport", I(8000)}, {"host", "h"}, {"f", 1.5}, {"b", true}, {"d", "1979-05-27"}})},
        DecodeCase{"nested_keys_lowered", "[Server]\nPort = 1\n[Server.Inner]\nX = 'y'",
                   T({{"server", T({{"port", I(1)}, {"inner", T({{"x", "y"}})}})}})},
        DecodeCase{"array", "channels = ['a', \"b\"]\nempty = []", T({{"channels", L({"a", "b"})}, {"empty", L({})}})},
        DecodeCase{"inline_table", "t = { A = 1 }", T({{"t", T({{"a", I(1)}})}})},
        DecodeCase{"dots_in_strings_comments_and_floats",
                   "s = '" + repeat(".", 300) + "'\nm = \"\"\"\n" + repeat("a.", 300) + "\"\"\"\n# " +
                       repeat(".", 300) + "\nf = [" + repeat("1.5, ", 300) + "]\n",
                   T({{"s", repeat(".", 300)}, {"m", repeat("a.", 300)}, {"f", Value(Value::List(300, Value(1.5)))}})},
        DecodeCase{"dotted_key", "a.B.c = 1", T({{"a", T({{"b", T({{"c", I(1)}})}})}})},
        DecodeCase{"dotted_key_too_deep", "a" + repeat(".b", 100000) + " = 1", std::nullopt, "too deep"},
        DecodeCase{"table_header_too_deep", "[a" + repeat(".b", 100000) + "]", std::nullopt, "too deep"},
        DecodeCase{"keys_in_nested_inline_tables_too_deep",
                   "a = " + repeat("{k" + repeat(".k", 20) + " = ", 50) + "1" + repeat("}", 50), std::nullopt,
                   "too deep"},
        DecodeCase{"duplicate_key", "a = 1\na = 2", std::nullopt, "line 2"},
        DecodeCase{"json_is_not_toml", "{\"httpport\": 8000}", std::nullopt},
        DecodeCase{"unterminated_string", "a = \"x", std::nullopt},
        DecodeCase{"bad_utf8", "a = \"\xff\"", std::nullopt}, DecodeCase{"missing_value", "a =", std::nullopt}),
    caseName);

// ---- JSON ----
class JsonTest : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(JsonTest, Decodes) { check(decodeJson, GetParam()); }
// 18446744073709551615 is 2^64 - 1, above the signed 64-bit range, so it becomes a float instead
// of wrapping. Keys that become equal once lowered are no error, as a repeated TOML key is:
// "port": 2 overwrites "Port": 1. A null stays in the table as a null value. The bad UTF-8 case
// has C3, which opens a two-byte sequence, followed by 28, which cannot continue one.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTest,
    ::testing::Values(
        DecodeCase{"scalars", R"({"HttpPort": 8000, "s": "x", "f": 2.5, "b": false, "n": null})",
                   T({{"httpport", I(8000)}, {"s", "x"}, {"f", 2.5}, {"b", false}, {"n", Value()}})},
        DecodeCase{"nested", R"({"A": {"B": [1, {"C": "d"}]}})", T({{"a", T({{"b", L({I(1), T({{"c", "d"}})})}})}})},
        DecodeCase{"big_unsigned_is_float", R"({"u": 18446744073709551615})", T({{"u", 18446744073709551615.0}})},
        DecodeCase{"later_key_wins_after_lowering", R"({"Port": 1, "port": 2})", T({{"port", I(2)}})},
        DecodeCase{"empty_object", "{}", T({})}, DecodeCase{"top_level_array", "[1]", std::nullopt, "not an object"},
        DecodeCase{"top_level_scalar", "8000", std::nullopt, "not an object"},
        DecodeCase{"trailing_comma", R"({"a": 1,})", std::nullopt},
        DecodeCase{"comment", "{\"a\": 1 // x\n}", std::nullopt}, DecodeCase{"truncated", R"({"a": )", std::nullopt},
        DecodeCase{"empty", "", std::nullopt}, DecodeCase{"bad_utf8", "{\"a\": \"\xc3\x28\"}", std::nullopt},
        DecodeCase{"toml_is_not_json", "httpport = 8000", std::nullopt}),
    caseName);

// ---- YAML ----
class YamlTest : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(YamlTest, Decodes) { check(decodeYaml, GetParam()); }
// Plain scalars are typed and quoted ones stay text: 8000 is an integer, "8000" is not. 0x1F gives
// 31, 0o17 gives 15, and 010 is decimal 10, unlike the environment layer, where it reads as 8. The
// word yes is text, not a boolean. An empty or comment-only document is an empty table, but a
// top-level list or scalar is refused. The NUL case passes its length of 6, since a plain literal
// would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, YamlTest,
    ::testing::Values(
        DecodeCase{"core_schema",
                   "HttpPort: 8000\nq: \"8000\"\nhex: 0x1F\noct: 0o17\nlead0: 010\nf: 1.5e3\nb: True\nn: ~\ne:\n"
                   "s: hello world\nyes: yes\ninf: .inf\n",
                   T({{"httpport", I(8000)},
                      {"q", "8000"},
                      {"hex", I(31)},
                      {"oct", I(15)},
                      {"lead0", I(10)},
                      {"f", 1500.0},
                      {"b", true},
                      {"n", Value()},
                      {"e", Value()},
                      {"s", "hello world"},
                      {"yes", "yes"},
                      {"inf", std::numeric_limits<double>::infinity()}})},
        DecodeCase{"lists_and_maps", "Channels:\n  - a\n  - 'b'\nInner: {K: v}\nempty: []",
                   T({{"channels", L({"a", "b"})}, {"inner", T({{"k", "v"}})}, {"empty", L({})}})},
        DecodeCase{"aliases", "base: &b {x: 1}\ncopy: *b", T({{"base", T({{"x", I(1)}})}, {"copy", T({{"x", I(1)}})}})},
        DecodeCase{"huge_integer_is_float", "n: 99999999999999999999", T({{"n", 1e20}})},
        DecodeCase{"empty_document", "", T({})}, DecodeCase{"comment_only", "# nothing\n", T({})},
        DecodeCase{"top_level_list", "- a\n- b", std::nullopt, "not a mapping"},
        DecodeCase{"top_level_scalar", "8000", std::nullopt, "not a mapping"},
        DecodeCase{"complex_key", "? [a, b]\n: 1", std::nullopt, "not a scalar"},
        DecodeCase{"bad_indentation", "a:\n  b: 1\n c: 2", std::nullopt},
        DecodeCase{"unclosed_flow", "a: [1, 2", std::nullopt}, DecodeCase{"unknown_alias", "a: *nope", std::nullopt},
        DecodeCase{"nul_byte", std::string("a: b\0c", 6), std::nullopt, "NUL"}),
    caseName);

// ---- Java properties ----
class PropertiesTest : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(PropertiesTest, Decodes) { check(decodeProperties, GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertiesTest,
    ::testing::Values(DecodeCase{"separators", "HttpPort=8000\nb : two\nc three\nd\t=\t4\ne:=x\n",
                                 T({{"httpport", "8000"}, {"b", "two"}, {"c", "three"}, {"d", "4"}, {"e", "=x"}})},
                      DecodeCase{"comments_and_blanks", "# c\n! c\n   # c\n\n  k = v  \n", T({{"k", "v  "}})},
                      DecodeCase{"key_only", "alone\n", T({{"alone", ""}})},
                      DecodeCase{"continuation", "Channels = a \\\n    b \\\n\tc\n", T({{"channels", "a b c"}})},
                      DecodeCase{"continuation_not_in_comment", "# x \\\nk=v", T({{"k", "v"}})},
                      DecodeCase{"even_backslashes_end_the_line", "a=x\\\\\nb=y", T({{"a", "x\\"}, {"b", "y"}})},
                      DecodeCase{"escapes", "k\\ e\\=y\\:=\\t\\n\\u00e9\\ud83d\\ude00\\q",
                                 T({{"k e=y:", "\t\n\xC3\xA9\xF0\x9F\x98\x80q"}})},
                      DecodeCase{"crlf_and_cr", "a=1\r\nb=2\rc=3", T({{"a", "1"}, {"b", "2"}, {"c", "3"}})},
                      DecodeCase{"continuation_at_end", "a=1\\", T({{"a", "1"}})},
                      DecodeCase{"bad_unicode_escape", "a=\\u12G4", std::nullopt, "line 1"},
                      DecodeCase{"short_unicode_escape", "a=1\nb=\\u12", std::nullopt, "line 2"},
                      DecodeCase{"lone_surrogate", "a=\\ud800", std::nullopt, "surrogate"},
                      DecodeCase{"binary", "a=\x01\xfe\xff", std::nullopt, "UTF-8"}),
    caseName);

// ---- HCL ----
class HclTest : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(HclTest, Decodes) { check(decodeHcl, GetParam()); }
// Labels become nested tables: Server "Web" main puts its body at server, web, main, with the
// label lowered too. A second block at the same path is merged, so port 80 and host end up
// together. ${HOME} stays as written, since it is not interpolated, and var.x is refused as no
// literal. A heredoc keeps its last line break; <<- also removes the shared indent of four spaces,
// leaving "a" and "  b".
INSTANTIATE_TEST_SUITE_P(
    Cases, HclTest,
    ::testing::Values(
        DecodeCase{"attributes",
                   "HttpPort = 8000\nhost = \"h\\tx\"\nf = 1.5\ne = 2e3\nneg = -3\nhex = 0x1F\nb = true\nn = null\n",
                   T({{"httpport", I(8000)},
                      {"host", "h\tx"},
                      {"f", 1.5},
                      {"e", 2000.0},
                      {"neg", I(-3)},
                      {"hex", I(31)},
                      {"b", true},
                      {"n", Value()}})},
        DecodeCase{"comments", "# a\n// b\n/* c\n d */ k = 1 # e\n", T({{"k", I(1)}})},
        DecodeCase{"list", "Channels = [\"a\", \"b\",\n  \"c\", ]\nempty = []",
                   T({{"channels", L({"a", "b", "c"})}, {"empty", L({})}})},
        DecodeCase{"object", "o = { A = 1, b: \"x\"\n c = [] }",
                   T({{"o", T({{"a", I(1)}, {"b", "x"}, {"c", L({})}})}})},
        DecodeCase{"block_with_labels", "Server \"Web\" main {\n  port = 80\n}\nserver \"web\" main { host = \"h\" }",
                   T({{"server", T({{"web", T({{"main", T({{"port", I(80)}, {"host", "h"}})}})}})}})},
        DecodeCase{"quoted_key_and_interpolation", "\"my key\" = \"${HOME}/x\"", T({{"my key", "${HOME}/x"}})},
        DecodeCase{"heredoc", "t = <<EOT\nline 1\n  line 2\nEOT\nk = 1", T({{"t", "line 1\n  line 2\n"}, {"k", I(1)}})},
        DecodeCase{"indented_heredoc", "t = <<-EOT\n    a\n      b\n    EOT\n", T({{"t", "a\n  b\n"}})},
        DecodeCase{"unicode_escape", "k = \"\\u00e9\\U0001F600\"", T({{"k", "\xC3\xA9\xF0\x9F\x98\x80"}})},
        DecodeCase{"empty", "", T({})}, DecodeCase{"two_on_one_line", "a = 1 b = 2", std::nullopt, "line break"},
        DecodeCase{"reference", "a = var.x", std::nullopt, "literal"},
        DecodeCase{"unterminated_string", "a = \"x\n", std::nullopt, "unterminated"},
        DecodeCase{"unterminated_block", "a {\n b = 1\n", std::nullopt, "closing brace"},
        DecodeCase{"stray_brace", "}", std::nullopt, "closing brace"},
        DecodeCase{"unterminated_heredoc", "t = <<EOT\nx\n", std::nullopt, "heredoc"},
        DecodeCase{"bad_escape", "a = \"\\q\"", std::nullopt, "escape"},
        DecodeCase{"bad_number", "a = 12abc", std::nullopt, "number"},
        DecodeCase{"unterminated_comment", "/* x", std::nullopt, "comment"},
        DecodeCase{"missing_value", "a =", std::nullopt, "value"}),
    caseName);

// ---- dotenv ----
class DotenvTest : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(DotenvTest, Decodes) { check(decodeDotenv, GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Cases, DotenvTest,
    ::testing::Values(DecodeCase{"plain", "HttpPort=8000\nexport  BasePath = /x \n\n# c\n  Channels=a b # c\nEMPTY=\n",
                                 T({{"httpport", "8000"}, {"basepath", "/x"}, {"channels", "a b"}, {"empty", ""}})},
                      DecodeCase{"hash_inside_word", "a=x#y", T({{"a", "x#y"}})},
                      DecodeCase{"single_quotes", "a='x \\n #y'  # c\nb='multi\nline'",
                                 T({{"a", "x \\n #y"}, {"b", "multi\nline"}})},
                      DecodeCase{"double_quotes", "a=\"x\\n\\t\\\"q\\\" \\\\ \\$ \\z\"\nb=\"two\nlines\"",
                                 T({{"a", "x\n\t\"q\" \\ $ \\z"}, {"b", "two\nlines"}})},
                      DecodeCase{"export_as_key", "export=1", T({{"export", "1"}})},
                      DecodeCase{"crlf", "a=1\r\nb=2\r\n", T({{"a", "1"}, {"b", "2"}})},
                      DecodeCase{"no_equals", "a=1\nJUSTAKEY\n", std::nullopt, "line 2"},
                      DecodeCase{"bad_key", "a b=1", std::nullopt, "KEY=value"},
                      DecodeCase{"unterminated_double", "a=1\nb=\"x\n", std::nullopt, "line 2: unterminated"},
                      DecodeCase{"unterminated_single", "b='x", std::nullopt, "unterminated"},
                      DecodeCase{"text_after_quote", "a=\"x\" y", std::nullopt, "after the closing quote"},
                      DecodeCase{"binary", "\x80\x81=1", std::nullopt, "UTF-8"}),
    caseName);

// ---- INI ----
class IniTest : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(IniTest, Decodes) { check(decodeIni, GetParam()); }
// [Server] and [server] are one section, so host, x and y meet in one table. The first separator
// splits the line, which makes "a=b" the value in z=a=b. A section named like an earlier key
// replaces it: the 1 in s = 1 is lost. The NUL case needs its explicit length of 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniTest,
    ::testing::Values(
        DecodeCase{"top_level_and_sections",
                   "HttpPort = 8000\n; c\n# c\n[Server]\nHost: h\nx = \"quoted\"\n[server]\ny='s'\n[other] ; c\nz=a=b",
                   T({{"httpport", "8000"},
                      {"server", T({{"host", "h"}, {"x", "quoted"}, {"y", "s"}})},
                      {"other", T({{"z", "a=b"}})}})},
        DecodeCase{"empty_value", "a =\n", T({{"a", ""}})},
        DecodeCase{"crlf", "a=1\r\n[s]\r\nb=2", T({{"a", "1"}, {"s", T({{"b", "2"}})}})},
        DecodeCase{"section_replaces_a_value", "s = 1\n[s]\nk = v", T({{"s", T({{"k", "v"}})}})},
        DecodeCase{"empty", "", T({})}, DecodeCase{"no_separator", "[s]\nkey", std::nullopt, "line 2"},
        DecodeCase{"unclosed_section", "[s", std::nullopt, "unclosed"},
        DecodeCase{"empty_section", "[ ]", std::nullopt, "empty section"},
        DecodeCase{"empty_key", "= v", std::nullopt, "empty key"},
        DecodeCase{"text_after_section", "[s] x", std::nullopt, "after the section"},
        DecodeCase{"nul", std::string("a=\0", 3), std::nullopt, "NUL"}),
    caseName);

// ---- Hostile input, every decoder ----

struct NamedDecoder {
  // Also picks the syntax in LargeInputDecodes, so renaming json, yaml, toml or hcl would feed
  // that decoder the wrong lines.
  std::string name;
  Decoder decode;
};
class HostileInputTest : public ::testing::TestWithParam<NamedDecoder> {};

TEST_P(HostileInputTest, BinaryIsRefused) {
  std::string binary;
  // 7919 is odd, so 256 consecutive steps yield each byte value once. The input is the same on
  // each run and holds NULs and bytes that are invalid in UTF-8.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
  EXPECT_FALSE(GetParam().decode(binary).ok());
}

TEST_P(HostileInputTest, LargeInputDecodes) {
  const std::string& name = GetParam().name;
  std::string line = name == "json" ? "" : name == "yaml" ? "k%d: v\n" : name == "toml" ? "k%d = 'v'\n" : "k%d=v\n";
  if (name == "hcl") line = "k%d = \"v\"\n";
  std::string text = name == "json" ? "{" : "";
  const int keys = 20000;
  for (int i = 0; i < keys; ++i) {
    if (name == "json") {
      text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
      continue;
    }
    std::string l = line;
    // json does not get here: its line is empty, so find would return npos and replace would
    // throw.
    l.replace(l.find("%d"), 2, std::to_string(i));
    text += l;
  }
  if (name == "json") text += "}";
  auto tree = GetParam().decode(text);
  ASSERT_TRUE(tree.ok()) << tree.errorText();
  // The keys k0 to k19999 are distinct, so the count shows that none was dropped or merged.
  EXPECT_EQ(tree->entries().size(), static_cast<std::size_t>(keys));
}

// Each of the nine lists from b to j holds ten aliases of the one before, and a holds ten scalars.
// Expanded, j alone has 10^10 leaves, from under 500 bytes of text, so a limit on input size would
// not stop it.
TEST(YamlHostile, AliasBombIsRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  auto tree = decodeYaml(bomb);
  ASSERT_FALSE(tree.ok());
  // The message matters: it shows that the node count stopped the decoding and not a syntax error
  // in the generated text.
  EXPECT_NE(tree.errorText().find("too many nodes"), std::string::npos) << tree.errorText();
}

struct DeepCase {
  std::string name;
  Decoder decode;
  std::string prefix;  // then 100000 open brackets and as many closing ones
  std::string suffix;
};
class DeepNestingTest : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepNestingTest, IsRefusedWithoutExhaustingTheStack) {
  const DeepCase& c = GetParam();
  const int depth = 100000;
  // The brackets balance, so the depth is the one reason to refuse. A decoder recursing once for
  // each without a limit would overflow the stack and end the whole test process.
  EXPECT_FALSE(c.decode(c.prefix + repeat("[", depth) + repeat("]", depth) + c.suffix).ok());
}

// Only formats with bracketed lists take part; properties, dotenv and INI read a value as text,
// where the brackets would nest nothing.
INSTANTIATE_TEST_SUITE_P(Decoders, DeepNestingTest,
                         ::testing::Values(DeepCase{"toml", decodeToml, "a = ", ""},
                                           DeepCase{"json", decodeJson, "{\"a\": ", "}"},
                                           DeepCase{"yaml", decodeYaml, "a: ", ""},
                                           DeepCase{"hcl", decodeHcl, "a = ", ""}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(Decoders, HostileInputTest,
                         ::testing::Values(NamedDecoder{"toml", decodeToml}, NamedDecoder{"json", decodeJson},
                                           NamedDecoder{"yaml", decodeYaml},
                                           NamedDecoder{"properties", decodeProperties}, NamedDecoder{"hcl", decodeHcl},
                                           NamedDecoder{"dotenv", decodeDotenv}, NamedDecoder{"ini", decodeIni}),
                         caseName);

}  // namespace
}  // namespace tolvane
