/*
 * Pins the XML-RPC text layer without any socket: the call documents and POST header it writes,
 * the values, faults and errors it reads, the scalar conversions, and the HTTP framing that finds
 * where an answer ends. Most reader cases are fragments that response() and param() wrap in a
 * well-formed envelope, so a table row shows just the part under test. Rows about a broken
 * envelope pass their text to the parser directly.
 */
#include "core/rig/xmlrpc_lite.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

std::string response(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\n<methodResponse>" + inner + "</methodResponse>";
}
std::string param(const std::string& value) { return response("<params><param>" + value + "</param></params>"); }

TEST(XmlRpcWriter, CallDocumentByteForByte) {
  EXPECT_EQ(xmlrpc_build_call("rig.get_vfoA", {}),
            "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>rig.get_vfoA</methodName>\r\n"
            "<params></params></methodCall>\r\n");
  // The method name is escaped like the string parameters, while the two UTF-8 bytes pass through
  // unchanged. Doubles are written with six decimals, so 0.1 becomes 0.100000, and an empty string
  // still gets its own string element.
  EXPECT_EQ(xmlrpc_build_call("a&<>\"'b", {xmlrpc_string("x&y<z>\"q'\xc3\xa9"), xmlrpc_int(-5), xmlrpc_double(0.1),
                                            xmlrpc_double(-2.5), xmlrpc_string("")}),
            "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>a&amp;&lt;&gt;&quot;&apos;b</methodName>\r\n<params>"
            "<param><value><string>x&amp;y&lt;z&gt;&quot;q&apos;\xc3\xa9</string></value></param>"
            "<param><value><int>-5</int></value></param>"
            "<param><value><double>0.100000</double></value></param>"
            "<param><value><double>-2.500000</double></value></param>"
            "<param><value><string></string></value></param>"
            "</params></methodCall>\r\n");
}

TEST(XmlRpcWriter, HttpPost) {
  EXPECT_EQ(http_build_post("127.0.0.1", 80, ""),
            "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nUser-Agent: Tandrel\r\nContent-Type: text/xml\r\n"
            "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n");
  // The first 40 characters are 21 for the request line, 17 for the Host line and the two letters
  // that begin the next header, which is enough to show that host and port are filled in.
  EXPECT_EQ(http_build_post("rig", 12345, "abc").substr(0, 40), "POST /RPC2 HTTP/1.1\r\nHost: rig:12345\r\nUs");
}

TEST(XmlRpcReader, ScalarsArraysAndStructs) {
  struct Case {
    std::string value;
    XmlRpcValue::Kind kind;
    std::string text;
    std::size_t children;
  };
  // Bare text in a value loses its leading blanks but keeps the trailing ones, whereas an explicit
  // string element keeps both. Entities are decoded once, so &amp;lt; gives &lt; and not a
  // bracket; unknown or unfinished ones stay as literal text. The last row puts a value before its
  // name and repeats a name, and both members are kept.
  const Case cases[] = {
      {"<value>  hello  </value>", XmlRpcValue::Kind::scalar, "hello  ", 0},
      {"<value><string>  hello  </string></value>", XmlRpcValue::Kind::scalar, "  hello  ", 0},
      {"<value/>", XmlRpcValue::Kind::scalar, "", 0},
      {"<value></value>", XmlRpcValue::Kind::scalar, "", 0},
      {"<value><i4>7</i4></value>", XmlRpcValue::Kind::scalar, "7", 0},
      {"<value><string/></value>", XmlRpcValue::Kind::scalar, "", 0},
      {"<value><string>a&amp;lt;b &#65; a & b &bogus; &amp</string></value>", XmlRpcValue::Kind::scalar,
       "a&lt;b &#65; a & b &bogus; &amp", 0},
      {"<value><array><data><value>a</value><value><int>2</int></value></data></array></value>",
       XmlRpcValue::Kind::array, "", 2},
      {"<value><array><data/></array></value>", XmlRpcValue::Kind::array, "", 0},
      {"<value><struct/></value>", XmlRpcValue::Kind::structure, "", 0},
      {"<value><struct><member><value>1</value><name>x</name></member><member><name>x</name><value>2</value>"
       "</member></struct></value>",
       XmlRpcValue::Kind::structure, "", 2},
  };
  for (const auto& c : cases) {
    XmlRpcResult r = xmlrpc_parse_response(param(c.value));
    ASSERT_TRUE(r.ok) << c.value << ": " << r.error;
    EXPECT_EQ(r.value.kind, c.kind) << c.value;
    EXPECT_EQ(r.value.text, c.text) << c.value;
    // Adding both sizes lets one column serve arrays, which fill items, and structs, which fill
    // members; scalars must leave both empty.
    EXPECT_EQ(r.value.items.size() + r.value.members.size(), c.children) << c.value;
  }
  // Index 10 is the struct row with two members named x, so a row inserted above it would shift
  // this lookup to another case.
  XmlRpcResult s = xmlrpc_parse_response(param(cases[10].value));
  ASSERT_NE(s.value.member("x"), nullptr);
  EXPECT_EQ(s.value.member("x")->text, "1") << "the first member of that name";
  EXPECT_EQ(s.value.member("y"), nullptr);
  EXPECT_EQ(XmlRpcValue{}.member("x"), nullptr);
}

