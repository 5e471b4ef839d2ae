// The service's account records and the rules that decode them from its JSON answers.
// Each record is a value type the screens read directly; optional members and nested
// lists are offered to QML as null or as lists of values.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace velmora::app {

namespace detail {
// Copies each item into its own QVariant, keeping order and length, so QML can read the gadget
// properties of the elements. T must be a type QVariant can hold.
template <class T>
QVariantList variantList(const QList<T>& items) {
  QVariantList out;
  out.reserve(items.size());
  for (const T& item : items) out.append(QVariant::fromValue(item));
  return out;
}
// An unset optional becomes an invalid QVariant, while a set one is wrapped even when it holds 0
// or an empty value, so the two cases stay distinct.
template <class T>
QVariant variantOrNull(const std::optional<T>& value) {
  return value ? QVariant::fromValue(*value) : QVariant();
}
}  // namespace detail

// A gadget rather than a QObject: it is copied as a plain value and has no change signals, so a
// new state means a new record.
struct UserInfo {
  // Q_GADGET leaves the access level private, so the public: below is required here and in the
  // later records. With private members the record would stop being an aggregate, and the brace
  // initialization in fromJson would not compile.
  Q_GADGET
  Q_PROPERTY(QString email MEMBER email)
  Q_PROPERTY(qint64 balance MEMBER balance)

 public:
  QString email;
  qint64 balance = 0;
  static UserInfo fromJson(const QJsonObject& o);
  // Defaulted comparison covers every member, so a newly added one takes part without further
  // work.
  bool operator==(const UserInfo&) const = default;
};

// Holds the decoded subscription and the rules over it. Optional members cannot be bound as MEMBER
// properties in a useful form, so QML gets them through the READ helpers at the end, which replace
// an unset value with a plain one.
struct SubscriptionInfo {
  Q_GADGET
  Q_PROPERTY(QString email MEMBER email)
  Q_PROPERTY(QString subscribeUrl MEMBER subscribeUrl)
  // Empty when the account has no plan.
  Q_PROPERTY(QString planName READ planNameText)
  // -1 when the account has no plan.
  Q_PROPERTY(qint64 planId READ planIdOrNone)
  Q_PROPERTY(bool isFreeTier MEMBER isFreeTier)
  Q_PROPERTY(QString freePlanLabel MEMBER freePlanLabel)
  Q_PROPERTY(qint64 uploadBytes MEMBER uploadBytes)
  Q_PROPERTY(qint64 downloadBytes MEMBER downloadBytes)
  Q_PROPERTY(qint64 transferEnable MEMBER transferEnable)
  // Unix seconds; 0 when the subscription does not expire.
  Q_PROPERTY(qint64 expiredAt READ expiredAtOrZero)
  Q_PROPERTY(qint64 remainingBytes READ remainingBytes)
  Q_PROPERTY(double usedRatio READ usedRatio)
  Q_PROPERTY(QString planLabel READ planLabel)

 public:
  QString email;
  QString subscribeUrl;
  // Unset and empty are stored differently, but planLabel() treats them alike.
  std::optional<QString> planName;
  std::optional<qint64> planId;
  // Settled once in fromJson, partly from planId and transferEnable; changing those members later
  // does not update it.
  bool isFreeTier = false;
  QString freePlanLabel;
  qint64 uploadBytes = 0;
  qint64 downloadBytes = 0;
  // The allowance in bytes; uploadBytes and downloadBytes both count against it.
  qint64 transferEnable = 0;
  // Unix seconds. A stored 0 means the same as unset.
  std::optional<qint64> expiredAt;

  static SubscriptionInfo fromJson(const QJsonObject& o);

  // `nowSeconds` is the current Unix time; the overloads without it read the clock.
  bool expired(qint64 nowSeconds) const;
  // The result can change as time passes although no member does, so a caller keeping it must ask
  // again. Pass one nowSeconds to several checks to have them agree on the moment.
  bool expired() const;
  bool usable(qint64 nowSeconds) const;
  bool usable() const;
  // Never negative, and never more than a positive allowance.
  qint64 remainingBytes() const;
  // Between 0 and 1; an allowance below 1 byte gives 0, not 1.
  double usedRatio() const;
  QString planLabel() const;

