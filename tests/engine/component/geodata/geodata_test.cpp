#include "engine/component/geodata/geodata.h"

#include <map>

#include <gtest/gtest.h>

#include "tests/engine/component/geodata/fixtures.h"
#include "tests/engine/component/geodata/log_capture.h"

namespace velmora::engine::geodata {
namespace {

using boost::asio::ip::make_address;
using velmora::testing::ScratchDir;

// The codes go in as upper case and are expected back in lower case. An address without a record
// gives an empty list from the country reader and an empty result from the ASN reader, not an
// error.
TEST(MaxMindDB, CountryAndAsnLookups) {
  ScratchDir dir;
  velmora::testing::writeMmdb(dir / "c.mmdb", "country", {"1.0.0.0/24=AU", "2001:db8::/32=JP"});
  velmora::testing::writeMmdb(dir / "a.mmdb", "asn", {"8.8.8.0/24=15169:Example LLC"});

  auto country = CountryReader::Open(dir / "c.mmdb");
  ASSERT_TRUE(country) << country.error().message();
  EXPECT_EQ((*country)->LookupCodes(make_address("1.0.0.77")), std::vector<std::string>{"au"});
  EXPECT_EQ((*country)->LookupCodes(make_address("2001:db8::1")), std::vector<std::string>{"jp"});
  EXPECT_TRUE((*country)->LookupCodes(make_address("9.9.9.9")).empty());

  auto asn = AsnReader::Open(dir / "a.mmdb");
  ASSERT_TRUE(asn) << asn.error().message();
  auto record = (*asn)->Lookup(make_address("8.8.8.8"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->number, 15169u);
  EXPECT_EQ(record->organization, "Example LLC");
  EXPECT_FALSE((*asn)->Lookup(make_address("1.1.1.1")));
}

TEST(MaxMindDB, MalformedFilesAreErrors) {
  ScratchDir dir;
  velmora::testing::writeMmdb(dir / "good.mmdb", "country", {"1.0.0.0/24=AU"});
  auto good = velmora::testing::readFileBytes(dir / "good.mmdb");
  // The last case keeps the bytes from the metadata marker to the end, so the metadata is whole
  // but the search tree and data it describes are gone. That has to fail on open, not on a later
  // lookup.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not a database at all"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"metadata only", good.substr(good.find("\xAB\xCD\xEFMaxMind.com"))},
  };
  // The same file name is reused, which works because writeFile truncates: no bytes of a longer
  // earlier case remain.
  for (const auto& c : cases) {
    velmora::testing::writeFile(dir / "bad.mmdb", c.bytes);
    EXPECT_FALSE(CountryReader::Open(dir / "bad.mmdb")) << c.name;
  }
  EXPECT_FALSE(CountryReader::Open(dir / "missing.mmdb"));
}

TEST(MaxMindDB, RecordsThatListSeveralCodes) {
  ScratchDir dir;
  velmora::testing::MmdbData codes;
  codes.array(2).string("CN").string("HK");
  velmora::testing::writeFile(dir / "codes.mmdb", velmora::testing::oneNodeMmdb(codes));
  auto reader = CountryReader::Open(dir / "codes.mmdb");
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ((*reader)->LookupCodes(make_address("1.2.3.4")), (std::vector<std::string>{"cn", "hk"}));
  EXPECT_TRUE((*reader)->LookupCodes(make_address("200.1.1.1")).empty());
  EXPECT_TRUE((*reader)->LookupCodes(make_address("2001:db8::1")).empty());  // an IPv4-only database

  // A record pointing past the data, or data of the wrong shape, finds nothing.
  velmora::testing::writeFile(dir / "skewed.mmdb", velmora::testing::oneNodeMmdb(codes, 5000));
  // The skew makes the left record 1 + 16 + 5000 = 5017, while the data section holds just 8
  // bytes: two for the array header and three for each code.
  auto skewed = CountryReader::Open(dir / "skewed.mmdb");
  ASSERT_TRUE(skewed);  // the library checks pointers on lookup, not on open
  EXPECT_TRUE((*skewed)->LookupCodes(make_address("1.2.3.4")).empty());
  velmora::testing::MmdbData number;
  // A bare uint32 stands where the country reader looks for codes.
  number.uint(6, 42);
  velmora::testing::writeFile(dir / "number.mmdb", velmora::testing::oneNodeMmdb(number));
  auto odd = CountryReader::Open(dir / "number.mmdb");
  ASSERT_TRUE(odd);
  EXPECT_TRUE((*odd)->LookupCodes(make_address("1.2.3.4")).empty());
  // The array that satisfies the country reader is a wrong shape for the ASN reader, so the file
  // opens but the lookup has no record.
  auto asn = AsnReader::Open(dir / "codes.mmdb");
  ASSERT_TRUE(asn);
  EXPECT_FALSE((*asn)->Lookup(make_address("1.2.3.4")));
}

// The CN list has one entry of each kind, which is why its count is 4. In GOOGLE just the first of
// the two domains carries the attribute, so a selection by attribute has something to leave out.
std::string sampleSites() {
  using velmora::testing::SiteList;
  return velmora::testing::siteListFile({
      SiteList{"CN", {{2, "example.cn"}, {3, "full.example.org"}, {0, "baidu"}, {1, "^ads[0-9]+\\.net$"}}},
      SiteList{"GOOGLE", {{2, "google.com", {"ads"}}, {2, "youtube.com"}}},
  });
}

TEST(SiteList, KindsOfEntries) {
  auto cn = LoadGeoSiteList(sampleSites(), "cn");
  ASSERT_TRUE(cn) << cn.error().message();
  EXPECT_EQ((*cn)->Count(), 4u);
  struct Case {
    const char* host;
    bool matched;
  } cases[] = {
      {"example.cn", true},          {"www.example.cn", true}, {"badexample.cn", false}, {"full.example.org", true},
      {"a.full.example.org", false}, {"img.baidu.com", true},  {"ads12.net", true},      {"ads.net", false},
      {"EXAMPLE.CN", true},
  };
  for (const auto& c : cases) EXPECT_EQ((*cn)->Match(c.host), c.matched) << c.host;

  auto ads = LoadGeoSiteList(sampleSites(), "google@ads");
  ASSERT_TRUE(ads);
  EXPECT_TRUE((*ads)->Match("www.google.com"));
  EXPECT_FALSE((*ads)->Match("youtube.com"));

  auto missing = LoadGeoSiteList(sampleSites(), "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "list nowhere not found");
}

TEST(SiteList, MalformedBytesNeverCrash) {
  auto file = sampleSites();
  EXPECT_TRUE(ValidateGeoSiteFile(file));
  // Every truncation either fails cleanly or still decodes to whole entries.
  for (std::size_t n = 0; n < file.size(); ++n) {
    // The view shares the bytes of `file`, so the loaders are handed an end that falls inside a
    // field. The results are ignored because a cut between two entries may still be valid.
    auto cut = std::string_view(file).substr(0, n);
    (void)LoadGeoSiteList(cut, "cn");
    (void)ValidateGeoSiteFile(cut);
  }
  // Without its last byte the final list is one byte shorter than its length prefix says, so
  // validation has to notice the missing end.
  EXPECT_FALSE(ValidateGeoSiteFile(file.substr(0, file.size() - 1)));
  EXPECT_FALSE(ValidateGeoSiteFile(""));
  EXPECT_FALSE(ValidateGeoSiteFile("\x0B\x00"));  // a group: not used by the format
  // The bytes are well formed and the pattern alone is bad, so the error has to come from
  // compiling the expression while loading.
  auto badRegex = velmora::testing::siteListFile({{"X", {{1, "(unclosed"}}}});
  auto loaded = LoadGeoSiteList(badRegex, "x");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("invalid regular expression"), std::string::npos);
}

TEST(AddressList, PrefixesAndReverse) {
  auto file = velmora::testing::addressListFile({
      {"CN",
       {{{1, 2, 0, 0}, 16}, {{1, 2, 3, 0}, 24}, {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 32}}},
      {"NOTCN", {{{1, 2, 0, 0}, 16}}, true},
  });
  ASSERT_TRUE(ValidateGeoIPFile(file));
  auto cn = LoadGeoIPList(file, "cn");
  ASSERT_TRUE(cn) << cn.error().message();
  EXPECT_EQ((*cn)->Count(), 3u);
  EXPECT_TRUE((*cn)->Match(make_address("1.2.200.1")));
  EXPECT_FALSE((*cn)->Match(make_address("1.3.0.1")));
  EXPECT_TRUE((*cn)->Match(make_address("2001:db8:ffff::1")));
  EXPECT_FALSE((*cn)->Match(make_address("2001:db9::1")));
  auto notcn = LoadGeoIPList(file, "NOTCN");
  ASSERT_TRUE(notcn);
  EXPECT_FALSE((*notcn)->Match(make_address("1.2.0.1")));
  EXPECT_TRUE((*notcn)->Match(make_address("8.8.8.8")));

  EXPECT_FALSE(LoadGeoIPList(file, "jp"));
  auto badLength = velmora::testing::addressListFile({{"X", {{{1, 2, 3}, 8}}}});
  EXPECT_FALSE(ValidateGeoIPFile(badLength));
  auto badBits = velmora::testing::addressListFile({{"X", {{{1, 2, 3, 4}, 33}}}});
  EXPECT_FALSE(LoadGeoIPList(badBits, "x"));
}

// A local stand-in for the engine's HTTP client.
struct FakeFetch {
  // Answers by exact address; one that is not in the map gets the 404 error.
  std::map<std::string, Result<std::string>> bodies;
  std::vector<FetchRequest> requests;
  Fetcher fetcher() {
    // The function keeps a pointer to this object, so the object must stay in place while a store
    // can call it. The map is read at call time, which lets a test add or change a body after
    // configuring the store.
    return [this](const FetchRequest& request) -> Result<std::string> {
      // Recorded before the lookup, so failed downloads count as requests too.
      requests.push_back(request);
      auto it = bodies.find(request.url);
      if (it == bodies.end()) return fail("404 Not Found");
      return it->second;
    };
  }
};

class StoreTest : public ::testing::Test {
 protected:
  void configure(bool geodataMode = false) {
    Settings settings;
    settings.homeDir = dir_.path();
    settings.geodataMode = geodataMode;
    settings.urls = {"http://127.0.0.1:1/GeoIP.dat", "http://127.0.0.1:1/country.mmdb", "http://127.0.0.1:1/asn.mmdb",
                     "http://127.0.0.1:1/GeoSite.dat"};
    settings.fetch = fetch_.fetcher();
    store_.Configure(std::move(settings));
  }
  std::string countryBytes() {
    velmora::testing::writeMmdb(dir_ / "fixture.tmp", "country", {"1.0.0.0/24=AU"});
    auto bytes = velmora::testing::readFileBytes(dir_ / "fixture.tmp");
    std::filesystem::remove(dir_ / "fixture.tmp");
    return bytes;
  }
  std::size_t filesIn() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
  }