TEST(XmlRpcReader, BoundsOnNestingAndSize) {
  auto array_of = [](int n) {
    std::string v = "<value><array><data>";
    for (int i = 0; i < n; ++i) v += "<value>1</value>";
    return v + "</data></array></value>";
  };
  EXPECT_TRUE(xmlrpc_parse_response(param(array_of(4096))).ok);
  EXPECT_EQ(xmlrpc_parse_response(param(array_of(4097))).error, "the reply's value was malformed");
  // The count includes the innermost scalar: nested(1) is a bare value and nested(9) wraps it in
  // eight arrays. Nine levels parse and the tenth is refused.
  auto nested = [](int levels) {
    std::string v = "<value>x</value>";
    for (int i = 1; i < levels; ++i) v = "<value><array><data>" + v + "</data></array></value>";
    return v;
  };
  EXPECT_TRUE(xmlrpc_parse_response(param(nested(9))).ok);
  EXPECT_FALSE(xmlrpc_parse_response(param(nested(10))).ok);
  // Blanks alone would otherwise not be an XML-RPC response, so getting the size error shows that
  // the length is judged first.
  EXPECT_EQ(xmlrpc_parse_response(std::string(kXmlRpcMaxBytes + 1, ' ')).error,
            "the response was too large to be a rig reply");
}

TEST(XmlRpcReader, FaultsAndRefusals) {
  const std::string fault_struct =
      "<fault><value><struct><member><name>faultCode</name><value><int>4</int></value></member>"
      "<member><name>faultString</name><value>busy</value></member></struct></value></fault>";
  // A well-formed fault sets fault, leaves ok false and keeps error empty. A caller that looks
  // only at error would therefore miss it.
  XmlRpcResult f = xmlrpc_parse_response(response(fault_struct));
  EXPECT_TRUE(f.fault);
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.fault_code, 4);
  EXPECT_EQ(f.fault_string, "busy");
  EXPECT_EQ(f.error, "");
  // A fault struct without members still counts as a fault and gets a default text, so there is
  // something to show the user.
  XmlRpcResult bare = xmlrpc_parse_response(response("<fault><value><struct></struct></value></fault>"));
  EXPECT_TRUE(bare.fault);
  EXPECT_EQ(bare.fault_string, "the rig server refused the request");

  struct Case {
    std::string body;
    std::string error;
  };
  // In these rows neither ok nor fault is set, and error alone tells the reason; even a fault
  // element lands here when its value is not a struct. Input that ends before the envelope is
  // closed is called truncated, while a mismatched closing tag inside a value makes it malformed.
  // An array element without data is malformed too, although an empty data element is accepted
  // above.
  const Case cases[] = {
      {"<html>nope</html>", "the reply was not an XML-RPC response"},
      {"<methodResponse", "the reply was truncated"},
      {"<methodResponse>", "the reply was truncated"},
      {response("<fault><value>x</value></fault>"), "the server reported a fault we could not read"},
      {response("<params></params>"), "the reply carried no value"},
      {response("<params><param><value><array/></value></param></params>"), "the reply's value was malformed"},
      {response("<params><param><value><int>1</i4></value></param></params>"), "the reply's value was malformed"},
      {response("<bogus/>"), "unexpected <bogus> in the reply"},
  };
  for (const auto& c : cases) {
    XmlRpcResult r = xmlrpc_parse_response(c.body);
    EXPECT_FALSE(r.ok) << c.body;
    EXPECT_FALSE(r.fault) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
  }
}

