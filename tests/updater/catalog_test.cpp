// The catalog's rules: versions, addresses and every refusal of a catalog, signed at test time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "testkit/update_catalog.h"
#include "updater/catalog.h"
#include "updater/installation.h"

namespace talvex::updater {
namespace {

using testkit::signedCatalog;
using testkit::TestArtifact;
using testkit::TestRelease;

// The result is exactly 1, 0 or -1, from comparing the parts as numbers, left to right. As plain
// text "1.10.0" would sort before "1.9.9", because '1' is less than '9' in the second part.
TEST(VersionCompare, Table) {
  struct Case {
    std::string a, b;
    int want;
  };
  // The 100000 row puts the largest accepted part on both sides. Packing the parts into one number
  // with base 100000 would get it wrong: the left side gives 10^15, the right side 99999*10^10 +
  // 10^10 + 10^5 = 10^15 + 100000, so the smaller version would win.
  for (const auto& [a, b, want] : std::vector<Case>{{"1.10.0", "1.9.9", 1},
                                                    {"0.4.12", "0.4.12", 0},
                                                    {"0.4.12", "0.5.0", -1},
                                                    {"100000.0.0", "99999.100000.100000", 1},
                                                    {"0.0.0", "0.0.1", -1}}) {
    auto got = versionCompare(a, b);
    ASSERT_TRUE(got.has_value()) << a << " " << b << ": " << got.error().text();
    EXPECT_EQ(*got, want) << a << " " << b;
  }
}

// The error quotes the offending text, so these rows also fix which argument is reported. With
// both sides bad ("1.2" and "x") the first one is named; a bad second argument is named only when
// the first is good.
TEST(VersionCompare, RefusesTheFirstBadText) {
  struct Case {
    std::string a, b, error;
  };
  // 100001 is one above the largest accepted part, 100000. Leading zeros, signs and trailing
  // blanks are refused rather than normalised, and the last row shows that a newline appears in
  // the message as a backslash and an n, which keeps the message on one line.
  for (const auto& [a, b, error] : std::vector<Case>{
           {"1.2", "1.2.3", "неверная версия \"1.2\""},
           {"1.2.3", "1.2", "неверная версия \"1.2\""},
           {"1.2", "x", "неверная версия \"1.2\""},
           {"1.2.3.4", "1.0.0", "неверная версия \"1.2.3.4\""},
           {"01.2.3", "1.0.0", "неверная версия \"01.2.3\""},
           {"+1.2.3", "1.0.0", "неверная версия \"+1.2.3\""},
           {"-0.1.2", "1.0.0", "неверная версия \"-0.1.2\""},
           {"1.2.x", "1.0.0", "неверная версия \"1.2.x\""},
           {"100001.0.0", "1.0.0", "неверная версия \"100001.0.0\""},
           {"1..2", "1.0.0", "неверная версия \"1..2\""},
           {"1.2.3 ", "1.0.0", "неверная версия \"1.2.3 \""},
           {"1.2.3\n", "1.0.0", "неверная версия \"1.2.3\\n\""},
       }) {
    auto got = versionCompare(a, b);
    ASSERT_FALSE(got.has_value()) << a << " " << b;
    EXPECT_EQ(got.error().text(), error);
  }
}

// The scheme matches in either case, while a host is required: a port alone (":443") does not
// count as one. User info and fragments are refused by their delimiter, so a bare "@" or a
// trailing "#" fails even with nothing written beside it.
TEST(HTTPSURL, Table) {
  struct Case {
    std::string address;
    bool accepted;
  };
  for (const auto& [address, accepted] : std::vector<Case>{
           {"https://example.com/talvex/stable.json?channel=stable", true},
           {"HTTPS://example.com:8443/a", true},
           {"https://127.0.0.1:4443", true},
           {"https://[::1]:4443/x", true},
           {"http://example.com/talvex/stable.json", false},
           {"https://user@example.com/x", false},
           {"https://@example.com/x", false},
           {"https:///x", false},
           {"https://:443/x", false},
           {"https://example.com/x#part", false},
           {"https://example.com/x#", false},
           {"/talvex/stable.json", false},
           {"example.com/talvex/stable.json", false},
           {"https://exa mple.com/", false},
           {"", false},
       }) {
    auto st = httpsURL(address);
    EXPECT_EQ(st.has_value(), accepted) << address;
    if (!st) {
      // The refused rows share one message, so a caller can't tell from the text which rule an
      // address broke.
      EXPECT_EQ(st.error().text(), "для обновлений нужен полный HTTPS-адрес");
    }
  }
}

// Bad key text produces an empty result instead of an error, which is why the results are compared
// directly with strings and there is no error text to check.
TEST(DecodePublicKey, TrimsAndRefusesQuietly) {
  EXPECT_EQ(decodePublicKey(testkit::kTestUpdatePublicKey), testkit::testUpdatePublicKey());
  EXPECT_EQ(decodePublicKey("  \n"), "");
  EXPECT_EQ(decodePublicKey("not base64!"), "");
}

// The artifact describes the seven bytes "release", which is where the digest and size expected in
// ReturnsTheManifest come from. The default platform matters: adding a second file() to release()
// makes the duplicate that the platform row needs.
TestArtifact file(std::string os = "linux", std::string arch = "amd64") {
  TestArtifact a = testkit::artifactFor("release", "https://example.com/talvex");
  a.os = std::move(os);
  a.arch = std::move(arch);
  return a;
}

// This is the valid baseline with a single linux/amd64 file. The table rows change one thing in
// it, so a refusal can be traced to that change. Tests also search its JSON for "0.5.0", so a
// different default version would break them.
TestRelease release() {
  TestRelease r;
  r.files = {file()};
  return r;
}

// Folding the result into one string lets the tables compare acceptance and refusal in the same
// way. The right public key is fixed here; tests about the key itself call verifyEnvelope
// directly.
std::string verifyText(const std::string& catalog) {
  auto got = verifyEnvelope(catalog, testkit::testUpdatePublicKey());
  return got ? std::string("ok") : got.error().text();
}

// The signature is made after the release has been changed, so it matches even a bad manifest. A
// refusal then comes from the manifest rules and not from the signature check.
std::string signedRelease(const TestRelease& r) {
  return signedCatalog(testkit::manifestJson(r));
}

TEST(VerifyEnvelope, ReturnsTheManifest) {
  TestRelease r = release();
  r.minimumVersion = "0.4.0";
  auto got = verifyEnvelope(signedRelease(r), testkit::testUpdatePublicKey());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->version, "0.5.0");
  EXPECT_EQ(got->minimumVersion, "0.4.0");
  EXPECT_EQ(got->notes, "Исправления");
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files[0].sha256, testkit::sha256Hex("release"));
  // 7 is the length of "release", the content that file() describes.
  EXPECT_EQ(got->files[0].size, 7);
  EXPECT_FALSE(got->installer.has_value());
}

