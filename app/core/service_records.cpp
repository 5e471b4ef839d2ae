/*
 * Turns the service's JSON answers into the record types and derives what the screens ask of them,
 * such as expiry, remaining traffic and plan labels. Each fromJson reads its object by key through
 * the json helpers, passing a fallback where the record has one, and returns a finished value. The
 * subscription and plan rules then work on the decoded members alone, and the clock is read just
 * in the overloads that take no time.
 */
#include "app/core/service_records.h"

#include <algorithm>

#include <QDateTime>

#include "app/core/json_read.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;

UserInfo UserInfo::fromJson(const QJsonObject& o) {
  return {json::text(o, "email"_L1), json::lenientInteger(o, "balance"_L1, 0)};
}

SubscriptionInfo SubscriptionInfo::fromJson(const QJsonObject& o) {
  SubscriptionInfo s;
  s.email = json::text(o, "email"_L1);
  s.subscribeUrl = json::text(o, "subscribe_url"_L1);
  // The plan object is optional: for any other value planName stays unset and planLabel() falls
  // through to its free-tier rules.
  const QJsonValue plan = o.value("plan"_L1);
  if (plan.isObject()) {
    const QJsonValue name = plan.toObject().value("name"_L1);
    if (!name.isNull() && !name.isUndefined()) s.planName = json::text(name);
  }
  // Kept optional because the rules test whether an id is present, not its value; an id of 0 still
  // counts as a plan.
  s.planId = json::integer(o, "plan_id"_L1);
  s.freePlanLabel = json::text(o, "free_plan_label"_L1, u"体验流量"_s);
  s.uploadBytes = json::integerOr(o, "u"_L1);
  s.downloadBytes = json::integerOr(o, "d"_L1);
  s.transferEnable = json::integerOr(o, "transfer_enable"_L1);
  s.expiredAt = json::integer(o, "expired_at"_L1);
  // Must follow the decoding of planId and transferEnable. Free tier is either stated by the flag
  // or inferred: no plan id with transfer_enable 1073741824 gives true even when the flag reads
  // false.
  s.isFreeTier = json::flag(o, "is_free_tier"_L1) || (!s.planId && s.transferEnable >= 1);
  return s;
}

// Both an unset time and 0 mean no expiry. The limit itself counts as expired: with expiredAt
// 1000, 999 is false and 1000 is true.
bool SubscriptionInfo::expired(qint64 nowSeconds) const {
  return expiredAt && *expiredAt != 0 && nowSeconds >= *expiredAt;
}
bool SubscriptionInfo::expired() const { return expired(QDateTime::currentSecsSinceEpoch()); }

// Needs either a plan or a positive allowance. Traffic already used is not considered, so a
// subscription with nothing left can still be usable.
bool SubscriptionInfo::usable(qint64 nowSeconds) const {
  return !expired(nowSeconds) && (planId.has_value() || transferEnable > 0);
}
bool SubscriptionInfo::usable() const { return usable(QDateTime::currentSecsSinceEpoch()); }

qint64 SubscriptionInfo::remainingBytes() const {
  const qint64 rest = transferEnable - uploadBytes - downloadBytes;
  // The upper bound is raised to at least 0 because std::clamp requires its low bound not to
  // exceed its high one. An allowance of 100 with 70 up and 50 down gives -20, returned as 0.
  return std::clamp<qint64>(rest, 0, std::max<qint64>(transferEnable, 0));
}

double SubscriptionInfo::usedRatio() const {
  // Also keeps the division below away from a zero or negative allowance.
  if (transferEnable < 1) return 0.0;
  // Converted to double before dividing, since integer division would drop the fraction: 30 + 20
  // of 200 gives 0.25, and 150 of 100 is clamped to 1.0.
  const double ratio = static_cast<double>(uploadBytes + downloadBytes) / static_cast<double>(transferEnable);
  return std::clamp(ratio, 0.0, 1.0);
}

// A non-empty plan name wins, even on the free tier; the free label is used just for free-tier
// accounts without one.
QString SubscriptionInfo::planLabel() const {
  if (planName && !planName->isEmpty()) return *planName;
  if (!isFreeTier) return u"暂未开通"_s;
  // Covers an empty label too, which is what a record not built by fromJson starts with.
  return freePlanLabel.isEmpty() ? u"体验流量"_s : freePlanLabel;
}

PlanInfo PlanInfo::fromJson(const QJsonObject& o) {
  PlanInfo p;
  p.name = json::text(o, "name"_L1);
  p.transferEnable = json::integerOr(o, "transfer_enable"_L1);
  p.monthPrice = json::integer(o, "month_price"_L1);
  p.quarterPrice = json::integer(o, "quarter_price"_L1);
  p.halfYearPrice = json::integer(o, "half_year_price"_L1);
  p.onetimePrice = json::integer(o, "onetime_price"_L1);
  return p;
}

// The first three tests ask whether a price is present, so a monthly price of 0 already rules a
// plan out. An unset onetimePrice does not equal 0, so a plan with no prices at all is not free
// either.
bool PlanInfo::isFreePlan() const { return !monthPrice && !quarterPrice && !halfYearPrice && onetimePrice == 0; }

