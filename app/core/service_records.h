// The service's account records and the rules that decode them from its JSON answers.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QList>
#include <QString>

namespace velmora::app {

// These are plain value types for the account, plan, check-in and trial data that the rest of the
// program reads. Records that arrive as a whole have a static fromJson that returns a filled copy,
// while the smaller ones are held by value inside GrowthStatus. Member initialisers give numbers
// and flags a defined value even in a default-built record. Where "not given" must stay distinct
// from zero, the field is a std::optional, which has to be tested before it is dereferenced.
struct UserInfo {
  QString email;
  qint64 balance = 0;
  static UserInfo fromJson(const QJsonObject& o);
};

struct SubscriptionInfo {
  QString email;
  QString subscribeUrl;
  std::optional<QString> planName;
  std::optional<qint64> planId;
  bool isFreeTier = false;
  QString freePlanLabel;
  qint64 uploadBytes = 0;
  qint64 downloadBytes = 0;
  qint64 transferEnable = 0;
  // Empty and 0 are different states here, so test for a value before comparing it with a clock.
  std::optional<qint64> expiredAt;

  static SubscriptionInfo fromJson(const QJsonObject& o);

  // `nowSeconds` is the current Unix time; the overloads without it read the clock.
  bool expired(qint64 nowSeconds) const;
  bool expired() const;
  bool usable(qint64 nowSeconds) const;
  bool usable() const;
  qint64 remainingBytes() const;
  double usedRatio() const;
  QString planLabel() const;
};

struct PlanInfo {
  QString name;
  qint64 transferEnable = 0;
  // Each sale period carries its own price, and an empty one is not the same as a price of 0.
  std::optional<qint64> monthPrice;
  std::optional<qint64> quarterPrice;
  std::optional<qint64> halfYearPrice;
  std::optional<qint64> onetimePrice;

  static PlanInfo fromJson(const QJsonObject& o);
  bool isFreePlan() const;
  // Plans sold only as a one-time package at a price no one would pay are placeholders.
  bool isListed() const;
};

struct CheckinDay {
  QString label;
  bool checked = false;
  double totalGb = 0;
};

struct ReferralTier {
  QString plan;
  QString spec;
  QString cashback;
};

struct PersonalCoupon {
  QString code;
  QString name;
  qint64 discountPercent = 0;
  QString zheLabel;
  bool neverExpires = false;
};

struct TrialOffer {
  bool canClaim = false;
  qint64 eligibleGb = 5;
  qint64 hours = 72;
};

struct PartnerInfo {
  QString inviteCode;
  qint64 discountPercent = 0;
  qint64 commissionRate = 0;
  qint64 referredUsers = 0;
  qint64 paidOrders = 0;
  qint64 totalCommissionCents = 0;
};

struct LegacyNotice {
  QString bannerTitle;
  QString bannerDesc;
  QString ctaLabel;
  QString checkinHint;
  QString tierSuffix;
};

struct GrowthStatus {
  bool canCheckin = false;
  bool checkedInToday = false;
  double todayGb = 0;
  QString todayLuckLabel;
  qint64 streakDays = 0;
  // With no target the bonus below still reads 0, so use this field to tell whether a next step
  // exists.
  std::optional<qint64> nextStreakTarget;
  qint64 nextStreakBonusGb = 0;
  double totalGb = 0;
  QList<CheckinDay> weekCalendar;
  qint64 invitedRegisterCount = 0;
  double referralTrafficGb = 0;
  // Money is held as whole hundredths; formatYuan shows 1234 as ¥12.34.
  qint64 totalBalanceCents = 0;
  qint64 cashbackMinPct = 10;
  qint64 cashbackMaxPct = 20;
  QString shareCouponName;
  qint64 paidInviteBonusGb = 10;
  QList<ReferralTier> tiers;
  QList<PersonalCoupon> activeCoupons;
  std::optional<TrialOffer> trial;
  std::optional<PartnerInfo> partner;
  std::optional<LegacyNotice> legacyNotice;

  static GrowthStatus fromJson(const QJsonObject& o);
};

struct CheckinResult {
  // A default-built result already counts a one-day streak, whereas a default GrowthStatus has a
  // streak of 0.
  double baseGb = 0;
  qint64 streakBonusGb = 0;
  double totalGb = 0;
  qint64 streakDays = 1;
  QString luckLabel;
  static CheckinResult fromJson(const QJsonObject& o);
};

// "is_email_verify" of the guest configuration: required unless it is the number 0.
bool emailVerificationRequired(const QJsonObject& guestConfig);

}  // namespace velmora::app