// The expected texts follow the stages of the check: first the shape of the envelope, then the
// signature, then decoding the manifest, then its rules. A row that is meant for a later stage has
// to pass the earlier ones, so those rows carry a real signature.
TEST(VerifyEnvelope, OneRowPerRefusal) {
  auto with = [](auto change) {
    TestRelease r = release();
    change(r);
    return signedRelease(r);
  };
  // Payload and signature are kept apart so that rows can build the envelope by hand. The
  // signature fits this exact payload text, which leaves the altered envelope as the only reason
  // for a refusal.
  const std::string payload = testkit::manifestJson(release());
  const std::string signature = testkit::signWithTestKey(payload);
  std::string flipped = signedRelease(release());
  // "0.5.0" turns into "1.5.0", which is still valid JSON and a valid version. Only the signature
  // can reveal the change.
  flipped[flipped.find("0.5.0")] = '1';  // one byte of the payload

  struct Case {
    std::string name, catalog, error;
  };
  // Text that isn't base64 counts as a failed signature, while a signature of the wrong JSON type
  // counts as a malformed catalog. The size limit is 512 * 1024 * 1024 = 536870912 bytes, so
  // 536870913 is the first size refused. A SHA-256 digest takes 64 hexadecimal digits; the rows
  // with 62 and 66 keep an even count, so a check for whole bytes alone would let them through.
  const std::vector<Case> cases = {
      {"not json", "{\"payload\":", "неверный каталог обновлений"},
      {"not an object", "[1,2]", "неверный каталог обновлений"},
      {"payload not an object", "{\"payload\":\"x\",\"signature\":\"" + signature + "\"}",
       "неверный каталог обновлений"},
      {"signature not text", "{\"payload\":" + payload + ",\"signature\":5}",
       "неверный каталог обновлений"},
      {"no signature", "{\"payload\":" + payload + "}", "неверный каталог обновлений"},
      {"data after the envelope", signedRelease(release()) + "{}", "неверный каталог обновлений"},
      // The signed payload first, another one after it that a lenient reader would take.
      {"payload key twice",
       "{\"payload\":" + payload + ",\"payload\":" + testkit::manifestJson([] {
         // The signature covers the first payload. A reader that verified that one but decoded the
         // last would report version 9.9.9 as signed.
         TestRelease other = release();
         other.version = "9.9.9";
         return other;
       }()) +
           ",\"signature\":\"" + signature + "\"}",
       "неверный каталог обновлений"},
      {"payload key twice, the second escaped",
       "{\"payload\":" + payload + ",\"\\u0070ayload\":{},\"signature\":\"" + signature + "\"}",
       "неверный каталог обновлений"},
      {"a key twice inside the payload",
       signedCatalog("{\"schema\":1,\"schema\":1,\"product\":\"talvex\"}"),
       "неверный каталог обновлений"},
      {"signature not base64", "{\"payload\":" + payload + ",\"signature\":\"@@@@\"}",
       "подпись обновления не подтверждена"},
      {"signature of other bytes",
       "{\"payload\":" + payload + ",\"signature\":\"" + testkit::signWithTestKey("x") + "\"}",
       "подпись обновления не подтверждена"},
      {"one byte changed", flipped, "подпись обновления не подтверждена"},
      {"payload not a manifest", signedCatalog("{\"schema\":\"1\"}"), "неверные данные обновления"},
      {"files not a list", signedCatalog("{\"schema\":1,\"files\":{}}"),
       "неверные данные обновления"},
      {"size not whole", signedCatalog("{\"files\":[{\"size\":1.5}]}"),
       "неверные данные обновления"},
      {"schema 2", with([](TestRelease& r) { r.schema = 2; }),
       "каталог обновлений принадлежит другой программе"},
      {"other product", with([](TestRelease& r) { r.product = "Talvex"; }),
       "каталог обновлений принадлежит другой программе"},
      {"bad version", with([](TestRelease& r) { r.version = "1.2"; }), "неверная версия \"1.2\""},
      {"bad minimum", with([](TestRelease& r) { r.minimumVersion = "v1.0.0"; }),
       "неверная версия \"v1.0.0\""},
      {"channel", with([](TestRelease& r) { r.channel = "beta"; }),
       "неподдерживаемый канал обновлений"},
      {"date", with([](TestRelease& r) { r.publishedAt = "2026-02-01"; }), "неверная дата релиза"},
      {"no files", with([](TestRelease& r) { r.files.clear(); }), "нет файлов релиза"},
      {"13 files", with([](TestRelease& r) {
         r.files.clear();
         // The generated names os0 to os12 keep the platforms distinct, so the count is the only
         // rule broken. With repeated platforms the row could fail as a duplicate instead.
         for (int i = 0; i < 13; ++i)
           r.files.push_back(file("os" + std::to_string(i)));
       }),
       "нет файлов релиза"},
      {"http file", with([](TestRelease& r) { r.files[0].url = "http://example.com/t"; }),
       "для обновлений нужен полный HTTPS-адрес"},
      {"size 0", with([](TestRelease& r) { r.files[0].size = 0; }), "неверный размер обновления"},
      {"size negative", with([](TestRelease& r) { r.files[0].size = -1; }),
       "неверный размер обновления"},
      {"size 512 MiB + 1", with([](TestRelease& r) { r.files[0].size = 536870913; }),
       "неверный размер обновления"},
      {"digest of 62 digits", with([](TestRelease& r) { r.files[0].sha256.resize(62); }),
       "неверная контрольная сумма обновления"},
      {"digest of 66 digits", with([](TestRelease& r) { r.files[0].sha256 += "00"; }),
       "неверная контрольная сумма обновления"},
      {"digest not hexadecimal", with([](TestRelease& r) { r.files[0].sha256[0] = 'g'; }),
       "неверная контрольная сумма обновления"},
      {"two files for one platform", with([](TestRelease& r) { r.files.push_back(file()); }),
       "дублирующийся файл платформы"},
  };
  for (const auto& [name, catalog, error] : cases)
    EXPECT_EQ(verifyText(catalog), error) << name;
}

