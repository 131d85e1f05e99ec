#include "tal/Error.h"
#include "tal/String.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

using tal::CURI;
using tal::String;

namespace {

String W(char const* utf8) { return String::fromUTF8(utf8, std::strlen(utf8)); }
std::string U(String const& s) { return s.toUTF8(); }
CURI parse(char const* text) { return CURI(W(text)); }
CURI relativePath(String const& path) { return CURI(String(), path, nullptr, nullptr, nullptr, -1, nullptr, nullptr); }

/// Expects `action` to throw exactly a CInvalidArgError from "CURI::CURI" with `text` and one property.
template <class F>
void expectInvalidArg(F action, char const* text, char const* key, std::string const& value) {
  try {
    action();
    ADD_FAILURE() << "no error for " << value;
  } catch (tal::CInvalidArgError const& e) {
    EXPECT_EQ(typeid(e), typeid(tal::CInvalidArgError));
    EXPECT_EQ(U(e.getMessage()), std::string("Invalid argument passed to 'CURI::CURI': ") + text + ".");
    EXPECT_EQ(U(e.getContext()), "");
    EXPECT_EQ(e.getCode(), -1);
    EXPECT_EQ(e.getCause(), nullptr);
    EXPECT_EQ(e.getProps().size(), 1u);
    EXPECT_EQ(U(e.getProps().get(W(key))), value);
  }
}

void expectInvalidUri(char const* uri, char const* reason) {
  expectInvalidArg([uri] { parse(uri); }, (std::string("uriText is not a valid URI (") + reason + ")").c_str(), "uri",
                   uri);
}

TEST(UriTest, ParsesEveryComponentDecoded) {
  CURI u = parse("http://us%20er:p%40ss@Example.COM:8080/a%20b/c%23d?q=1%3F#frag%25x");
  EXPECT_TRUE(u.isAbsolute());
  EXPECT_EQ(U(u.getScheme()), "http");
  EXPECT_TRUE(u.hasAuthority());
  EXPECT_TRUE(u.hasUser());
  EXPECT_EQ(U(u.getUser()), "us er");
  EXPECT_TRUE(u.hasPassword());
  EXPECT_EQ(U(u.getPassword()), "p@ss");
  EXPECT_EQ(U(u.getHost()), "Example.COM");
  EXPECT_EQ(u.getPort(), 8080);
  EXPECT_EQ(U(u.getPath()), "/a b/c#d");
  EXPECT_TRUE(u.hasQuery());
  EXPECT_EQ(U(u.getQuery()), "q=1?");
  EXPECT_TRUE(u.hasFragment());
  EXPECT_EQ(U(u.getFragment()), "frag%x");
}

TEST(UriTest, FileUriWithEmptyAuthority) {
  CURI u = parse("file:///tmp/a%20b.zip");
  EXPECT_TRUE(u.hasAuthority());
  EXPECT_EQ(U(u.getHost()), "");
  EXPECT_EQ(U(u.getPath()), "/tmp/a b.zip");
  EXPECT_EQ(u.getPort(), -1);
  CURI v = parse("file:/tmp/x");
  EXPECT_FALSE(v.hasAuthority());
  EXPECT_EQ(U(v.getPath()), "/tmp/x");
  EXPECT_EQ(U(v.toString(true)), "file:/tmp/x");
}

TEST(UriTest, NonAsciiIsDecodedAsUtf8) {
  CURI u = parse("file:///caf%C3%A9/%E2%82%AC.txt");
  EXPECT_EQ(u.getPath(), W("/caf\xC3\xA9/\xE2\x82\xAC.txt"));
  EXPECT_EQ(U(u.toString(true)), "file:///caf%C3%A9/%E2%82%AC.txt");
}

TEST(UriTest, Ipv6HostKeepsBrackets) {
  CURI u = parse("http://[::1]:80/x");
  EXPECT_EQ(U(u.getHost()), "[::1]");
  EXPECT_EQ(u.getPort(), 80);
  EXPECT_EQ(U(u.toString(true)), "http://[::1]:80/x");
}

TEST(UriTest, QueryAndFragmentDelimitersInsideThem) {
  CURI u = parse("s:p?a?b/c#d#e?f");
  EXPECT_EQ(U(u.getQuery()), "a?b/c");
  EXPECT_EQ(U(u.getFragment()), "d#e?f");
  EXPECT_EQ(CURI(u.toString(true)), u);
}

TEST(UriTest, EmptyQueryAndFragmentArePresent) {
  CURI u = parse("s:p?#");
  EXPECT_TRUE(u.hasQuery());
  EXPECT_TRUE(u.hasFragment());
  EXPECT_EQ(U(u.toString(true)), "s:p?#");
  EXPECT_NE(u, parse("s:p"));
}

TEST(UriTest, RelativeReferences) {
  CURI u = parse("a/b:c");
  EXPECT_FALSE(u.isAbsolute());
  EXPECT_EQ(U(u.getPath()), "a/b:c");
  CURI n = parse("//host/p");
  EXPECT_FALSE(n.isAbsolute());
  EXPECT_TRUE(n.hasAuthority());
  EXPECT_EQ(U(n.getHost()), "host");
}

TEST(UriTest, MalformedEscapeIsRefusedExactly) {
  for (char const* text : {"file:///a%zz", "a%4", "x%"}) {
    try {
      parse(text);
      FAIL() << text;
    } catch (tal::CInvalidArgError const& e) {
      EXPECT_EQ(U(e.getMessage()),
                "Invalid argument passed to 'CURI::CURI': uriText is not a valid URI (malformed percent-escape).");
      EXPECT_EQ(U(e.getContext()), "");
      EXPECT_EQ(e.getCode(), -1);
      EXPECT_EQ(e.getProps().size(), 1u);
      EXPECT_EQ(U(e.getProps().get("uri")), text);
    }
  }
}

TEST(UriTest, InvalidPortIsRefused) {
  try {
    parse("http://h:8x/");
    FAIL();
  } catch (tal::CInvalidArgError const& e) {
    EXPECT_EQ(U(e.getMessage()), "Invalid argument passed to 'CURI::CURI': uriText is not a valid URI (invalid port).");
    EXPECT_EQ(U(e.getProps().get("uri")), "http://h:8x/");
  }
  EXPECT_THROW(parse("http://[::1/"), tal::CInvalidArgError);
  EXPECT_EQ(parse("http://h:/").getPort(), -1);
}

TEST(UriTest, EmptyAndAbsolute) {
  EXPECT_TRUE(CURI().isEmpty());
  EXPECT_FALSE(CURI().isAbsolute());
  EXPECT_TRUE(parse("").isEmpty());
  EXPECT_FALSE(parse("#").isEmpty());
  EXPECT_FALSE(parse("?").isEmpty());
  EXPECT_FALSE(parse("x").isEmpty());
  EXPECT_FALSE(parse("//").isEmpty());
  EXPECT_TRUE(parse("a:").isAbsolute());
  EXPECT_TRUE(relativePath(String()).isEmpty());
}

TEST(UriTest, FieldWisePathIsHeldAsGiven) {
  CURI u = relativePath(W("dir/a b#1?.txt"));
  EXPECT_FALSE(u.isAbsolute());
  EXPECT_FALSE(u.hasAuthority());
  EXPECT_FALSE(u.hasQuery());
  EXPECT_FALSE(u.hasFragment());
  EXPECT_EQ(u.getPort(), -1);
  EXPECT_EQ(U(u.getPath()), "dir/a b#1?.txt");
  EXPECT_EQ(U(u.toString(true)), "dir/a%20b%231%3F.txt");
  EXPECT_EQ(U(u.toString(false)), "dir/a b#1?.txt");
}

TEST(UriTest, FieldWiseAllComponents) {
  String user("u:1"), password("p@"), host("h"), query("q"), fragment("f");
  CURI u(String("s"), String("/p"), user, password, host, 21, query, fragment);
  EXPECT_EQ(U(u.toString(true)), "s://u%3A1:p%40@h:21/p?q#f");
  EXPECT_EQ(CURI(u.toString(true)), u);
}

TEST(UriTest, PrintingKeepsMisreadablePathsIntact) {
  for (char const* path : {"a:b", "a:b/c:d", "//x/y", "//", "/a//b", "?", "#", "%", "%41", " ", "", "./a:b"}) {
    CURI u = relativePath(W(path));
    EXPECT_EQ(CURI(u.toString(true)), u) << path << " printed as " << U(u.toString(true));
    EXPECT_EQ(U(CURI(u.toString(true)).getPath()), path);
  }
  CURI s(String("s"), W("//x"), nullptr, nullptr, nullptr, -1, nullptr, nullptr);
  EXPECT_EQ(CURI(s.toString(true)), s);
}

TEST(UriTest, RoundTripOfRandomPaths) {
  std::mt19937 random(12345);
  wchar_t const alphabet[] = L"ab/:?#%@ .-~[]!$&'()*+,;=\\\u00e9\u20ac\U0001F600";
  std::size_t const letters = sizeof alphabet / sizeof alphabet[0] - 1;
  for (int round = 0; round < 2000; ++round) {
    std::wstring path;
    int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) path += alphabet[random() % letters];
    String text{wxString(path)};
    CURI relative = relativePath(text);
    ASSERT_EQ(CURI(relative.toString(true)), relative) << U(relative.toString(true));
    String host("host");
    CURI absolute(String("file"), String("/") + text, nullptr, nullptr, host, -1, text, text);
    ASSERT_EQ(CURI(absolute.toString(true)), absolute) << U(absolute.toString(true));
  }
}