  ScratchDir dir_;
  FakeFetch fetch_;
  Store store_;
  velmora::testing::LogCapture logs_;
};

TEST_F(StoreTest, FileNamesIgnoreCaseInOrderOfPreference) {
  configure();
  EXPECT_EQ(store_.CountryPath(), dir_ / "geoip.mmdb");
  velmora::testing::writeFile(dir_ / "GEOIP.DB", "x");
  EXPECT_EQ(store_.CountryPath(), dir_ / "GEOIP.DB");
  velmora::testing::writeFile(dir_ / "country.MMDB", "x");
  EXPECT_EQ(store_.CountryPath(), dir_ / "country.MMDB");
  std::filesystem::create_directory(dir_ / "geosite.dat");  // a directory is not the file
  EXPECT_EQ(store_.GeoSitePath(), dir_ / "GeoSite.dat");
  velmora::testing::writeFile(dir_ / "asn.MMDB", "x");
  EXPECT_EQ(store_.AsnPath(), dir_ / "asn.MMDB");
}

TEST_F(StoreTest, MissingCountryDatabaseIsDownloaded) {
  fetch_.bodies["http://127.0.0.1:1/country.mmdb"] = countryBytes();
  configure();
  auto reader = store_.Country();
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ((*reader)->LookupCodes(make_address("1.0.0.1")), std::vector<std::string>{"au"});
  ASSERT_EQ(fetch_.requests.size(), 1u);
  EXPECT_EQ(fetch_.requests[0].timeout, std::chrono::seconds(90));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "geoip.mmdb"));
  EXPECT_EQ(std::filesystem::status(dir_ / "geoip.mmdb").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(filesIn(), 1u);  // no temporary file left behind
  EXPECT_TRUE(logs_.has("info", "Can't find MMDB, start download"));
  EXPECT_TRUE(logs_.has("info", "Load MMDB file: "));
  // Opened once: the second call neither downloads nor reopens.
  ASSERT_TRUE(store_.Country());
  EXPECT_EQ(fetch_.requests.size(), 1u);
}