bool PlanInfo::isListed() const {
  const bool periodic = monthPrice || quarterPrice || halfYearPrice;
  // The limit is in cents: 9,999,999 is listed and 10,000,000 is not, unless a periodic price
  // exists. A plan with no prices is listed.
  return periodic || !(onetimePrice && *onetimePrice >= 10'000'000);
}

GrowthStatus GrowthStatus::fromJson(const QJsonObject& o) {
  GrowthStatus g;
  const QJsonObject checkin = json::object(o, "checkin"_L1);
  const QJsonObject referral = json::object(o, "referral"_L1);
  const QJsonObject coupons = json::object(o, "coupons"_L1);

  g.canCheckin = json::flag(checkin, "can_checkin"_L1);
  g.checkedInToday = json::flag(checkin, "checked_in_today"_L1);
  // Without a record for today, todayGb stays 0 and todayLuckLabel stays empty.
  if (checkin.value("today_record"_L1).isObject()) {
    const QJsonObject today = json::object(checkin, "today_record"_L1);
    g.todayGb = json::real(today, "total_gb"_L1);
    g.todayLuckLabel = json::text(today, "luck_label"_L1);
  }
  g.streakDays = json::integerOr(checkin, "streak_days"_L1);
  g.nextStreakTarget = json::integer(checkin, "next_streak_target"_L1);
  g.nextStreakBonusGb = json::integerOr(checkin, "next_streak_bonus_gb"_L1);
  g.totalGb = json::real(checkin, "total_gb"_L1);
  for (const QJsonObject& d : json::objectList(checkin, "week_calendar"_L1)) {
    // The braces fill CheckinDay by position, so they must follow its member order.
    g.weekCalendar.append({json::text(d, "label"_L1), json::flag(d, "checked"_L1), json::real(d, "total_gb"_L1)});
  }

  g.invitedRegisterCount = json::integerOr(referral, "invited_register_count"_L1);
  g.referralTrafficGb = json::real(referral, "total_traffic_gb"_L1);
  g.totalBalanceCents = json::integerOr(referral, "total_balance_cents"_L1);
  g.cashbackMinPct = json::lenientInteger(referral, "cashback_min_pct"_L1, 10);
  g.cashbackMaxPct = json::lenientInteger(referral, "cashback_max_pct"_L1, 20);
  g.shareCouponName = json::text(referral, "share_coupon_name"_L1, u"LUMO分享卡"_s);
  g.paidInviteBonusGb = json::lenientInteger(referral, "paid_invite_bonus_gb"_L1, 10);
  for (const QJsonObject& t : json::objectList(referral, "tiers"_L1)) {
    g.tiers.append({json::text(t, "plan"_L1), json::text(t, "spec"_L1), json::text(t, "cashback"_L1)});
  }
  for (const QJsonObject& c : json::objectList(coupons, "active"_L1)) {
    g.activeCoupons.append({json::text(c, "code"_L1), json::text(c, "name"_L1),
                            json::lenientInteger(c, "discount_percent"_L1, 0), json::text(c, "zhe_label"_L1),
                            json::flag(c, "never_expires"_L1)});
  }

  // An object here creates the offer even when can_claim is false; readers have to check canClaim
  // as well.
  if (o.value("trial"_L1).isObject()) {
    const QJsonObject t = json::object(o, "trial"_L1);
    g.trial = TrialOffer{json::flag(t, "can_claim"_L1), json::lenientInteger(t, "eligible_gb"_L1, 5),
                         json::lenientInteger(t, "hours"_L1, 72)};
  }
  if (o.value("partner"_L1).isObject()) {
    const QJsonObject p = json::object(o, "partner"_L1);
    // Both the object and its flag are needed; otherwise partner stays unset, as for an account
    // with no partner data.
    if (json::flag(p, "is_partner"_L1)) {
      g.partner = PartnerInfo{json::text(p, "invite_code"_L1),
                              json::lenientInteger(p, "discount_percent"_L1),
                              json::lenientInteger(p, "commission_rate"_L1),
                              json::lenientInteger(p, "referred_users"_L1),
                              json::lenientInteger(p, "paid_orders"_L1),
                              json::lenientInteger(p, "total_commission_cents"_L1)};
    }
  }
  if (o.value("legacy_notice"_L1).isObject()) {
    const QJsonObject n = json::object(o, "legacy_notice"_L1);
    // Five strings filled by position: a swapped pair would still compile and show the wrong text.
    g.legacyNotice =
        LegacyNotice{json::text(n, "banner_title"_L1), json::text(n, "banner_desc"_L1), json::text(n, "cta_label"_L1),
                     json::text(n, "checkin_hint"_L1), json::text(n, "tier_suffix"_L1)};
  }
  return g;
}

CheckinResult CheckinResult::fromJson(const QJsonObject& o) {
  return {json::real(o, "base_gb"_L1), json::integerOr(o, "streak_bonus_gb"_L1), json::real(o, "total_gb"_L1),
          json::integerOr(o, "streak_days"_L1, 1), json::text(o, "luck_label"_L1, u"稳稳到手"_s)};
}

bool emailVerificationRequired(const QJsonObject& guestConfig) {
  const QJsonValue v = guestConfig.value("is_email_verify"_L1);
  // Only a JSON number passes isDouble(), so false, the string "0" and a missing key all still
  // require verification.
  return !(v.isDouble() && v.toDouble() == 0.0);
}

}  // namespace velmora::app