TEST(UriTest, NormalizationRemovesDotSegmentsAndLowersCase) {
  EXPECT_EQ(U(parse("HTTP://Ex.COM/a/./b/../c/%7Efoo").toNormalized().toString(true)), "http://ex.com/a/c/~foo");
  EXPECT_EQ(U(relativePath(W("a/./b/../c")).toNormalized().getPath()), "a/c");
  EXPECT_EQ(U(relativePath(W("../x")).toNormalized().getPath()), "x");
  EXPECT_EQ(U(relativePath(W("a\\b/./c")).toNormalized().getPath()), "a\\b/c");
  EXPECT_EQ(U(parse("s:/a/b/..").toNormalized().getPath()), "/a/");
  EXPECT_EQ(parse("s://h/%41").toNormalized(), parse("s://h/A"));
}

struct ResolutionCase {
  char const* reference;
  char const* expected;
};

ResolutionCase const kRfcExamples[] = {
    // Normal examples.
    {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
    {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    // Abnormal examples.
    {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"}, {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"}, {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
};

TEST(UriTest, ResolvesEveryRfcExample) {
  CURI base = parse("http://a/b/c/d;p?q");
  for (ResolutionCase const& c : kRfcExamples) {
    CURI resolved = base.resolve(parse(c.reference));
    EXPECT_EQ(U(resolved.toString(true)), c.expected) << c.reference;
    EXPECT_EQ(resolved, parse(c.expected)) << c.reference;
  }
}

TEST(UriTest, ContainerResolution) {
  CURI archive = parse("file:///data/a.zip");
  EXPECT_EQ(U((archive << parse("docs/x.txt")).toString(true)), "file:///data/a.zip/docs/x.txt");
  EXPECT_EQ(U((archive << relativePath(W("dir/a b#1.txt"))).getPath()), "/data/a.zip/dir/a b#1.txt");
  EXPECT_EQ(U((archive << relativePath(W("dir/a b#1.txt"))).toString(true)), "file:///data/a.zip/dir/a%20b%231.txt");
  EXPECT_FALSE((archive << relativePath(W("dir/a b#1.txt"))).hasFragment());
  EXPECT_EQ(U((archive << parse("http://other/x")).toString(true)), "http://other/x");
  EXPECT_EQ(U((parse("file:///data/") << parse("x")).toString(true)), "file:///data/x");
  EXPECT_EQ(U((parse("mem:") << parse("x")).toString(true)), "mem:x");
}

TEST(UriTest, CopyKeepsSharedComponents) {
  CURI u = parse("file:///x.zip");
  ASSERT_NE(u.getSharedComponents(), nullptr);
  CURI copy(u);
  EXPECT_EQ(copy.getSharedComponents(), u.getSharedComponents());
  CURI assigned;
  assigned = u;
  EXPECT_EQ(assigned.getSharedComponents(), u.getSharedComponents());
  EXPECT_EQ(assigned, u);
  CURI withNull(u, nullptr);
  EXPECT_EQ(withNull, u);
  EXPECT_EQ(withNull.getSharedComponents(), u.getSharedComponents());
  String fragment("f");
  EXPECT_EQ(U(CURI(u, &fragment).toString(true)), "file:///x.zip#f");
}

TEST(UriTest, SelfAssignmentLeavesUriUnchangedAndSharedObjectAlive) {
  CURI u = parse("file:///self.zip?q#f");
  tal::IBase const* shared = u.getSharedComponents();
  CURI& alias = u;
  u = alias;
  EXPECT_EQ(u.getSharedComponents(), shared);
  EXPECT_EQ(U(u.toString(true)), "file:///self.zip?q#f");
  // u still holds the only reference to a live shared object: none was taken twice or dropped.
  ASSERT_NE(dynamic_cast<tal::CBase const*>(shared), nullptr);
  EXPECT_EQ(dynamic_cast<tal::CBase const*>(shared)->getRefCount(), 1);
  {
    CURI copy(u);
    EXPECT_EQ(dynamic_cast<tal::CBase const*>(shared)->getRefCount(), 2);
    CURI& sameCopy = copy;
    copy = sameCopy;
    EXPECT_EQ(dynamic_cast<tal::CBase const*>(shared)->getRefCount(), 2);
    EXPECT_EQ(copy, u);
  }
  EXPECT_EQ(dynamic_cast<tal::CBase const*>(shared)->getRefCount(), 1);
}

TEST(UriTest, UserinfoSplitsAtFirstColon) {
  CURI u = parse("ftp://u:p:q@h:0/");
  EXPECT_EQ(U(u.getUser()), "u");
  EXPECT_EQ(U(u.getPassword()), "p:q");
  EXPECT_EQ(u.getPort(), 0);
  EXPECT_EQ(U(u.toString(true)), "ftp://u:p:q@h:0/");
  CURI noPassword = parse("ftp://u@h");
  EXPECT_TRUE(noPassword.hasUser());
  EXPECT_FALSE(noPassword.hasPassword());
  EXPECT_EQ(U(noPassword.getPath()), "");
  CURI emptyUser = parse("ftp://@h");
  EXPECT_TRUE(emptyUser.hasUser());
  EXPECT_EQ(U(emptyUser.getUser()), "");
  EXPECT_EQ(U(emptyUser.toString(true)), "ftp://@h");
  EXPECT_NE(emptyUser, parse("ftp://h"));
}

TEST(UriTest, EmptyAuthorityAndEmptyHost) {
  CURI u = parse("//");
  EXPECT_TRUE(u.hasAuthority());
  EXPECT_FALSE(u.hasUser());
  EXPECT_EQ(U(u.getHost()), "");
  EXPECT_EQ(U(u.getPath()), "");
  EXPECT_EQ(U(u.toString(true)), "//");
  CURI p = parse("s://:8/x");
  EXPECT_EQ(U(p.getHost()), "");
  EXPECT_EQ(p.getPort(), 8);
  EXPECT_EQ(U(p.getPath()), "/x");
  EXPECT_EQ(parse("http://h:").getPort(), -1);
  EXPECT_EQ(U(parse("http://h:").toString(true)), "http://h");
}

TEST(UriTest, Ipv6LiteralWithZoneAndUpperCase) {
  CURI u = parse("http://u@[FE80::1%25eth0]:8080?q");
  EXPECT_EQ(U(u.getHost()), "[FE80::1%eth0]");
  EXPECT_EQ(u.getPort(), 8080);
  EXPECT_EQ(U(u.getPath()), "");
  EXPECT_TRUE(u.hasQuery());
  EXPECT_EQ(U(u.toString(true)), "http://u@[FE80::1%25eth0]:8080?q");
  EXPECT_EQ(U(parse("http://[FE80::A]/").toNormalized().getHost()), "[fe80::a]");
}

TEST(UriTest, SchemeNeedsLetterFirstAndNoSlashBefore) {
  CURI digit = parse("1a:b");
  EXPECT_FALSE(digit.isAbsolute());
  EXPECT_EQ(U(digit.getPath()), "1a:b");
  EXPECT_EQ(U(digit.toString(true)), "1a%3Ab");
  CURI scheme = parse("A+b.c-d:x");
  EXPECT_TRUE(scheme.isAbsolute());
  EXPECT_EQ(U(scheme.getScheme()), "A+b.c-d");
  EXPECT_EQ(U(scheme.toNormalized().getScheme()), "a+b.c-d");
  EXPECT_FALSE(parse("./a:b").isAbsolute());
  EXPECT_FALSE(parse("?a:b").isAbsolute());
  EXPECT_FALSE(parse("#a:b").isAbsolute());
  EXPECT_FALSE(parse(":a").isAbsolute());
  EXPECT_EQ(U(parse(":a").toString(true)), "%3Aa");
}

TEST(UriTest, RawCharactersOutsideTheGrammarAreTakenAsTheyAre) {
  CURI u = parse("file:///a b/\xC3\xA9[1]");
  EXPECT_EQ(u.getPath(), W("/a b/\xC3\xA9[1]"));
  EXPECT_EQ(U(u.toString(true)), "file:///a%20b/%C3%A9%5B1%5D");
  EXPECT_EQ(U(u.toString(false)), "file:///a b/\xC3\xA9[1]");
}

TEST(UriTest, DecodedBytesThatAreNotUtf8BecomeLatin1CodePoints) {
  EXPECT_EQ(parse("%E9").getPath(), W("\xC3\xA9"));
  EXPECT_EQ(parse("%C3%A9%E9").getPath(), W("\xC3\xA9\xC3\xA9"));
  EXPECT_EQ(parse("%FF%80").getPath(), W("\xC3\xBF\xC2\x80"));
  EXPECT_EQ(parse("%C0%80").getPath(), W("\xC3\x80\xC2\x80")); // an overlong form is not a character
  EXPECT_EQ(parse("%F0%9F%98%80").getPath(), W("\xF0\x9F\x98\x80"));
  CURI nul = parse("a%00b");
  ASSERT_EQ(nul.getPath().length(), 3u);
  EXPECT_EQ(static_cast<int>(nul.getPath()[1]), 0);
  EXPECT_EQ(U(nul.toString(true)), "a%00b");
}

TEST(UriTest, PercentEscapesAreDecodedInEveryComponent) {
  CURI u = parse("s://%75:%70@%68:1/%70?%71#%66");
  EXPECT_EQ(u, parse("s://u:p@h:1/p?q#f"));
  EXPECT_EQ(U(u.toString(true)), "s://u:p@h:1/p?q#f");
  EXPECT_EQ(U(parse("s:%2F%2Fx").getPath()), "//x");
  EXPECT_EQ(U(parse("s:%2F%2Fx").toString(true)), "s:/%2Fx");
}

TEST(UriTest, PrintingEncodesControlsPercentAndNonAscii) {
  CURI u = relativePath(W("a\x01\x7F%\t\xC3\xA9\xE2\x82\xAC"));
  EXPECT_EQ(U(u.toString(true)), "a%01%7F%25%09%C3%A9%E2%82%AC");
  EXPECT_EQ(CURI(u.toString(true)), u);
}

TEST(UriTest, DisplayFormIsNotEncoded) {
  String user("u@"), password("p:"), host("h"), query("q #"), fragment("f%");
  CURI u(String("s"), W("/a b?c"), user, password, host, 7, query, fragment);
  EXPECT_EQ(U(u.toString(false)), "s://u@:p:@h:7/a b?c?q ##f%");
  EXPECT_EQ(U(u.toString(true)), "s://u%40:p:@h:7/a%20b%3Fc?q%20%23#f%25");
  EXPECT_EQ(CURI(u.toString(true)), u);
}

TEST(UriTest, MalformedEscapesInEveryComponentAreRefused) {
  for (char const* text : {"s://u%g@h/", "s://u:%@h/", "s://%zz/", "s:/%4", "s:p?%x1", "s:p#%", "%%41"})
    expectInvalidUri(text, "malformed percent-escape");
}

TEST(UriTest, InvalidPortsAreRefusedExactly) {
  for (char const* text : {"http://h:8x/", "http://h:-1/", "http://h: 1/", "http://h:1:2/", "http://[::1]:a",
                           "http://h:9223372036854775808/", "http://h:99999999999999999999/"})
    expectInvalidUri(text, "invalid port");
  EXPECT_EQ(parse("http://h:9223372036854775807/").getPort(), 9223372036854775807LL);
  EXPECT_EQ(parse("http://h:0080/").getPort(), 80);
}

TEST(UriTest, UnclosedOrTrailedIpLiteralIsRefusedExactly) {
  expectInvalidUri("http://[::1/", "unclosed IP literal");
  expectInvalidUri("http://[::1]x/", "invalid authority");
}

TEST(UriTest, FieldWiseInvalidSchemeIsRefusedExactly) {
  for (char const* scheme : {"1a", "a b", "a:", "a/", "\xC3\xA9"}) {
    expectInvalidArg([scheme] { CURI(W(scheme), W("/p"), nullptr, nullptr, nullptr, -1, nullptr, nullptr); },
                     "scheme is not a valid URI scheme", "scheme", scheme);
  }
}

TEST(UriTest, FieldWiseAuthorityRules) {
  String password("p"), host("h"), emptyHost;
  CURI noUser(String("s"), W("/x"), nullptr, password, host, -1, nullptr, nullptr);
  EXPECT_TRUE(noUser.hasUser());
  EXPECT_EQ(U(noUser.getUser()), "");
  EXPECT_EQ(U(noUser.toString(true)), "s://:p@h/x");
  EXPECT_EQ(CURI(noUser.toString(true)), noUser);
  CURI relativePathBesideHost(String("s"), W("x/y"), nullptr, nullptr, host, -1, nullptr, nullptr);
  EXPECT_EQ(U(relativePathBesideHost.getPath()), "/x/y");
  EXPECT_EQ(U(relativePathBesideHost.toString(true)), "s://h/x/y");
  CURI portOnly(String(), String(), nullptr, nullptr, nullptr, 5, nullptr, nullptr);
  EXPECT_TRUE(portOnly.hasAuthority());
  EXPECT_EQ(U(portOnly.toString(true)), "//:5");
  CURI emptyHostOnly(String("file"), W("/a"), nullptr, nullptr, emptyHost, -7, nullptr, nullptr);
  EXPECT_TRUE(emptyHostOnly.hasAuthority());
  EXPECT_EQ(emptyHostOnly.getPort(), -1);
  EXPECT_EQ(U(emptyHostOnly.toString(true)), "file:///a");
  EXPECT_EQ(emptyHostOnly, parse("file:///a"));
}

TEST(UriTest, FieldWiseHostsThatLookLikeDelimiters) {
  for (char const* text :
       {"a:b", "[::1", "::1]", "[a]b", "[a]]", "a@b", "a/b", "a?b#", "[]", "[", "h%25", "\xC3\xA9"}) {
    String host = W(text);
    CURI u(String("s"), W("/p"), nullptr, nullptr, host, 9, nullptr, nullptr);
    CURI back(u.toString(true));
    EXPECT_EQ(back, u) << text << " printed as " << U(u.toString(true));
    EXPECT_EQ(back.getHost(), host) << text;
    EXPECT_EQ(back.getPort(), 9) << text;
  }
  String literal("[v1.x:y]");
  EXPECT_EQ(U(CURI(String("s"), String(), nullptr, nullptr, literal, -1, nullptr, nullptr).toString(true)),
            "s://[v1.x:y]");
}

TEST(UriTest, HugePortsRoundTrip) {
  String host("h");
  for (long long port : {0LL, 65535LL, 1000000000LL, 9223372036854775807LL}) {
    CURI u(String("s"), String(), nullptr, nullptr, host, port, nullptr, nullptr);
    EXPECT_EQ(CURI(u.toString(true)).getPort(), port);
  }
}

TEST(UriTest, UnusualCodeUnitsRoundTrip) {
  std::wstring path = L"a";
  path += static_cast<wchar_t>(0xD800); // a lone surrogate
  path += L'\0';
  path += static_cast<wchar_t>(0xDFFF);
  path += static_cast<wchar_t>(0x10FFFF);
  path += static_cast<wchar_t>(0x110000);
  path += static_cast<wchar_t>(0x7FFFFFFF);
  CURI u = relativePath(String(wxString(path.data(), path.size())));
  ASSERT_EQ(u.getPath().length(), path.size());
  CURI back(u.toString(true));
  EXPECT_EQ(back, u) << U(u.toString(true));
  EXPECT_EQ(back.getPath().ToStdWstring(), path);
  EXPECT_EQ(CURI(u.toString(false)), u); // nothing here is a delimiter, so the display form parses back too
}

/// Random text over the characters that matter when printing a URI.
std::wstring randomText(std::mt19937& random, std::size_t maxLength) {
  static wchar_t const alphabet[] = L"aZ0/:?#%@ .-~[]!$&'()*+,;=\\\t\x7F\u00e9\u20ac\U0001F600";
  static std::size_t const letters = sizeof alphabet / sizeof alphabet[0] - 1;
  std::wstring text;
  std::size_t length = random() % (maxLength + 1);
  for (std::size_t i = 0; i < length; ++i) text += random() % 50 == 0 ? L'\0' : alphabet[random() % letters];
  return text;
}

TEST(UriTest, RoundTripOfRandomUrisBuiltFieldWise) {
  std::mt19937 random(777);
  char const* const schemes[] = {"", "file", "s+x.y-z"};
  for (int round = 0; round < 3000; ++round) {
    String parts[6];
    for (String& part : parts) {
      std::wstring text = randomText(random, 8);
      part = String(wxString(text.data(), text.size()));
    }
    unsigned present = static_cast<unsigned>(random());
    auto opt = [&](int i) { return present & (1u << i) ? tal::TConstOptRef<String>(parts[i]) : nullptr; };
    long long port = present & 64 ? static_cast<long long>(random() % 70000) : -1;
    CURI u(String(schemes[round % 3]), parts[5], opt(0), opt(1), opt(2), port, opt(3), opt(4));
    CURI back(u.toString(true));
    ASSERT_EQ(back, u) << U(u.toString(true));
    ASSERT_EQ(back.toString(true), u.toString(true));
  }
}

TEST(UriTest, ParsingPrintedTextIsStable) {
  std::mt19937 random(4242);
  static char const alphabet[] = "ab:/?#@[]%41 %zz.";
  int parsed = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    std::size_t length = random() % 16;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % (sizeof alphabet - 1)];
    try {
      CURI u = parse(text.c_str());
      ++parsed;
      ASSERT_EQ(CURI(u.toString(true)), u) << text << " printed as " << U(u.toString(true));
    } catch (tal::CInvalidArgError const& e) {
      ASSERT_EQ(U(e.getProps().get("uri")), text);
    }
  }
  EXPECT_GT(parsed, 1000);
}

TEST(UriTest, NormalizationKeepsEverythingElse) {
  CURI u = parse("HTTP://User:PW@Host.Example:80/A/B/./../C?Q/../#F/./");
  CURI n = u.toNormalized();
  EXPECT_EQ(U(n.toString(true)), "http://User:PW@host.example:80/A/C?Q/../#F/./");
  EXPECT_EQ(n.toNormalized(), n);
  EXPECT_EQ(U(relativePath(W("a:b/../c:d")).toNormalized().toString(true)), "c%3Ad");
  EXPECT_EQ(U(parse("s:/.//x").toNormalized().getPath()), "//x");
  EXPECT_EQ(CURI(parse("s:/.//x").toNormalized().toString(true)), parse("s:/.//x").toNormalized());
  EXPECT_TRUE(CURI().toNormalized().isEmpty());
  EXPECT_EQ(U(relativePath(W("a/b/../../..")).toNormalized().getPath()), "");
  EXPECT_EQ(U(relativePath(W("a/../b")).toNormalized().getPath()), "b");
  EXPECT_EQ(U(relativePath(W("a/..")).toNormalized().getPath()), "");
  EXPECT_EQ(U(relativePath(W("a/../../b/./c/..")).toNormalized().getPath()), "b/");
  EXPECT_EQ(U(parse("s:/a/../../b").toNormalized().getPath()), "/b");
}

TEST(UriTest, ResolutionAgainstBasesWithoutPathOrAuthority) {
  EXPECT_EQ(U(parse("http://a").resolve(parse("g")).toString(true)), "http://a/g");
  EXPECT_EQ(U(parse("s:x/y").resolve(parse("g")).toString(true)), "s:x/g");
  EXPECT_EQ(U(parse("s:x").resolve(parse("g")).toString(true)), "s:g");
  EXPECT_EQ(U(parse("http://a/b?q#f").resolve(CURI()).toString(true)), "http://a/b?q");
  EXPECT_EQ(U(parse("http://a/b").resolve(parse("//u@h:1")).toString(true)), "http://u@h:1");
  EXPECT_EQ(U(parse("http://a/b").resolve(relativePath(W("x?#"))).getPath()), "/x?#");
}

TEST(UriTest, ContainerResolutionEdgeCases) {
  CURI archive = parse("file:///data/a.zip?v#top");
  EXPECT_EQ(U((archive << parse("docs/x.txt")).toString(true)), "file:///data/a.zip/docs/x.txt");
  EXPECT_EQ(U((archive << relativePath(W("a:b"))).getPath()), "/data/a.zip/a:b");
  EXPECT_EQ(U((archive << relativePath(W("a:b"))).toString(true)), "file:///data/a.zip/a:b");
  EXPECT_EQ(U((archive << parse("//host/x")).toString(true)), "file://host/x");
  EXPECT_EQ(U((archive << parse("/abs")).toString(true)), "file:///abs");
  EXPECT_EQ(U((archive << parse("x?y#z")).toString(true)), "file:///data/a.zip/x?y#z");
  EXPECT_EQ(U((parse("file://h") << parse("x")).toString(true)), "file://h/x");
  CURI entry = parse("file:///data/a.zip") << relativePath(W("dir/a b#1.txt"));
  EXPECT_EQ(CURI(entry.toString(true)), entry);
  EXPECT_EQ(U(CURI(entry.toString(true)).getPath()), "/data/a.zip/dir/a b#1.txt");
  EXPECT_EQ(U((relativePath(W("base")) << relativePath(W("x"))).toString(true)), "base/x");
}

TEST(UriTest, EqualityComparesEveryComponent) {
  CURI base = parse("s://u:p@h:1/p?q#f");
  EXPECT_EQ(base, parse("s://u:p@h:1/p?q#f"));
  for (char const* other : {"t://u:p@h:1/p?q#f", "s://v:p@h:1/p?q#f", "s://u:r@h:1/p?q#f", "s://u@h:1/p?q#f",
                            "s://u:p@H:1/p?q#f", "s://u:p@h:2/p?q#f", "s://u:p@h/p?q#f", "s://u:p@h:1/P?q#f",
                            "s://u:p@h:1/p?Q#f", "s://u:p@h:1/p#f", "s://u:p@h:1/p?q#g", "s://u:p@h:1/p?q",
                            "s:/p?q#f", "//u:p@h:1/p?q#f"})
    EXPECT_NE(base, parse(other)) << other;
  EXPECT_EQ(parse("s:a%20b"), parse("s:a b"));
}

TEST(UriTest, CopyWithReplacedFragmentIsANewUri) {
  CURI u = parse("s:p#old");
  String fragment("new#1");
  CURI replaced(u, &fragment);
  EXPECT_EQ(U(replaced.getFragment()), "new#1");
  EXPECT_EQ(U(replaced.toString(true)), "s:p#new%231");
  EXPECT_EQ(replaced.getSharedComponents(), nullptr);
  EXPECT_EQ(U(u.getFragment()), "old");
  EXPECT_TRUE(CURI(CURI(), nullptr).isEmpty());
  String empty;
  EXPECT_FALSE(CURI(CURI(), &empty).isEmpty());
}

TEST(UriTest, CopyOutlivesTheOriginalAndItsSharedObject) {
  CURI* original = new CURI(parse("file:///keep.zip"));
  tal::IBase const* shared = original->getSharedComponents();
  CURI copy(*original);
  delete original;
  EXPECT_EQ(copy.getSharedComponents(), shared);
  EXPECT_EQ(U(copy.toString(true)), "file:///keep.zip");
  CURI other = parse("x:y");
  copy = other;
  EXPECT_EQ(copy.getSharedComponents(), other.getSharedComponents());
  EXPECT_EQ(U(copy.toString(true)), "x:y");
}

/// Resolves each line of `references` against `base` with python3's urllib (RFC 3986 resolution).
std::vector<std::string> resolveWithPython(std::string const& base, std::vector<std::string> const& references) {
  testsupport::TempDir dir("uri-test");
  std::ofstream(dir.file("refs.txt")) << [&] {
    std::string all;
    for (std::string const& r : references) all += r + "\n";
    return all;
  }();
  std::string command = "python3 -c 'import sys\nfrom urllib.parse import urljoin\nfor line in open(sys.argv[1]): "
                        "print(urljoin(sys.argv[2], line.rstrip(\"\\n\")))' " +
                        dir.file("refs.txt") + " '" + base + "'";
  std::vector<std::string> results;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return results;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) results.emplace_back(line, std::strcspn(line, "\n"));
  pclose(pipe);
  return results;
}