  QString planNameText() const { return planName.value_or(QString()); }
  qint64 planIdOrNone() const { return planId.value_or(-1); }
  // Merges unset and 0, which expired() treats the same way.
  qint64 expiredAtOrZero() const { return expiredAt.value_or(0); }
  bool operator==(const SubscriptionInfo&) const = default;
};

// A plan on offer. Which prices are present, not just their amounts, decides how isFreePlan() and
// isListed() classify it.
struct PlanInfo {
  Q_GADGET
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(qint64 transferEnable MEMBER transferEnable)
  // Prices in cents; null when the plan is not sold for that period.
  Q_PROPERTY(QVariant monthPrice READ monthPriceValue)
  Q_PROPERTY(QVariant quarterPrice READ quarterPriceValue)
  Q_PROPERTY(QVariant halfYearPrice READ halfYearPriceValue)
  Q_PROPERTY(QVariant onetimePrice READ onetimePriceValue)
  Q_PROPERTY(bool isFreePlan READ isFreePlan)
  Q_PROPERTY(bool isListed READ isListed)

 public:
  QString name;
  qint64 transferEnable = 0;
  // Unset means not sold for this period, whereas 0 is a real price; replacing the optionals with
  // a default of 0 would break both rules below.
  std::optional<qint64> monthPrice;
  std::optional<qint64> quarterPrice;
  std::optional<qint64> halfYearPrice;
  std::optional<qint64> onetimePrice;

  static PlanInfo fromJson(const QJsonObject& o);
  bool isFreePlan() const;
  // Plans sold only as a one-time package at a price no one would pay are placeholders.
  bool isListed() const;

  // A price of 0 reaches QML as the number 0, not as null, so screens should test for null rather
  // than for a false value.
  QVariant monthPriceValue() const { return detail::variantOrNull(monthPrice); }
  QVariant quarterPriceValue() const { return detail::variantOrNull(quarterPrice); }
  QVariant halfYearPriceValue() const { return detail::variantOrNull(halfYearPrice); }
  QVariant onetimePriceValue() const { return detail::variantOrNull(onetimePrice); }
  bool operator==(const PlanInfo&) const = default;
};

// One entry of GrowthStatus::weekCalendar. GrowthStatus::fromJson fills it by position, so
// reordering the members means changing that code too.
struct CheckinDay {
  Q_GADGET
  Q_PROPERTY(QString label MEMBER label)
  Q_PROPERTY(bool checked MEMBER checked)
  Q_PROPERTY(double totalGb MEMBER totalGb)

 public:
  QString label;
  bool checked = false;
  double totalGb = 0;
  bool operator==(const CheckinDay&) const = default;
};

// One entry of GrowthStatus::tiers. All three members are text, cashback included, so the compiler
// cannot catch a changed order in the positional initialization.
struct ReferralTier {
  Q_GADGET
  Q_PROPERTY(QString plan MEMBER plan)
  Q_PROPERTY(QString spec MEMBER spec)
  Q_PROPERTY(QString cashback MEMBER cashback)

 public:
  QString plan;
  QString spec;
  QString cashback;
  bool operator==(const ReferralTier&) const = default;
};

// One entry of GrowthStatus::activeCoupons. The percentage and zheLabel are decoded separately and
// neither is computed from the other, so they agree only as far as the service's answer does.
struct PersonalCoupon {
  Q_GADGET
  Q_PROPERTY(QString code MEMBER code)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(qint64 discountPercent MEMBER discountPercent)
  Q_PROPERTY(QString zheLabel MEMBER zheLabel)
  Q_PROPERTY(bool neverExpires MEMBER neverExpires)

 public:
  QString code;
  QString name;
  qint64 discountPercent = 0;
  QString zheLabel;
  bool neverExpires = false;
  bool operator==(const PersonalCoupon&) const = default;
};