// These are the counterparts of the refusal rows: the last accepted value next to a limit, and
// envelope forms that differ from the generated one but still carry the same signed bytes.
TEST(VerifyEnvelope, AcceptsTheEdges) {
  auto with = [](auto change) {
    TestRelease r = release();
    change(r);
    return signedRelease(r);
  };
  const std::string payload = testkit::manifestJson(release());
  const std::string signature = testkit::signWithTestKey(payload);
  struct Case {
    std::string name, catalog;
  };
  const std::vector<Case> cases = {
      {"keys reordered", "{\"signature\":\"" + signature + "\",\"payload\":" + payload + "}"},
      {"blanks around the payload",
       "\n{ \"payload\" :\t" + payload + " \r\n, \"signature\": \"" + signature + "\" }\n"},
      {"unknown keys", "{\"payload\":" + payload + ",\"signature\":\"" + signature +
                           "\",\"comment\":{\"a\":[1,{\"b\":\"}\"}]}}"},
      // Signed as written: blanks and escapes inside the payload are part of the signed bytes,
      // which a re-encoding would change.
      {"blanks and escapes inside the payload",
       signedCatalog("{ \"schema\" : 1, \"product\":\"\\u0074alvex\", \"version\":\"0.5.0\","
                     "\"channel\":\"stable\",\"publishedAt\":\"2026-02-01T10:00:00+03:00\","
                     "\"notes\":\"a\\/b \\u00e9\",\"files\":[" +
                     testkit::manifestJson(release()).substr(
                         testkit::manifestJson(release()).find("[{") + 1))},
      {"12 files", with([](TestRelease& r) {
         r.files.clear();
         // Twelve is the largest accepted count, one below the refused row of 13. The names differ
         // again so that the duplicate rule stays out of it.
         for (int i = 0; i < 12; ++i)
           r.files.push_back(file("os" + std::to_string(i)));
       })},
      {"size 512 MiB", with([](TestRelease& r) { r.files[0].size = 536870912; })},
      {"digest upper case", with([](TestRelease& r) {
         // toupper has undefined behaviour for negative values other than EOF, hence the cast
         // through unsigned char. Digits stay as they are; only a to f change.
         for (char& c : r.files[0].sha256)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       })},
      {"same os, other arch",
       with([](TestRelease& r) { r.files.push_back(file("linux", "arm64")); })},
  };
  for (const auto& [name, catalog] : cases)
    EXPECT_EQ(verifyText(catalog), "ok") << name;
}