TEST(UriTest, ResolutionAgreesWithPythonUrllib) {
  char const* const segments[] = {"a", "b", "g;x", ".", ".."};
  char const* const suffixes[] = {"", "?y", "#s", "?y#s"};
  std::mt19937 random(99);
  std::vector<std::string> references;
  for (int round = 0; round < 400; ++round) {
    std::string reference = random() % 4 == 0 ? "/" : "";
    int count = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < count; ++i) reference += std::string(i ? "/" : "") + segments[random() % 5];
    references.push_back(reference + suffixes[random() % 4]);
  }
  for (char const* base : {"http://a/b/c/d;p?q", "http://a", "http://a/"}) {
    std::vector<std::string> expected = resolveWithPython(base, references);
    ASSERT_EQ(expected.size(), references.size()) << "python3 urllib did not answer";
    for (std::size_t i = 0; i < references.size(); ++i)
      EXPECT_EQ(U(parse(base).resolve(parse(references[i].c_str())).toString(true)), expected[i])
          << base << " + " << references[i];
  }
}

TEST(URITest, APathAloneMovesInAsTheComponentConstructorBuildsIt) {
  for (char const* path : {"", "a", "dir/a b#1.txt", "/abs", "caf\xC3\xA9/x?y"}) {
    String text = W(path);
    CURI const built = CURI::fromPath(String(text));
    CURI const expected = relativePath(text);
    EXPECT_TRUE(built == expected) << path;
    EXPECT_EQ(U(built.toString(true)), U(expected.toString(true))) << path;
    EXPECT_EQ(built.isEmpty(), *path == '\0'); // as for the component constructor: no component at all
    EXPECT_EQ(expected.isEmpty(), *path == '\0');
    EXPECT_FALSE(built.isAbsolute());
    EXPECT_FALSE(built.hasAuthority());
    EXPECT_EQ(built.getSharedComponents(), nullptr);
    String moved = W(path);
    CURI const taken = CURI::fromPath(std::move(moved));
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(taken == expected) << path;
  }
}

