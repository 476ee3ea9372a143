// The page template: escaping per context, values that try to leave their context, and
// parse errors.
#include "web/page/template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "case_name.h"
#include "web/page/template_context.h"

namespace tolvane {
namespace {

// Renders templates with plain and hostile values and checks that each value stays inside the spot
// it was put in. The table tests and the shipped page go through parseTemplate, which refuses a
// placeholder in a spot it cannot escape for, and then through render, which appends the page to a
// string. The last test works one level down: it feeds HtmlScanner character by character, takes
// the Escaping for that spot, appends an escaped value and scans the result again. Group is what
// lets it compare the two scans.
struct RenderCase {
  const char* text;
  const char* value;  // given as BaseURL
  // Compared as a whole, so the text around the placeholder must come out unchanged too.
  const char* want;
};

std::ostream& operator<<(std::ostream& os, const RenderCase& c) { return os << c.text; }

class RenderTemplate : public testing::TestWithParam<RenderCase> {};

// Starts from an empty string because render appends. Callers list the fields by position:
// BaseURL, Channels, then the token flag, which reads as "false" when left out.
std::string rendered(const Template& tmpl, const IndexFields& fields) {
  std::string out;
  tmpl.render(fields, out);
  return out;
}

TEST_P(RenderTemplate, EscapesForTheContext) {
  Result<Template> tmpl = parseTemplate(GetParam().text);
  ASSERT_TRUE(tmpl.ok()) << tmpl.errorText();
  // Channels is the same for each row; the one row that prints it shows that a comma and a * pass
  // through HTML text unchanged.
  EXPECT_EQ(rendered(*tmpl, {GetParam().value, "orders, audit_*"}), GetParam().want);
}

// An empty unquoted attribute becomes ZgotmplZ, or else title= class=x would take class=x as the
// title; after title=a an empty value is fine. In a URL only the value is replaced, so java
// followed by script:alert(1) gives javaabout:invalid#ZgotmplZ. After /docs/ no scheme can form,
// and the value stays. After ?q= an & becomes %26 to stay within one parameter, while a value that
// starts the URL keeps its own & as a separator. The space after a CSS escape ends it: \3B
// followed directly by color would read as \3Bc.
const RenderCase kRenderCases[] = {
    // HTML text and RCDATA.
    {"<p>{{BaseURL}}</p>", "\"><script>alert(1)</script>", "<p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
    {"<p>{{ BaseURL }} {{Channels}}</p>", "a & b", "<p>a &amp; b orders, audit_*</p>"},
    {"<p>{{\tBaseURL\n}}</p>", "x'y", "<p>x&#39;y</p>"},
    {"<p>{{BaseURL}}</p>", "a\r\nb", "<p>a&#13;\nb</p>"},
    {"<textarea>{{BaseURL}}</textarea>", "</textarea><script>", "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
    {"<title>{{BaseURL}}</title>", "</title>", "<title>&lt;/title&gt;</title>"},
    // Attributes: quoted, unquoted, empty unquoted.
    {"<div title=\"{{BaseURL}}\">", "\"><script>", "<div title=\"&#34;&gt;&lt;script&gt;\">"},
    {"<div title='{{BaseURL}}'>", "' onmouseover='alert(1)", "<div title='&#39; onmouseover=&#39;alert(1)'>"},
    {"<div title={{BaseURL}}>", "a b>c`d=e", "<div title=a&#32;b&#62;c&#96;d&#61;e>"},
    {"<div title={{BaseURL}} class=x>", "", "<div title=ZgotmplZ class=x>"},
    {"<div title=a{{BaseURL}} class=x>", "", "<div title=a class=x>"},
    {"<div title=\"{{BaseURL}}\">", "", "<div title=\"\">"},
    // URL attributes: unsafe schemes at the start are blocked, whatever their spelling.
    {"<a href=\"{{BaseURL}}\">", "javascript:alert(1)", "<a href=\"about:invalid#ZgotmplZ\">"},
    {"<a href=\"{{BaseURL}}\">", " JavaScript:alert(1)", "<a href=\"about:invalid#ZgotmplZ\">"},
    {"<a href=\"{{BaseURL}}\">", "java\tscript:alert(1)", "<a href=\"about:invalid#ZgotmplZ\">"},
    {"<a href=\"{{BaseURL}}\">", "vbscript:msgbox", "<a href=\"about:invalid#ZgotmplZ\">"},
    {"<img src=\"{{BaseURL}}\">", "data:text/html,<script>", "<img src=\"about:invalid#ZgotmplZ\">"},
    {"<a href=\"java{{BaseURL}}\">", "script:alert(1)", "<a href=\"javaabout:invalid#ZgotmplZ\">"},
    {"<a href=\"{{BaseURL}}/listen/x\">", "ws://h:7700/a b", "<a href=\"ws://h:7700/a%20b/listen/x\">"},
    {"<a href=\"{{BaseURL}}\">", "HTTPS://h/?a=1&b='2'", "<a href=\"HTTPS://h/?a=1&amp;b=&#39;2&#39;\">"},
    {"<a href=\"{{BaseURL}}\">", "\"onmouseover=alert(1)", "<a href=\"%22onmouseover=alert(1)\">"},
    {"<a href=\"/docs/{{BaseURL}}\">", "javascript:alert(1)", "<a href=\"/docs/javascript:alert(1)\">"},
    {"<a href=\"/x?q={{BaseURL}}\">", "a&b=c d#", "<a href=\"/x?q=a%26b%3Dc%20d%23\">"},
    {"<a href={{BaseURL}}>", "ws://h/ x", "<a href=ws://h/%20x>"},
    {"<form action='{{BaseURL}}'>", "javascript:x", "<form action='about:invalid#ZgotmplZ'>"},
    {"<div data-url=\"{{BaseURL}}\">", "javascript:x", "<div data-url=\"about:invalid#ZgotmplZ\">"},
    {"<svg><a xlink:href=\"{{BaseURL}}\">", "javascript:x", "<svg><a xlink:href=\"about:invalid#ZgotmplZ\">"},
    {"<a HREF=\"{{BaseURL}}\">", "javascript:x", "<a HREF=\"about:invalid#ZgotmplZ\">"},
    // Script: a string literal in code, string content inside quotes.
    {"<script>const base = {{BaseURL}};</script>", "ws://h:7700", "<script>const base = \"ws:\\/\\/h:7700\";</script>"},
    {"<script>x = {{BaseURL}}</script>", "</script><script>alert(1)//",
     "<script>x = \"\\u003C\\/script\\u003E\\u003Cscript\\u003Ealert(1)\\/\\/\"</script>"},
    {"<script>x = \"{{BaseURL}}\"</script>", "\";alert(1)//", "<script>x = \"\\u0022;alert(1)\\/\\/\"</script>"},
    {"<script>x = '{{BaseURL}}'</script>", "'\\", "<script>x = '\\u0027\\\\'</script>"},
    {"<script>x = `{{BaseURL}}`</script>", "`${alert(1)}",
     "<script>x = `\\u0060\\u0024\\u007Balert(1)\\u007D`</script>"},
    {"<script>x = `a${ {{BaseURL}} }b`</script>", "v", "<script>x = `a${ \"v\" }b`</script>"},
    {"<script>x = {{BaseURL}}</script>", "\xe2\x80\xa8\xe2\x80\xa9\n<!--&",
     "<script>x = \"\\u2028\\u2029\\n\\u003C!--\\u0026\"</script>"},
    {"<SCRIPT>x = {{BaseURL}}</SCRIPT>", "'", "<SCRIPT>x = \"\\u0027\"</SCRIPT>"},
    // The tokenizer follows regular expressions, division and comments in code.
    {"<script>r = /\"/; x = {{BaseURL}}</script>", "v", "<script>r = /\"/; x = \"v\"</script>"},
    {"<script>r = /[/\"]/g; x = {{BaseURL}}</script>", "v", "<script>r = /[/\"]/g; x = \"v\"</script>"},
    {"<script>a = b / 2; x = \"{{BaseURL}}\"</script>", "v", "<script>a = b / 2; x = \"v\"</script>"},
    {"<script>a = i++ / 2 / \"{{BaseURL}}\"</script>", "v", "<script>a = i++ / 2 / \"v\"</script>"},
    {"<script>return /'/.test(s) ? {{BaseURL}} : 0</script>", "v", "<script>return /'/.test(s) ? \"v\" : 0</script>"},
    {"<script>/* \" */ x = {{BaseURL}}</script>", "v", "<script>/* \" */ x = \"v\"</script>"},
    {"<script>// \"\nx = {{BaseURL}}</script>", "v", "<script>// \"\nx = \"v\"</script>"},
    {"<script>s = \"</scr\" + \"ipt>\"; x = {{BaseURL}}</script>", "v",
     "<script>s = \"</scr\" + \"ipt>\"; x = \"v\"</script>"},
    {"<script>a = 1;</script><p>{{BaseURL}}</p>", "<b>", "<script>a = 1;</script><p>&lt;b&gt;</p>"},
    {"<script type=\"application/json\">{\"base\": {{BaseURL}}}</script>", "\"}",
     "<script type=\"application/json\">{\"base\": \"\\u0022\\u007D\"}</script>"},
    // Event handler attributes: JavaScript, then attribute escaping.
    {"<button onclick=\"go({{BaseURL}})\">", "\");alert(1)//",
     "<button onclick=\"go(&#34;\\u0022);alert(1)\\/\\/&#34;)\">"},
    {"<button onclick=\"go('{{BaseURL}}')\">", "'+alert(1)+'", "<button onclick=\"go('\\u0027+alert(1)+\\u0027')\">"},
    {"<button onclick=go({{BaseURL}})>", "a b", "<button onclick=go(&#34;a&#32;b&#34;)>"},
    // Style: a quoted CSS string in code, string content inside quotes.
    {"<style>p::after { content: {{BaseURL}}; }</style>", "\"}</style><script>",
     "<style>p::after { content: \"\\22 \\7D \\3C \\2F style\\3E \\3C script\\3E \"; }</style>"},
    {"<style>p::after { content: '{{BaseURL}}'; }</style>", "'\n", "<style>p::after { content: '\\27 \\A '; }</style>"},
    {"<p style=\"font-family: {{BaseURL}}\">", "x;color:red",
     "<p style=\"font-family: &#34;x\\3B color\\3A red&#34;\">"},
    // Comments: nothing in a value may close one.
    {"<!-- {{BaseURL}} -->", "--><script>", "<!-- &#45;&#45;&#62;&#60;script&#62; -->"},
    {"<!-- x {{BaseURL}}-->", "--!>", "<!-- x &#45;&#45;&#33;&#62;-->"},
    {"<!-- <script> --><p>{{BaseURL}}</p>", "<", "<!-- <script> --><p>&lt;</p>"},
    // Text after a comment, a doctype and a processing instruction.
    {"<!DOCTYPE html><p>{{BaseURL}}", "&", "<!DOCTYPE html><p>&amp;"},
    {"<?xml version=\"1.0\"?><p>{{BaseURL}}", "&", "<?xml version=\"1.0\"?><p>&amp;"},
    {"a < b {{BaseURL}}", "<", "a < b &lt;"},
    {"", "", ""},
    {"no placeholders", "", "no placeholders"},
    {"}} {{BaseURL}} }}", "x", "}} x }}"},
};
// Many rows share a template and differ only in the value, which the name leaves out; the index is
// passed to keep such rows apart.
INSTANTIATE_TEST_SUITE_P(Contexts, RenderTemplate, testing::ValuesIn(kRenderCases),
                         [](const auto& info) { return rowName(info.index, info.param.text); });

// Kept out of the table because the values there are C strings, which would end at the NUL and
// lose the b.
TEST(RenderTemplate, NulBecomesTheReplacementCharacter) {
  Result<Template> tmpl = parseTemplate("<p>{{BaseURL}}</p>");
  ASSERT_TRUE(tmpl.ok());
  // The length of 3 keeps the NUL in the string. The want is split after \xBD because a hex escape
  // takes in every hex digit that follows, and b is one.
  EXPECT_EQ(rendered(*tmpl, {std::string("a\0b", 3), ""}),
            "<p>a\xEF\xBF\xBD"
            "b</p>");
}

TEST(RenderTemplate, RenderAppendsToTheOutput) {
  Result<Template> tmpl = parseTemplate("[{{Channels}}]");
  ASSERT_TRUE(tmpl.ok());
  std::string out = "x";
  tmpl->render({"", "a, b"}, out);
  EXPECT_EQ(out, "x[a, b]");
}

// The page that ships in assets/ parses, and each value lands escaped for its spot: as
// text in the facts list and as string literals in the script.
TEST(ShippedPage, ParsesAndEscapesBothValues) {
  // Three levels up from the test data directory. Binary mode keeps the line endings as they are
  // on disk.
  std::ifstream in(std::string(TOLVANE_TEST_DATA) + "/../../../assets/index.html", std::ios::binary);
  // Without this stop a missing file would give empty text, which parses without error, and the
  // failures would only show in the searches below.
  ASSERT_TRUE(in) << "assets/index.html not found";
  std::stringstream text;
  text << in.rdbuf();
  Result<Template> page = parseTemplate(text.str());
  ASSERT_TRUE(page.ok()) << page.errorText();
  // BaseURL carries a script end tag, which would close the page's script early if it came through
  // raw.
  std::string out = rendered(*page, {"ws://h:7700/</script>", "a<b>, c'd"});
  EXPECT_NE(out.find("<code id=\"base-url\">ws://h:7700/&lt;/script&gt;</code>"), std::string::npos);
  EXPECT_NE(out.find("<code id=\"patterns\">a&lt;b&gt;, c&#39;d</code>"), std::string::npos);
  EXPECT_NE(out.find("const SERVER_BASE_URL = \"ws:\\/\\/h:7700\\/\\u003C\\/script\\u003E\";"), std::string::npos);
  EXPECT_NE(out.find("const SERVER_PATTERNS = \"a\\u003Cb\\u003E, c\\u0027d\";"), std::string::npos);
  // The page compares two string literals, the left one rendered from the third field. Left out,
  // that field shows up as "false"; the "true" given below makes both sides equal.
  EXPECT_NE(out.find("const TOKENS_REQUIRED = \"false\" === \"true\";"), std::string::npos);
  // Holds only because neither value given above contains "{{" itself.
  EXPECT_EQ(out.find("{{"), std::string::npos);
  out = rendered(*page, {"ws://h", "*", "true"});
  EXPECT_NE(out.find("const TOKENS_REQUIRED = \"true\" === \"true\";"), std::string::npos);
}

// A template that must be refused, with the full error text, so the wording and the line number
// are both part of the test.
struct ParseErrorCase {
  const char* text;
  const char* error;
};

std::ostream& operator<<(std::ostream& os, const ParseErrorCase& c) { return os << c.text; }

class TemplateParseError : public testing::TestWithParam<ParseErrorCase> {};

TEST_P(TemplateParseError, Fails) {
  Result<Template> tmpl = parseTemplate(GetParam().text);
  ASSERT_FALSE(tmpl.ok());
  EXPECT_EQ(tmpl.errorText(), GetParam().error);
}

const ParseErrorCase kParseErrors[] = {
    {"<p>{{BaseURL</p>", "template: line 1: unclosed action"},
    {"a\nb\n{{ BaseURL }\n}", "template: line 3: unclosed action"},
    {"{{", "template: line 1: unclosed action"},
    {"<p>{{ Other }}</p>", "template: line 1: unknown name \"Other\""},
    {"{{}}", "template: line 1: unknown name \"\""},
    {"{{ .BaseURL }}", "template: line 1: unknown name \".BaseURL\""},
    {"{{ baseurl }}", "template: line 1: unknown name \"baseurl\""},
    {"{{ BaseURL Channels }}", "template: line 1: unknown name \"BaseURL Channels\""},
    {"\n\n<{{BaseURL}}>", "template: line 3: placeholder right after \"<\""},
    {"</{{BaseURL}}>", "template: line 1: placeholder right after \"<\""},
    {"<p{{BaseURL}}>", "template: line 1: placeholder inside a tag, outside an attribute value"},
    {"<p {{BaseURL}}>", "template: line 1: placeholder inside a tag, outside an attribute value"},
    {"<p title=\"x\"{{BaseURL}}>", "template: line 1: placeholder inside a tag, outside an attribute value"},
    {"<!{{BaseURL}}>", "template: line 1: placeholder inside a markup declaration"},
    {"<!DOCTYPE {{BaseURL}}>", "template: line 1: placeholder inside a markup declaration"},
    {"<a href=\"javascript:{{BaseURL}}\">",
     "template: line 1: placeholder in a URL whose scheme is not http, https, ws, wss or mailto"},
    {"<a href=\" data:{{BaseURL}}\">",
     "template: line 1: placeholder in a URL whose scheme is not http, https, ws, wss or mailto"},
    {"<a href=\"{{BaseURL}}:x\">", "template: line 1: a placeholder would choose the URL's scheme"},
    {"<iframe srcdoc=\"{{BaseURL}}\">", "template: line 1: placeholder inside an srcdoc attribute"},
    {"<script>r = /{{BaseURL}}/</script>", "template: line 1: placeholder inside a JavaScript regular expression"},
    {"<script>r = (/a[{{BaseURL}}]/)</script>", "template: line 1: placeholder inside a JavaScript regular expression"},
    {"<script>return /{{BaseURL}}</script>", "template: line 1: placeholder inside a JavaScript regular expression"},
    {"<script>// {{BaseURL}}</script>", "template: line 1: placeholder inside a JavaScript comment"},
    {"<script>/* {{BaseURL}} */</script>", "template: line 1: placeholder inside a JavaScript comment"},
    {"<script>x = \"\\{{BaseURL}}\"</script>", "template: line 1: placeholder right after a backslash in JavaScript"},
    {"<script>x = \"<{{BaseURL}}\"</script>", "template: line 1: placeholder right after \"<\" inside <script>"},
    {"<script>x = \"</scr{{BaseURL}}\"</script>",
     "template: line 1: placeholder right after \"</scr\" inside <script>"},
    {"<script>x = \"<!-{{BaseURL}}\"</script>", "template: line 1: placeholder right after \"<!-\" inside <script>"},
    {"<textarea></{{BaseURL}}</textarea>", "template: line 1: placeholder right after \"</\" inside <textarea>"},
    {"<script>\n<!-- x\n</script>", "template: line 2: \"<!--\" inside <script>"},
    {"<!--{{BaseURL}}-->", "template: line 1: placeholder at the start of a comment or after \"-\" in one"},
    {"<!-- --{{BaseURL}}>", "template: line 1: placeholder at the start of a comment or after \"-\" in one"},
    {"<!-- --!{{BaseURL}}>", "template: line 1: placeholder at the start of a comment or after \"-\" in one"},
    {"<script>x = `${{BaseURL}}`</script>", "template: line 1: placeholder right after \"$\" in a template literal"},
    {"<style>/* {{BaseURL}} */</style>", "template: line 1: placeholder inside a CSS comment"},
    {"<style>p{content:\"\\{{BaseURL}}\"}</style>", "template: line 1: placeholder right after a backslash in CSS"},
    {"<p onclick=\"f(&quot;{{BaseURL}}&quot;)\">",
     "template: line 1: placeholder in a script or style attribute after a \"&\""},
};
INSTANTIATE_TEST_SUITE_P(Cases, TemplateParseError, testing::ValuesIn(kParseErrors),
                         [](const auto& info) { return rowName(info.index, info.param.text); });

// A rendered value must leave the tokenizer where a second placeholder right after it
// would have left it: the value cannot move the page into another context.
enum class Group { Html, Comment, Js, Css, Url, Plain, Error };

Group groupOf(const Result<Escaping>& e) {
  // A blocked URL reads back as "about:..."; a value after it is refused, inside the URL.
  if (!e.ok()) return e.errorText().find("URL whose scheme") != std::string::npos ? Group::Url : Group::Error;
  // There is no default branch, so a compiler that warns about unhandled enumerators will point
  // here when ValueEscaper gains one. Until it is given a group, it ends up as Error below.
  switch (e->value) {
    case ValueEscaper::None: return Group::Plain;
    case ValueEscaper::Html: return Group::Html;
    case ValueEscaper::Comment: return Group::Comment;
    case ValueEscaper::JsValue:
    case ValueEscaper::JsString: return Group::Js;
    case ValueEscaper::CssValue:
    case ValueEscaper::CssString: return Group::Css;
    case ValueEscaper::UrlStart:
    case ValueEscaper::UrlPath:
    case ValueEscaper::UrlQuery: return Group::Url;
  }
  return Group::Error;
}

// Each prefix must end where a placeholder is accepted; if not, the test stops before any value is
// tried. The space that ends "<!-- " is needed, because a placeholder at the very start of a
// comment is an error. Both title= and title=a are here since an empty value is treated
// differently in them.
constexpr const char* kPrefixes[] = {
    "<p>",
    "<div title=\"",
    "<div title='",
    "<div title=",
    "<div title=a",
    "<a href=\"",
    "<a href=",
    "<a href=\"/x/",
    "<a href=\"/x?q=",
    "<img data-src='",
    "<script>var x = ",
    "<script>var x = \"",
    "<script>var x = '",
    "<script>var x = `",
    "<script>var x = `${",
    "<script>var r = /\"/; var x = ",
    "<script>var a = b / ",
    "<style>p { content: ",
    "<style>p { content: \"",
    "<style>p { content: '",
    "<!-- ",
    "<!-- a - b ",
    "<textarea>",
    "<title>",
    "<noscript>",
    "<plaintext>",
};

// These are std::string and not C strings, because the lone NUL would otherwise equal the empty
// first entry. The entry \xff\xe2\x80 is a byte that is not UTF-8 and then a sequence cut short.
const std::string kAttacks[] = {
    "",
    "\"><script>alert(1)</script>",
    "</script><script>alert(1)</script>",
    "</style><script>alert(1)</script>",
    "</textarea></title></noscript><script>",
    "javascript:alert(1)",
    "'",
    "\"",
    "`",
    "\xe2\x80\xa8\xe2\x80\xa9",
    "${alert(1)}",
    "}`;alert(1);`",
    "-->",
    "--!><script>",
    "<!--<script>",
    "\\",
    "\\\"",
    "*/alert(1)/*",
    "/",
    "//",
    "\n\r\t\f\v",
    " onmouseover=alert(1) ",
    "&#34;&quot;&apos;",
    "{{BaseURL}}",
    std::string("\0", 1),
    "\xff\xe2\x80",
    "%zz%",
    "ws://h:7700/a b?c#d",
};

// For each prefix the expected group comes from asking the same scanner for a second placeholder
// with no value in between. Each attack is then escaped with the first answer, and a fresh scanner
// reads prefix and value together; a change of group means that the value got out.
TEST(TemplateEscaping, NoValueLeavesItsContext) {
  for (const char* prefix : kPrefixes) {
    HtmlScanner scanner;
    for (const char* c = prefix; *c; ++c) ASSERT_TRUE(scanner.feed(*c).ok()) << prefix;
    Result<Escaping> first = scanner.placeholder();
    ASSERT_TRUE(first.ok()) << prefix << ": " << first.errorText();
    Group after = groupOf(scanner.placeholder());
    // Error also stands for pages that broke in some other way, so a prefix that expected it could
    // prove nothing.
    ASSERT_NE(after, Group::Error) << prefix;
    for (const std::string& attack : kAttacks) {
      std::string page = prefix;
      appendTemplateValue(page, attack, *first);
      HtmlScanner rescan;
      bool fed = true;
      // Once a character is refused, && stops further feeding and fed stays false.
      for (char c : page) fed = fed && rescan.feed(c).ok();
      EXPECT_TRUE(fed) << page;
      EXPECT_EQ(groupOf(rescan.placeholder()), after) << "prefix " << prefix << " rendered as " << page;
    }
  }
}

}  // namespace
}  // namespace tolvane