TEST(VerifyEnvelope, ChangingWhiteSpaceInsideThePayloadBreaksTheSignature) {
  const std::string payload = testkit::manifestJson(release());
  const std::string signature = testkit::signWithTestKey(payload);
  std::string spaced = payload;
  // The blank goes right after the opening brace. The JSON means the same, but the signed bytes
  // differ, so the check must use the payload as received and not a re-encoded copy.
  spaced.insert(1, " ");
  EXPECT_EQ(verifyText("{\"payload\":" + spaced + ",\"signature\":\"" + signature + "\"}"),
            "подпись обновления не подтверждена");
}

// The installer has the same platform as the release file and is still accepted, so the duplicate
// rule for files does not extend to it.
TEST(VerifyEnvelope, AnInstallerForAFilesPlatformPasses) {
  TestRelease r = release();
  std::string manifest = testkit::manifestJson(r);
  // Dropping the last brace reopens the manifest object; the appended text closes both the
  // installer and the manifest.
  manifest.pop_back();
  manifest += ",\"installer\":{\"os\":\"linux\",\"arch\":\"amd64\",\"url\":\"https://e.com/i\","
              "\"sha256\":\"" +
              testkit::sha256Hex("i") + "\",\"size\":1}}";
  auto got = verifyEnvelope(signedCatalog(manifest), testkit::testUpdatePublicKey());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->installer.has_value());
  EXPECT_EQ(got->installer->url, "https://e.com/i");

  // The pattern is 9 characters long and matches only the installer, because the release file has
  // size 7. The manifest is then signed again, so the size rule is what refuses it.
  manifest.replace(manifest.find("\"size\":1}"), 9, "\"size\":0}");
  EXPECT_EQ(verifyText(signedCatalog(manifest)), "неверный размер обновления");
}