TEST(URITest, AssigningAPathReplacesEveryComponentAndHandsBackTheOldPath) {
  CURI uri = parse("http://user:pw@host:8080/old/path?q=1#frag");
  ASSERT_NE(uri.getSharedComponents(), nullptr);
  String path = W("new/name.txt");
  uri.assignPath(path);
  EXPECT_TRUE(uri == relativePath(W("new/name.txt")));
  EXPECT_EQ(U(uri.toString(true)), "new/name.txt");
  EXPECT_EQ(U(path), "/old/path"); // the previous path comes back to the caller
  EXPECT_FALSE(uri.hasUser());
  EXPECT_FALSE(uri.hasPassword());
  EXPECT_FALSE(uri.hasQuery());
  EXPECT_FALSE(uri.hasFragment());
  EXPECT_EQ(uri.getPort(), -1);
  EXPECT_EQ(uri.getSharedComponents(), nullptr);
  path = W("second");
  uri.assignPath(path);
  EXPECT_TRUE(uri == relativePath(W("second")));
  EXPECT_EQ(U(path), "new/name.txt");
  CURI empty;
  String none;
  empty.assignPath(none);
  EXPECT_TRUE(empty == relativePath(String()));
  EXPECT_TRUE(empty.isEmpty());
}

} // namespace