TEST(XmlRpcValue, Conversions) {
  auto scalar = [](std::string text) {
    XmlRpcValue v;
    v.text = std::move(text);
    return v;
  };
  // Integers may be written as decimals or with an exponent as long as the result is whole: 12.0
  // and 1e3 pass, 12.5 does not.
  EXPECT_EQ(scalar("12.0").as_int(), 12);
  EXPECT_EQ(scalar("1e3").as_int(), 1000);
  EXPECT_FALSE(scalar("12.5").as_int());
  EXPECT_FALSE(scalar("true").as_bool());
  EXPECT_EQ(scalar("0").as_bool(), false);
  EXPECT_EQ(scalar("2").as_bool(), true);
  // Blanks around a number are allowed, but everything between them must belong to it, and the
  // result must be finite.
  EXPECT_EQ(scalar(" 14070000.5 \n").as_double(), 14070000.5);
  EXPECT_FALSE(scalar("").as_double());
  EXPECT_FALSE(scalar("1e999").as_double());
  EXPECT_FALSE(scalar("nan").as_double());
  EXPECT_FALSE(scalar("5x").as_double());
  // The explicit length of 2 keeps the zero byte in the string; built from the plain literal, it
  // would hold just the digit and convert.
  EXPECT_FALSE(scalar(std::string("5\0", 2)).as_double());
  // This is 2 to the power 63, one more than the largest signed 64-bit integer.
  EXPECT_FALSE(scalar("9223372036854775808").as_int());
  // The kind counts before the text: a struct does not convert even when its text would.
  XmlRpcValue st;
  st.kind = XmlRpcValue::Kind::structure;
  st.text = "1";
  EXPECT_FALSE(st.as_double());
}

TEST(HttpExtractBody, CompleteIncompleteAndRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-length: 5\r\n\r\n";
  std::string body;
  std::uint64_t consumed = 0;
  EXPECT_EQ(http_extract_body(head + "abc", body, consumed), HttpBodyResult::incomplete);
  // A second answer already in the bytes must be left alone. The head is 38 bytes long, so
  // consumed is 43, and a caller can erase that many and go on with the rest.
  EXPECT_EQ(http_extract_body(head + "abcde" + head + "fg", body, consumed), HttpBodyResult::complete);
  EXPECT_EQ(body, "abcde");
  EXPECT_EQ(consumed, head.size() + 5) << "ends exactly at the first answer's last byte";

  struct Case {
    std::string bytes;
    HttpBodyResult result;
  };
  // A prefix that may still grow into an answer is incomplete, while a wrong start is refused at
  // once. Header names match in any case, but a blank before the colon spoils the match. The
  // length is read from the leading digits, so "2 bytes" means 2, and it must be present even
  // without a body. A length of 1048577, one above 1 MiB, is refused from the header alone. In the
  // last row the later length wins: with 9, the single body byte would be incomplete.
  const Case cases[] = {
      {"HTT", HttpBodyResult::incomplete},
      {"HTTP", HttpBodyResult::incomplete},
      {"SMTP/", HttpBodyResult::invalid},
      {"http/1.0 200 OK\r\n", HttpBodyResult::incomplete},
      {"HTTP/1.1 200 OK\r\n\r\n", HttpBodyResult::invalid},
      {"HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx", HttpBodyResult::invalid},
      {"HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\nx", HttpBodyResult::invalid},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nx", HttpBodyResult::invalid},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 1\r\n\r\nx", HttpBodyResult::complete},
      {"HTTP/1.1 404 Not Found\r\ncontent-length: 2 bytes\r\n\r\nxy", HttpBodyResult::complete},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", HttpBodyResult::invalid},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 1\r\n\r\nx", HttpBodyResult::complete},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_extract_body(c.bytes, body, consumed), c.result) << c.bytes;
  }
  EXPECT_EQ(http_extract_body(std::string(kXmlRpcMaxBytes + 1, 'H'), body, consumed), HttpBodyResult::invalid);
}

}  // namespace
}  // namespace tandrel