// 31 and 33 lie on either side of the 32 bytes a key must have. The catalog is correctly signed,
// so the message has to blame the key and not the signature.
TEST(VerifyEnvelope, NoKeyNoCatalog) {
  for (const std::string& key : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    auto got = verifyEnvelope(signedRelease(release()), key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "ключ проверки обновлений не настроен");
  }
}

// The reserved option is refused with one, two or three leading dashes, with or without "=value",
// and at a later position too. A bare word, a path ending in the same text and the longer
// "--apply-updates" pass, so the match is on the whole option name.
TEST(ValidateUpdateArguments, Table) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  for (const auto& [args, accepted] : std::vector<Case>{
           {{}, true},
           {{"--preview", "--api"}, true},
           {{"apply-update"}, true},
           {{"--data-dir", "/x/apply-update"}, true},
           {{"-apply-update"}, false},
           {{"--apply-update"}, false},
           {{"---apply-update"}, false},
           {{"--apply-update=/tmp/x"}, false},
           {{"--api", "-apply-update=x"}, false},
           {{"--apply-updates"}, true},
       }) {
    auto st = validateUpdateArguments(args);
    // back() on an empty vector is undefined behaviour, and the first row has no arguments.
    EXPECT_EQ(st.has_value(), accepted) << (args.empty() ? "" : args.back());
    if (!st) {
      EXPECT_EQ(st.error().text(), "неверные параметры перезапуска");
    }
  }
}

TEST(UpdateInstallation, JsonInOrderAndBack) {
  UpdateInstallation plan{"/opt/talvex/talvex", 42, "ab", "0.5.0", {"--api"}};
  const std::string text = dumpJson(toJson(plan));
  // The comparison is with the whole text, so the order of the keys is part of what is fixed here,
  // not just their values.
  EXPECT_EQ(text, "{\"target\":\"/opt/talvex/talvex\",\"parentPid\":42,\"oldSha256\":\"ab\","
                  "\"version\":\"0.5.0\",\"arguments\":[\"--api\"]}");
  auto back = readUpdateInstallation(*parseStrictJson(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, plan);
  // An empty argument list is written as [] rather than left out or written as null.
  EXPECT_EQ(dumpJson(toJson(UpdateInstallation{})).find("\"arguments\":[]") != std::string::npos,
            true);
  // Reading is lenient about which keys are present: an unknown "x" is ignored and missing fields
  // are no error. A value of the wrong type is still refused, as the string "1" for parentPid
  // shows below.
  auto extra = readUpdateInstallation(*parseStrictJson("{\"version\":\"1.0.0\",\"x\":1}"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->version, "1.0.0");
  auto wrong = readUpdateInstallation(*parseStrictJson("{\"parentPid\":\"1\"}"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "неверный план установки");
}

}  // namespace
}  // namespace talvex::updater