TEST_F(StoreTest, FailedOrInvalidDownloadLeavesNothing) {
  configure();
  auto failed = store_.Country();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "can't download MMDB: 404 Not Found");

  fetch_.bodies["http://127.0.0.1:1/country.mmdb"] = std::string("<html>captive portal</html>");
  auto invalid = store_.Country();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message().rfind("can't download MMDB: downloaded file is invalid", 0), 0u)
      << invalid.error().message();
  EXPECT_EQ(filesIn(), 0u);
}

TEST_F(StoreTest, InvalidFileIsRemovedAndDownloadedAgain) {
  velmora::testing::writeFile(dir_ / "Country.mmdb", "garbage");
  fetch_.bodies["http://127.0.0.1:1/country.mmdb"] = countryBytes();
  configure();
  auto reader = store_.Country();
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE(logs_.has("warning", "MMDB invalid, remove and download"));
  EXPECT_EQ(fetch_.requests.size(), 1u);
  EXPECT_EQ(filesIn(), 1u);
  EXPECT_TRUE(CountryReader::Open(dir_ / "Country.mmdb"));
}

TEST_F(StoreTest, ListFilesInGeodataMode) {
  configure(true);
  EXPECT_TRUE(store_.GeodataMode());
  auto none = store_.GeoIP("cn");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "can't download GeoIP.dat: 404 Not Found");
  EXPECT_TRUE(logs_.has("info", "Can't find GeoIP.dat, start download"));

  fetch_.bodies["http://127.0.0.1:1/GeoIP.dat"] = velmora::testing::addressListFile({{"CN", {{{1, 2, 0, 0}, 16}}}});
  auto cn = store_.GeoIP("CN");
  ASSERT_TRUE(cn) << cn.error().message();
  EXPECT_TRUE((*cn)->Match(make_address("1.2.3.4")));
  EXPECT_TRUE(logs_.has("info", "Download GeoIP.dat finish"));

  velmora::testing::writeFile(dir_ / "geosite.DAT", "\xFF\xFF");
  fetch_.bodies["http://127.0.0.1:1/GeoSite.dat"] = sampleSites();
  auto site = store_.GeoSite("google");
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_TRUE((*site)->Match("www.youtube.com"));
  EXPECT_TRUE(logs_.has("warning", "GeoSite.dat invalid, remove and download: malformed site list file"));
  auto absent = store_.GeoSite("nowhere");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "list nowhere not found");
}

TEST_F(StoreTest, ValidFileIsNotDownloadedAgain) {
  velmora::testing::writeFile(dir_ / "GeoSite.dat", sampleSites());
  configure(true);
  ASSERT_TRUE(store_.EnsureGeoSiteFile());
  ASSERT_TRUE(store_.GeoSite("cn"));
  EXPECT_TRUE(fetch_.requests.empty());

  Settings noUrl;
  noUrl.homeDir = dir_.path() / "elsewhere";
  store_.Configure(noUrl);
  auto err = store_.EnsureGeoIPFile();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "can't download GeoIP.dat: no download address");

  store_.Configure({});
  auto noHome = store_.Country();
  ASSERT_FALSE(noHome);
  EXPECT_EQ(noHome.error().message(), "can't find MMDB: engine home directory not set");
}

}  // namespace
}  // namespace velmora::engine::geodata
