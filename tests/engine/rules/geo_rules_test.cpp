// GEOIP, IP-ASN and GEOSITE rules over databases the tests write themselves.
#include <gtest/gtest.h>

#include "tests/engine/component/geodata/fixtures.h"
#include "engine/component/geodata/geodata.h"
#include "tests/engine/component/geodata/log_capture.h"
#include "tests/engine/rules/helpers.h"

namespace velmora::engine::rules {
namespace {

using namespace testing;
using velmora::testing::ScratchDir;

// Gives each test its own directory of small databases and points the process-wide geodata store
// at it. The same two countries are written in both the MMDB and the list format, so a test can
// switch modes with configure() and expect the same answers for the same addresses.
class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::testing::writeMmdb(dir_ / "Country.mmdb", "country", {"1.0.0.0/24=AU", "8.8.8.0/24=US"});
    velmora::testing::writeMmdb(dir_ / "asn.mmdb", "asn", {"8.8.8.0/24=15169:Example LLC"});
    velmora::testing::writeFile(
        dir_ / "GeoSite.dat",
        velmora::testing::siteListFile({{"CN", {{2, "example.cn"}}}, {"ADS", {{0, "track"}, {3, "ads.example"}}}}));
    velmora::testing::writeFile(dir_ / "GeoIP.dat", velmora::testing::addressListFile(
                                                        {{"AU", {{{1, 0, 0, 0}, 24}}}, {"US", {{{8, 8, 8, 0}, 24}}}}));
    configure(false);
  }
  // The store outlives the test, so it goes back to default settings; otherwise later tests would
  // keep using this directory. This also covers a test that configured the store itself.
  void TearDown() override { geodata::Store::Global().Configure({}); }
  // Replaces the store's settings as a whole. Rules load their data while they are parsed, so call
  // this before building the rules that depend on it.
  void configure(bool geodataMode) {
    geodata::Settings settings;
    settings.homeDir = dir_.path();
    settings.geodataMode = geodataMode;
    geodata::Store::Global().Configure(settings);
  }
  ScratchDir dir_;
  velmora::testing::LogCapture logs_;
};

TEST_F(GeoRules, CountryDatabaseFillsTheCache) {
  auto au = rule("GEOIP,AU,P");
  // The code is written in upper case in one rule and in lower case in the other; both match, and
  // the cache holds it in lower case.
  auto us = rule("GEOIP,us,P");
  auto m = ipMeta("1.0.0.9");
  RuleMatchHelper helper;
  EXPECT_TRUE(au->Match(m, helper).first);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"au"});
  EXPECT_FALSE(us->Match(m, helper).first);  // answered from the cache

  // Once filled, the cache answers: the database is not asked again.
  auto cached = ipMeta("8.8.8.8");
  cached.DstGeoIP = {"au"};
  EXPECT_TRUE(au->Match(cached, helper).first);
  EXPECT_FALSE(us->Match(cached, helper).first);

  // A source rule fills SrcGeoIP and must leave DstGeoIP alone, or a later destination rule would
  // answer from the wrong address.
  auto src = rule("SRC-GEOIP,us,P");
  auto fromUs = hostMeta("example.com");
  fromUs.SrcIP = ip("8.8.8.1");
  EXPECT_TRUE(src->Match(fromUs, helper).first);
  EXPECT_EQ(fromUs.SrcGeoIP, std::vector<std::string>{"us"});
  EXPECT_TRUE(fromUs.DstGeoIP.empty());
  EXPECT_TRUE(logs_.has("info", "Load MMDB file: "));
}

TEST_F(GeoRules, GeodataModeListsAppendToTheCache) {
  // Has to precede the rules: the list is loaded while the rule is parsed, as the log line checked
  // below shows.
  configure(true);
  auto au = rule("GEOIP,au,P");
  auto us = rule("GEOIP,US,P");
  EXPECT_TRUE(logs_.has("info", "Finished initial GeoIP rule au => P, records: 1"));
  auto m = ipMeta("8.8.8.8");
  RuleMatchHelper helper;
  // A miss records nothing, so after both rules the cache holds only "us", added by the rule that
  // matched.
  EXPECT_FALSE(au->Match(m, helper).first);
  EXPECT_TRUE(us->Match(m, helper).first);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"us"});
  // Parsed directly because rule() would throw, and the test needs the error message. An unknown
  // code is refused when the rule is built, not when it is matched.
  auto missing = ParseRuleLine("GEOIP,zz,P");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "[GeoIP] country code zz not found");
}

TEST_F(GeoRules, AsnRecordsTheNumberAndOrganisation) {
  auto asn = rule("IP-ASN,15169,P");
  auto m = ipMeta("8.8.8.8");
  RuleMatchHelper helper;
  EXPECT_TRUE(asn->Match(m, helper).first);
  // The cached text is the number and the organisation joined by a space, while the rule itself
  // names only the number.
  EXPECT_EQ(m.DstIPASN, "15169 Example LLC");
  auto other = ipMeta("1.0.0.1");
  EXPECT_FALSE(asn->Match(other, helper).first);
  auto src = rule("IP-ASN,15169,P,src");
  auto fromAsn = hostMeta("example.com");
  fromAsn.SrcIP = ip("8.8.8.1");
  EXPECT_TRUE(src->Match(fromAsn, helper).first);
  EXPECT_EQ(fromAsn.SrcIPASN, "15169 Example LLC");
}

TEST_F(GeoRules, SiteLists) {
  auto cn = rule("GEOSITE,cn,Direct");
  EXPECT_TRUE(logs_.has("info", "Finished initial GeoSite rule cn => Direct, records: 1"));
  auto ads = rule("GEOSITE,ADS,REJECT");
  RuleMatchHelper helper;
  auto m = hostMeta("www.example.cn");
  EXPECT_TRUE(cn->Match(m, helper).first);
  // The ADS list holds "track" as a kind that matches inside a name, so "tracker.example.org" is
  // taken although no part of it equals "track".
  auto t = hostMeta("tracker.example.org");
  EXPECT_TRUE(ads->Match(t, helper).first);
  // A connection known only by address has no host to look up in a site list, so it cannot match.
  auto bare = ipMeta("1.0.0.1");
  EXPECT_FALSE(cn->Match(bare, helper).first);
  auto missing = ParseRuleLine("GEOSITE,nowhere,P");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "load GeoSite data error, list nowhere not found");
}

TEST_F(GeoRules, MissingDatabaseFailsTheBuild) {
  // An empty directory and no download address leave the store no way to get a database. Each rule
  // that needs one must then fail while it is parsed and also log the reason.
  ScratchDir empty;
  geodata::Settings settings;
  settings.homeDir = empty.path();
  geodata::Store::Global().Configure(settings);
  auto geoip = ParseRuleLine("GEOIP,au,P");
  ASSERT_FALSE(geoip);
  EXPECT_EQ(geoip.error().message(), "can't download MMDB: no download address");
  EXPECT_TRUE(logs_.has("error", "can't initial GeoIP: can't download MMDB: no download address"));
  EXPECT_FALSE(ParseRuleLine("IP-ASN,1,P"));
  EXPECT_TRUE(logs_.has("error", "can't initial ASN: "));
  EXPECT_FALSE(ParseRuleLine("GEOSITE,cn,P"));
  EXPECT_TRUE(logs_.has("error", "can't initial GeoSite: "));
  EXPECT_TRUE(ParseRuleLine("GEOIP,lan,P"));  // needs no database
}

}  // namespace
}  // namespace velmora::engine::rules