namespace {
/// Dot-segment removal step by step, one rule per step of the input buffer, as
/// the URI rules state it (with this library's rule for ".." after the first
/// segment of a relative path): the reference for the library's own.
std::string removeDotSegmentsStepByStep(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.compare(0, 3, "../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, "./") == 0) {
      in.erase(0, 2);
    } else if (in.compare(0, 3, "/./") == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if ((in.compare(0, 4, "/../") == 0 || in == "/..") && !out.empty() && out.find('/') == std::string::npos) {
      in = in.size() == 3 ? std::string() : in.substr(4);
      out.clear();
    } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      std::size_t const last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      std::size_t const next = in.find('/', in[0] == '/' ? 1 : 0);
      std::size_t const n = next == std::string::npos ? in.size() : next;
      out += in.substr(0, n);
      in.erase(0, n);
    }
  }
  return out;
}
} // namespace

TEST(URITest, DotSegmentRemovalMatchesTheStepByStepRules) {
  // Segments that are dot segments, segments that only start or end with dots, and empty ones.
  char const* const segments[] = {"a", "b.c", ".", "..", ".a", "a.", "...", "..a", "a..", ""};
  std::mt19937 random(2026);
  int withoutDotSegments = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string path = random() % 3 == 0 ? "/" : "";
    int const count = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) path += std::string(i ? "/" : "") + segments[random() % 10];
    if (random() % 4 == 0) path += "/";
    std::string const expected = removeDotSegmentsStepByStep(path);
    if (expected == path) ++withoutDotSegments;
    EXPECT_EQ(U(relativePath(W(path.c_str())).toNormalized().getPath()), expected) << path;
    EXPECT_EQ(U((parse("file:///x/y.zip") << relativePath(W(path.c_str()))).getPath()),
              removeDotSegmentsStepByStep(path[0] == '/' ? path : "/x/y.zip/" + path))
        << path;
  }
  EXPECT_GT(withoutDotSegments, 500); // both kinds of path were drawn
}