// Present in GrowthStatus when the answer has a trial object; canClaim then tells whether it can
// be taken. The defaults repeat the fallbacks in GrowthStatus::fromJson, so change both together.
struct TrialOffer {
  Q_GADGET
  Q_PROPERTY(bool canClaim MEMBER canClaim)
  Q_PROPERTY(qint64 eligibleGb MEMBER eligibleGb)
  Q_PROPERTY(qint64 hours MEMBER hours)

 public:
  bool canClaim = false;
  qint64 eligibleGb = 5;
  qint64 hours = 72;
  bool operator==(const TrialOffer&) const = default;
};

// Has no member saying whether the account is a partner: GrowthStatus::partner is set just for
// those, so its presence is the answer.
struct PartnerInfo {
  Q_GADGET
  Q_PROPERTY(QString inviteCode MEMBER inviteCode)
  Q_PROPERTY(qint64 discountPercent MEMBER discountPercent)
  Q_PROPERTY(qint64 commissionRate MEMBER commissionRate)
  Q_PROPERTY(qint64 referredUsers MEMBER referredUsers)
  Q_PROPERTY(qint64 paidOrders MEMBER paidOrders)
  Q_PROPERTY(qint64 totalCommissionCents MEMBER totalCommissionCents)

 public:
  QString inviteCode;
  qint64 discountPercent = 0;
  qint64 commissionRate = 0;
  qint64 referredUsers = 0;
  qint64 paidOrders = 0;
  // Whole cents: 12345 stands for 123.45.
  qint64 totalCommissionCents = 0;
  bool operator==(const PartnerInfo&) const = default;
};

// Wording supplied by the service, with no fallback texts passed when it is decoded, so a screen
// should be ready for empty strings.
struct LegacyNotice {
  Q_GADGET
  Q_PROPERTY(QString bannerTitle MEMBER bannerTitle)
  Q_PROPERTY(QString bannerDesc MEMBER bannerDesc)
  Q_PROPERTY(QString ctaLabel MEMBER ctaLabel)
  Q_PROPERTY(QString checkinHint MEMBER checkinHint)
  Q_PROPERTY(QString tierSuffix MEMBER tierSuffix)

 public:
  QString bannerTitle;
  QString bannerDesc;
  QString ctaLabel;
  QString checkinHint;
  QString tierSuffix;
  bool operator==(const LegacyNotice&) const = default;
};

// Gathers check-in, referral, coupon, trial, partner and notice data from one answer. Plain
// members are bound directly, while lists and optionals go through the READ helpers, which build a
// new QVariant or list on each call; QML that loops over a list does better to read the property
// once.
struct GrowthStatus {
  Q_GADGET
  Q_PROPERTY(bool canCheckin MEMBER canCheckin)
  Q_PROPERTY(bool checkedInToday MEMBER checkedInToday)
  Q_PROPERTY(double todayGb MEMBER todayGb)
  Q_PROPERTY(QString todayLuckLabel MEMBER todayLuckLabel)
  Q_PROPERTY(qint64 streakDays MEMBER streakDays)
  // Null when there is no further streak target.
  Q_PROPERTY(QVariant nextStreakTarget READ nextStreakTargetValue)
  Q_PROPERTY(qint64 nextStreakBonusGb MEMBER nextStreakBonusGb)
  Q_PROPERTY(double totalGb MEMBER totalGb)
  // Lists of CheckinDay, ReferralTier and PersonalCoupon values.
  Q_PROPERTY(QVariantList weekCalendar READ weekCalendarList)
  Q_PROPERTY(qint64 invitedRegisterCount MEMBER invitedRegisterCount)
  Q_PROPERTY(double referralTrafficGb MEMBER referralTrafficGb)
  Q_PROPERTY(qint64 totalBalanceCents MEMBER totalBalanceCents)
  Q_PROPERTY(qint64 cashbackMinPct MEMBER cashbackMinPct)
  Q_PROPERTY(qint64 cashbackMaxPct MEMBER cashbackMaxPct)
  Q_PROPERTY(QString shareCouponName MEMBER shareCouponName)
  Q_PROPERTY(qint64 paidInviteBonusGb MEMBER paidInviteBonusGb)
  Q_PROPERTY(QVariantList tiers READ tierList)
  Q_PROPERTY(QVariantList activeCoupons READ couponList)
  Q_PROPERTY(int activeCouponCount READ activeCouponCount)
  // A TrialOffer, PartnerInfo or LegacyNotice value, or null.
  Q_PROPERTY(QVariant trial READ trialValue)
  Q_PROPERTY(QVariant partner READ partnerValue)
  Q_PROPERTY(QVariant legacyNotice READ legacyNoticeValue)

