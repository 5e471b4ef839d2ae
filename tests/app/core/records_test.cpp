// Decoding of the service's records, the offline node list, custom sites and versions.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include "app/core/prefs_store.h"
#include "app/core/service_records.h"
#include "app/core/subscription.h"
#include "app/core/update_check.h"

using namespace velmora::app;

namespace {

// Literal JSON and YAML texts go through the decoders, and the resulting fields, defaults and
// derived values are compared, with no network involved. The obj helper parses a literal; text
// that is not a JSON object gives an empty one, so a typing slip in a literal shows up as default
// values rather than as a parse error. Larger rule sets are tables: a slot ending in _data
// supplies rows to the slot of the same name. The tests can run in any order, but the claim of the
// automatic update check at the end works once per process.
QJsonObject obj(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

}  // namespace

class RecordsTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this slot first and then runs subscriptionDecoding once per row. The values of a
  // row must follow the order and the types of the columns.
  void subscriptionDecoding_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("freeTier");
    QTest::addColumn<bool>("expired");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<qint64>("remaining");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QString>("label");
    // "now" is 1,000,000 in these rows.
    QTest::newRow("paid plan") << "{\"plan_id\":2,\"plan\":{\"name\":\"季付\"},\"u\":10,\"d\":20,\"transfer_enable\":"
                                  "100,\"expired_at\":2000000}"
                               << false << false << true << qint64(70) << 0.3 << "季付";
    // The flag says false, yet a quota of 1073741824 bytes (1 GiB) without a plan_id makes this a
    // free tier.
    QTest::newRow("free tier by quota") << "{\"is_free_tier\":false,\"transfer_enable\":1073741824}" << true << false
                                        << true << qint64(1073741824) << 0.0 << "体验流量";
    QTest::newRow("own free label") << "{\"transfer_enable\":5,\"free_plan_label\":\"Quillo 体验\"}" << true << false
                                    << true << qint64(5) << 0.0 << "Quillo 体验";
    // Not expired, but with neither a plan nor a quota it is still not usable.
    QTest::newRow("nothing bought") << "{}" << false << false << false << qint64(0) << 0.0 << "暂未开通";
    // 999999 lies one below now. Expiry takes away usability but leaves the remaining bytes at 10.
    QTest::newRow("expired") << "{\"plan_id\":1,\"expired_at\":999999,\"transfer_enable\":10}" << false << true << false
                             << qint64(10) << 0.0 << "暂未开通";
    // The boundary: an expiry equal to now already counts as expired.
    QTest::newRow("expires this second") << "{\"plan_id\":1,\"expired_at\":1000000}" << false << true << false
                                         << qint64(0) << 0.0 << "暂未开通";
    // A plan_id is enough to be usable here, even with no quota given.
    QTest::newRow("expired_at 0 never expires")
        << "{\"plan_id\":1,\"expired_at\":0}" << false << false << true << qint64(0) << 0.0 << "暂未开通";
    // 80 + 80 used of 100 gives 0 remaining, not -60, and a ratio of 1.0, not 1.6. The null plan
    // name falls back to the default label.
    QTest::newRow("overused clamps")
        << "{\"plan_id\":1,\"u\":80,\"d\":80,\"transfer_enable\":100,\"plan\":{\"name\":null}}" << false << false
        << true << qint64(0) << 1.0 << "暂未开通";
    // Text in place of the plan object is ignored, while plan_id 3 still makes the record usable.
    // A quota of 0 must give the ratio 0.0 rather than a division by zero.
    QTest::newRow("plan not an object") << "{\"plan\":\"gold\",\"plan_id\":3,\"transfer_enable\":0}" << false << false
                                        << true << qint64(0) << 0.0 << "暂未开通";
    // The flag wins over plan_id 4, and an empty free label gives way to the default one.
    QTest::newRow("flagged free tier with plan") << "{\"is_free_tier\":true,\"plan_id\":4,\"free_plan_label\":\"\"}"
                                                 << true << false << true << qint64(0) << 0.0 << "体验流量";
  }
  void subscriptionDecoding() {
    QFETCH(QString, json);
    QFETCH(bool, freeTier);
    QFETCH(bool, expired);
    QFETCH(bool, usable);
    QFETCH(qint64, remaining);
    QFETCH(double, ratio);
    QFETCH(QString, label);
    const SubscriptionInfo s = SubscriptionInfo::fromJson(QJsonDocument::fromJson(json.toUtf8()).object());
    // The time is passed in, so the rows on either side of the expiry do not depend on the clock.
    constexpr qint64 kNow = 1000000;
    QCOMPARE(s.isFreeTier, freeTier);
    QCOMPARE(s.expired(kNow), expired);
    QCOMPARE(s.usable(kNow), usable);
    QCOMPARE(s.remainingBytes(), remaining);
    // In the paid plan row 10 + 20 of 100 are used, which leaves 70 and the ratio 0.3. QCOMPARE
    // allows doubles a small tolerance, so the quotient need not match the literal bit for bit.
    QCOMPARE(s.usedRatio(), ratio);
    QCOMPARE(s.planLabel(), label);
  }

  void subscriptionFields() {
    const SubscriptionInfo s = SubscriptionInfo::fromJson(
        obj("{\"email\":\"a@b.c\",\"subscribe_url\":\"https://x/"
            "s?token=1\",\"plan_id\":7.9,\"u\":1.5,\"d\":2,\"transfer_enable\":10,\"expired_at\":null}"));
    QCOMPARE(s.email, QStringLiteral("a@b.c"));
    QCOMPARE(s.subscribeUrl, QStringLiteral("https://x/s?token=1"));
    // Fractions are cut off, not rounded: 7.9 becomes 7, and the upload of 1.5 becomes 1.
    QCOMPARE(s.planId, std::optional<qint64>(7));
    QCOMPARE(s.uploadBytes, 1);
    // A JSON null leaves the optional empty instead of turning into a number.
    QVERIFY(!s.expiredAt.has_value());
    QCOMPARE(s.freePlanLabel, QStringLiteral("体验流量"));
  }

  void planFilter_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("free");
    QTest::newRow("one-time 9,999,999") << "{\"onetime_price\":9999999}" << true << false;
    // With the row above this fixes the limit: 9999999 is still listed, 10000000 is not.
    QTest::newRow("one-time 10,000,000") << "{\"onetime_price\":10000000}" << false << false;
    // An ordinary monthly price keeps the plan listed although the one-time price is at the limit.
    QTest::newRow("monthly beside a huge one-time")
        << "{\"month_price\":1000,\"onetime_price\":10000000}" << true << false;
    QTest::newRow("free") << "{\"onetime_price\":0}" << true << true;
    // An absent price is not a price of 0: the plan is listed but not free.
    QTest::newRow("no prices at all") << "{}" << true << false;
    // If the null monthly price counted as a real one, the one-time price of 0 might no longer
    // make the plan free.
    QTest::newRow("null prices count as absent") << "{\"month_price\":null,\"onetime_price\":0}" << true << true;
  }
  void planFilter() {
    QFETCH(QString, json);
    QFETCH(bool, listed);
    QFETCH(bool, free);
    const PlanInfo p = PlanInfo::fromJson(QJsonDocument::fromJson(json.toUtf8()).object());
    QCOMPARE(p.isListed(), listed);
    QCOMPARE(p.isFreePlan(), free);
  }

  void growthDefaultsAndLenientNumbers() {
    // An empty answer must still give values fit to show: plain fields get defaults, while whole
    // sections such as trial and partner stay empty optionals.
    const GrowthStatus empty = GrowthStatus::fromJson({});
    QCOMPARE(empty.cashbackMinPct, 10);
    QCOMPARE(empty.cashbackMaxPct, 20);
    QCOMPARE(empty.shareCouponName, QStringLiteral("LUMO分享卡"));
    QCOMPARE(empty.paidInviteBonusGb, 10);
    QVERIFY(!empty.trial && !empty.partner && !empty.legacyNotice && !empty.nextStreakTarget);
    QCOMPARE(empty.todayGb, 0.0);

    // The types are mixed on purpose: numbers as text, booleans where numbers belong, and a text
    // among the calendar entries.
    const GrowthStatus g = GrowthStatus::fromJson(obj(
        "{\n"
        "      "
        "\"checkin\":{\"can_checkin\":true,\"checked_in_today\":\"true\",\"streak_days\":4,\"next_streak_target\":7,\n"
        "                 \"today_record\":{\"total_gb\":1.5,\"luck_label\":\"小有收获\"},\n"
        "                 "
        "\"week_calendar\":[{\"label\":\"一\",\"checked\":true,\"total_gb\":0.5},\"junk\",{\"label\":\"二\"}]},\n"
        "      "
        "\"referral\":{\"cashback_min_pct\":\"15\",\"cashback_max_pct\":true,\"paid_invite_bonus_gb\":\"x\",\"tiers\":["
        "{\"plan\":\"月付\",\"spec\":\"100G\",\"cashback\":3}]},\n"
        "      \"coupons\":{\"active\":[{\"code\":\"C1\",\"discount_percent\":\"12\",\"never_expires\":1}]},\n"
        "      \"trial\":{\"can_claim\":true},\n"
        "      "
        "\"partner\":{\"is_partner\":true,\"invite_code\":\"P1\",\"discount_percent\":\"8\",\"commission_rate\":12.7},"
        "\n"
        "      \"legacy_notice\":{\"banner_title\":\"T\"}}"));
    QVERIFY(g.canCheckin);
    QVERIFY(!g.checkedInToday);  // only the boolean true counts
    QCOMPARE(g.todayGb, 1.5);
    QCOMPARE(g.todayLuckLabel, QStringLiteral("小有收获"));
    QCOMPARE(g.nextStreakTarget, std::optional<qint64>(7));
    // Three entries came in. The text "junk" is skipped, and the one with just a label is kept.
    QCOMPARE(g.weekCalendar.size(), 2);
    // Number fields are lenient: the text "15" is parsed.
    QCOMPARE(g.cashbackMinPct, 15);
    // A boolean is taken as a number too, so true gives 1 and not the default of 20.
    QCOMPARE(g.cashbackMaxPct, 1);
    // The text "x" cannot be parsed, so the default of 10 remains.
    QCOMPARE(g.paidInviteBonusGb, 10);
    QCOMPARE(g.tiers.first().cashback, QStringLiteral("3"));
    QCOMPARE(g.activeCoupons.first().discountPercent, 12);
    // The record holds the number 1, which does not count as true, whereas number fields do accept
    // booleans.
    QVERIFY(!g.activeCoupons.first().neverExpires);
    // The trial section holds just can_claim, so 5 here and 72 below are defaults.
    QCOMPARE(g.trial->eligibleGb, 5);
    QCOMPARE(g.trial->hours, 72);
    QCOMPARE(g.partner->inviteCode, QStringLiteral("P1"));
    QCOMPARE(g.partner->discountPercent, 8);
    QCOMPARE(g.partner->commissionRate, 12);
    QCOMPARE(g.legacyNotice->bannerTitle, QStringLiteral("T"));

    // With is_partner false the whole section is dropped, even though it carries an invite code.
    QVERIFY(!GrowthStatus::fromJson(obj("{\"partner\":{\"is_partner\":false,\"invite_code\":\"P\"}}")).partner);
  }

  void smallRecords() {
    // A balance sent as text is parsed; one that is not a number, as in the next check, gives 0.
    QCOMPARE(UserInfo::fromJson(obj("{\"email\":\"u@v.w\",\"balance\":\"250\"}")).balance, 250);
    QCOMPARE(UserInfo::fromJson(obj("{\"balance\":\"abc\"}")).balance, 0);
    const CheckinResult r = CheckinResult::fromJson({});
    // An empty check-in answer still counts as a streak of one day.
    QCOMPARE(r.streakDays, 1);
    QCOMPARE(r.luckLabel, QStringLiteral("稳稳到手"));
    // Verification is required unless the answer clearly turns it off. The number 0 does so; a
    // missing field, 1 and the text "0" do not.
    QVERIFY(emailVerificationRequired({}));
    QVERIFY(emailVerificationRequired(obj("{\"is_email_verify\":1}")));
    QVERIFY(emailVerificationRequired(obj("{\"is_email_verify\":\"0\"}")));
    QVERIFY(!emailVerificationRequired(obj("{\"is_email_verify\":0}")));
  }

  void quickSites() {
    QVERIFY(decodeQuickSites(QStringLiteral("[]")).isEmpty());
    QVERIFY(decodeQuickSites(QStringLiteral("not json")).isEmpty());
    QVERIFY(decodeQuickSites(QStringLiteral("{\"id\":\"x\"}")).isEmpty());
    // One incomplete entry and one that is no object: nothing of the list is salvaged.
    QVERIFY(decodeQuickSites(QStringLiteral("[{\"id\":\"a\"},3]")).isEmpty());
    const QList<QuickSite> sites =
        decodeQuickSites(QStringLiteral("[{\"id\":\"custom_1\",\"name\":\"Git\",\"url\":\"https://g\"}]"));
    QCOMPARE(sites.size(), 1);
    // The record gives just id, name and url, so the label, colour and category checked here are
    // defaults.
    QCOMPARE(sites[0].shortLabel, QStringLiteral("WEB"));
    QCOMPARE(sites[0].colorValue, 0xfff97316u);
    QCOMPARE(sites[0].category, QStringLiteral("自定义"));
    // The flag comes from the record and is not derived from the id, although that begins with
    // custom_.
    QVERIFY(!sites[0].isCustom);
    QVERIFY(!sites[0].androidPackage);

    const QuickSite s{"custom_9", "Docs", "DO", "https://d", std::nullopt, 0xFF10B981u, QStringLiteral("自定义"), true};
    const QString text = encodeQuickSites({s});
    const QJsonObject first = QJsonDocument::fromJson(text.toUtf8()).array().at(0).toObject();
    QCOMPARE(first.size(), 8);
    // isNull is true for a stored null but not for a missing key, so this proves the key is
    // written even when there is no package.
    QVERIFY(first.value("androidPackage").isNull());
    QCOMPARE(decodeQuickSites(text), (QList<QuickSite>{s}));
  }

  void offlineNodesExample() {
    const QString yaml = QStringLiteral(
        "proxies:\n"
        "  - {name: 香港 01, type: vless, server: a}\n"
        "  - name: '日本 Hy2'\n"
        "    type: hysteria2\n"
        "  - name: 美国 01\n"
        "    type: vless\n"
        "proxy-groups:\n"
        "  - name: 节点选择\n"
        "    type: select\n");
    const auto nodes = parseNodesFromYaml(yaml);
    QVERIFY(nodes);
    // Three proxies and the automatic entry put before them. The group under proxy-groups adds no
    // node.
    QCOMPARE(nodes->size(), 4);
    QCOMPARE(nodes->at(0), (ProxyNode{QStringLiteral("♻️ 自动选择"), "URLTest", "", 0, true}));
    // Types are rewritten for display: vless becomes VLESS and hysteria2 becomes Hysteria2.
    QCOMPARE(nodes->at(1), (ProxyNode{QStringLiteral("香港 01"), "VLESS", "", 0, false}));
    QCOMPARE(nodes->at(2), (ProxyNode{QStringLiteral("日本 Hy2"), "Hysteria2", "", 0, false}));
    QCOMPARE(nodes->at(3), (ProxyNode{QStringLiteral("美国 01"), "VLESS", "", 0, false}));
  }

  void offlineNodesRules_data() {
    QTest::addColumn<QString>("yaml");
    QTest::addColumn<QStringList>("names");  // without the automatic entry; empty means no list
    QTest::addColumn<QStringList>("types");
    QTest::newRow("type in capitals on the entry line") << "proxies:\n  - {name: A, type: Hysteria2}\n"
                                                        << QStringList{"A"} << QStringList{"Hysteria2"};
    // The bare 香港节点 is dropped, while 香港节点-01 stays, as does the quota note. Entries without a
    // type become VLESS, and no proxies heading is needed.
    QTest::newRow("node word filter") << "  - {name: 香港节点-01}\n  - {name: 香港节点}\n  - {name: 剩余流量 10G}\n"
                                      << QStringList{QStringLiteral("香港节点-01"), QStringLiteral("剩余流量 10G")}
                                      << QStringList{"VLESS", "VLESS"};
    QTest::newRow("duplicate once") << "  - {name: A}\n  - {name: A}\n" << QStringList{"A"} << QStringList{"VLESS"};
    // The rule line also starts with a dash but has no name. Without names there is no list at
    // all, not even one with the automatic entry.
    QTest::newRow("no names") << "proxies: []\nrules:\n  - MATCH,DIRECT\n" << QStringList{} << QStringList{};
    // Here proxy-groups opens the text and the scan goes on, unlike in the last row. The names 🚀
    // 节点选择 and 谷歌服务 are filtered out and Media remains.
    QTest::newRow("groups at index 0 do not stop")
        << "proxy-groups:\n  - name: 🚀 节点选择\n  - name: Media\n  - name: 谷歌服务\n"
        << QStringList{"Media"} << QStringList{"VLESS"};
    QTest::newRow("last line without line feed") << "  - name: B" << QStringList{"B"} << QStringList{"VLESS"};
    // Without a type field, Hy2 in the name decides the type.
    QTest::newRow("Hy2 in the name") << "  - name: x Hy2\n" << QStringList{"x Hy2"} << QStringList{"Hysteria2"};
    QTest::newRow("stop after groups") << "proxies:\n  - {name: A}\nproxy-groups:\n  - {name: G}\n"
                                       << QStringList{"A"} << QStringList{"VLESS"};
  }
  void offlineNodesRules() {
    QFETCH(QString, yaml);
    QFETCH(QStringList, names);
    QFETCH(QStringList, types);
    const auto nodes = parseNodesFromYaml(yaml);
    // An empty optional must not be dereferenced, so these rows end here.
    if (names.isEmpty()) {
      QVERIFY(!nodes);
      return;
    }
    QVERIFY(nodes);
    QStringList gotNames, gotTypes;
    // Index 0 holds the automatic entry, which the rows leave out.
    for (qsizetype i = 1; i < nodes->size(); ++i) {
      gotNames << nodes->at(i).name;
      gotTypes << nodes->at(i).type;
    }
    QCOMPARE(gotNames, names);
    QCOMPARE(gotTypes, types);
  }

  void offlineNodesFromSampleSubscription() {
    // The path is a macro that must be defined when the test is built.
    QFile f(QStringLiteral(VELMORA_SAMPLE_SUBSCRIPTION));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const auto nodes = parseNodesFromYaml(QString::fromUtf8(f.readAll()));
    QVERIFY(nodes);
    QStringList names;
    for (const ProxyNode& n : *nodes) names << n.name;
    // The order counts as well. Notes on quota and expiry are written as proxies in the sample and
    // stay in the list.
    QCOMPARE(names, (QStringList{QStringLiteral("♻️ 自动选择"), QStringLiteral("香港 01"), QStringLiteral("香港 02"),
                                 QStringLiteral("日本 Hy2"), QStringLiteral("日本 01"), QStringLiteral("台湾 01"),
                                 QStringLiteral("美国 Hy2"), QStringLiteral("美国 01"), QStringLiteral("新加坡 01"),
                                 QStringLiteral("剩余流量：97.5 GB"), QStringLiteral("套餐到期：2027-06-30")}));
    QCOMPARE(nodes->at(3).type, QStringLiteral("Hysteria2"));
  }

  // The rows are set against an own version of 2.0.1; when that changes, they have to change with
  // it.
  void versionComparison_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("newer");
    QTest::newRow("same") << "2.0.1" << false;
    // A further part of 0 does not make a version newer.
    QTest::newRow("trailing zero") << "2.0.1.0" << false;
    QTest::newRow("shorter") << "2.0" << false;
    QTest::newRow("2.0.10") << "2.0.10" << true;
    // The second part decides, 1 over 0, so the missing third part does not matter.
    QTest::newRow("2.1") << "2.1" << true;
    QTest::newRow("3") << "3" << true;
    // The first part decides, 1 under 2, however large the later ones are.
    QTest::newRow("1.9.9") << "1.9.9" << false;
    // A part that is not a number must not lead to an update being offered.
    QTest::newRow("non-numeric part") << "2.0.x" << false;
    // Blanks are dropped around each part, which gives 2.0.2.
    QTest::newRow("blanks around parts") << " 2 . 0 . 2 " << true;
    QTest::newRow("empty") << "" << false;
  }
  void versionComparison() {
    QFETCH(QString, version);
    QFETCH(bool, newer);
    QCOMPARE(isNewerVersion(version), newer);
  }

  void releaseFileRules() {
    const QString origin = QStringLiteral("https://svc.example");
    QCOMPARE(releaseDownloadAddress(obj("{\"version\":\"2.1\",\"download_url\":\"https://d/x.exe\"}"), origin),
             QStringLiteral("https://d/x.exe"));
    // A null address counts as absent, so the search goes on to apk_url.
    QCOMPARE(releaseDownloadAddress(obj("{\"installer_url\":null,\"apk_url\":\"https://d/a\"}"), origin),
             QStringLiteral("https://d/a"));
    // With no address in the record, one is built from the origin and a fixed path.
    QCOMPARE(releaseDownloadAddress(obj("{\"version\":\"2.1\"}"), origin),
             QStringLiteral("https://svc.example/downloads/windows/Velmora-Windows-latest-Setup.exe"));
    QCOMPARE(releaseNotes({}), QStringLiteral("优化加速性能与客户端体验，建议立即升级！"));

    // A version of blanks counts as none, and the automatic check then offers nothing.
    QVERIFY(!automaticUpdateOffer(obj("{\"version\":\"   \"}"), origin));
    QVERIFY(!automaticUpdateOffer(std::nullopt, origin));
    // The offer carries the trimmed version, without the blanks of the record.
    QCOMPARE(automaticUpdateOffer(obj("{\"version\":\" 2.2.0 \",\"notes\":\"n\"}"), origin)->version,
             QStringLiteral("2.2.0"));
    // On request a missing version counts as the own one: up to date.
    QVERIFY(!requestedUpdateOffer(obj("{\"notes\":\"n\"}"), origin));
    QVERIFY(requestedUpdateOffer(obj("{\"version\":\"9\"}"), origin));
    // The first claim succeeds and later ones fail for as long as the process runs, so a test that
    // claimed earlier in this program would break this line.
    QVERIFY(claimAutomaticUpdateCheck());
    QVERIFY(!claimAutomaticUpdateCheck());
  }
};

QTEST_GUILESS_MAIN(RecordsTest)
#include "records_test.moc"
