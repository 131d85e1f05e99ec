#include "tal/Error.h"
#include "tal/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using tal::CURI;
using tal::String;

namespace {

String W(char const* utf8) { return String::fromUTF8(utf8, std::strlen(utf8)); }
std::string U(String const& s) { return s.toUTF8(); }
CURI parse(char const* text) { return CURI(W(text)); }
CURI relativePath(String const& path) { return CURI(String(), path, nullptr, nullptr, nullptr, -1, nullptr, nullptr); }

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
  // The shared object is still a live counted object.
  EXPECT_GE(static_cast<tal::CBase const*>(dynamic_cast<tal::CBase const*>(shared))->getRefCount(), 1);
}

} // namespace