 public:
  bool canCheckin = false;
  bool checkedInToday = false;
  // Stays 0 when the answer has no record for today, so 0 alone does not tell whether a check-in
  // happened.
  double todayGb = 0;
  QString todayLuckLabel;
  qint64 streakDays = 0;
  std::optional<qint64> nextStreakTarget;
  qint64 nextStreakBonusGb = 0;
  // Decoded from its own field, not summed from weekCalendar.
  double totalGb = 0;
  QList<CheckinDay> weekCalendar;
  qint64 invitedRegisterCount = 0;
  double referralTrafficGb = 0;
  qint64 totalBalanceCents = 0;
  // This default and those of cashbackMaxPct and paidInviteBonusGb match the fallbacks in
  // fromJson; keep the two places equal.
  qint64 cashbackMinPct = 10;
  qint64 cashbackMaxPct = 20;
  // Empty in a default-constructed record, although fromJson passes a fallback name.
  QString shareCouponName;
  qint64 paidInviteBonusGb = 10;
  QList<ReferralTier> tiers;
  QList<PersonalCoupon> activeCoupons;
  std::optional<TrialOffer> trial;
  std::optional<PartnerInfo> partner;
  std::optional<LegacyNotice> legacyNotice;

  static GrowthStatus fromJson(const QJsonObject& o);

  QVariant nextStreakTargetValue() const { return detail::variantOrNull(nextStreakTarget); }
  QVariantList weekCalendarList() const { return detail::variantList(weekCalendar); }
  QVariantList tierList() const { return detail::variantList(tiers); }
  QVariantList couponList() const { return detail::variantList(activeCoupons); }
  // The list size is a qsizetype; the cast narrows it to the int the property declares.
  int activeCouponCount() const { return static_cast<int>(activeCoupons.size()); }
  QVariant trialValue() const { return detail::variantOrNull(trial); }
  QVariant partnerValue() const { return detail::variantOrNull(partner); }
  QVariant legacyNoticeValue() const { return detail::variantOrNull(legacyNotice); }
  bool operator==(const GrowthStatus&) const = default;
};

// The outcome of one check-in. totalGb is taken from the answer rather than added up from baseGb
// and streakBonusGb, so the parts need not match it.
struct CheckinResult {
  Q_GADGET
  Q_PROPERTY(double baseGb MEMBER baseGb)
  Q_PROPERTY(qint64 streakBonusGb MEMBER streakBonusGb)
  Q_PROPERTY(double totalGb MEMBER totalGb)
  Q_PROPERTY(qint64 streakDays MEMBER streakDays)
  Q_PROPERTY(QString luckLabel MEMBER luckLabel)

 public:
  double baseGb = 0;
  qint64 streakBonusGb = 0;
  double totalGb = 0;
  // Starts at 1, the same value fromJson passes as its fallback.
  qint64 streakDays = 1;
  QString luckLabel;
  static CheckinResult fromJson(const QJsonObject& o);
  bool operator==(const CheckinResult&) const = default;
};

// "is_email_verify" of the guest configuration: required unless it is the number 0.
bool emailVerificationRequired(const QJsonObject& guestConfig);

}  // namespace velmora::app
