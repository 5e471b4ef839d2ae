/*
 * Supplies a fixed list of tiles whose addresses come from settings constants, and swaps one
 * address prefix for another when a tile is opened. The list is built once and shared by
 * reference. The prefix rule looks at the address alone, so a user's own tile with that prefix is
 * rewritten as well.
 */
#include "app/core/quick_sites.h"

#include "velmora/settings.h"

namespace velmora::app {

using namespace Qt::Literals::StringLiterals;

namespace {

// The size is passed along because a string_view need not end in a null character.
QString fromSetting(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

QuickSite builtin(QString id, QString name, QString shortLabel, std::string_view url, QString category, quint32 colour,
                  QString androidPackage) {
  QuickSite s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.shortLabel = std::move(shortLabel);
  s.url = fromSetting(url);
  // An empty package leaves the optional unset, as for the Google tile, and encodeQuickSites then
  // writes null.
  if (!androidPackage.isEmpty()) s.androidPackage = std::move(androidPackage);
  s.colorValue = colour;
  s.category = std::move(category);
  s.isCustom = false;
  return s;
}

}  // namespace

const QList<QuickSite>& builtinQuickSites() {
  namespace st = velmora::settings;
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // between calls.
  static const QList<QuickSite> sites = {
      builtin(u"youtube"_s, u"YouTube"_s, u"YT"_s, st::kSiteYoutubeUrl, u"影音"_s, 0xFFFF0033u,
              u"com.google.android.youtube"_s),
      builtin(u"x"_s, u"X (Twitter)"_s, u"𝕏"_s, st::kSiteXUrl, u"社交"_s, 0xFF1D9BF0u, u"com.twitter.android"_s),
      builtin(u"reddit"_s, u"Reddit"_s, u"RD"_s, st::kSiteRedditUrl, u"社交"_s, 0xFFFF4500u, u"com.reddit.frontpage"_s),
      builtin(u"instagram"_s, u"Instagram"_s, u"IG"_s, st::kSiteInstagramUrl, u"社交"_s, 0xFFE1306Cu,
              u"com.instagram.android"_s),
      builtin(u"chatgpt"_s, u"ChatGPT"_s, u"AI"_s, st::kSiteChatgptUrl, u"AI"_s, 0xFF10A37Fu, u"com.openai.chatgpt"_s),
      builtin(u"telegram"_s, u"LUMO群(TG)"_s, u"TG"_s, st::kChatGroupUrl, u"社群"_s, 0xFF26A5E4u,
              u"org.telegram.messenger"_s),
      builtin(u"tiktok"_s, u"TikTok"_s, u"TT"_s, st::kSiteTiktokUrl, u"影音"_s, 0xFFEE1D52u,
              u"com.zhiliaoapp.musically"_s),
      builtin(u"netflix"_s, u"Netflix"_s, u"NF"_s, st::kSiteNetflixUrl, u"影音"_s, 0xFFE50914u,
              u"com.netflix.mediaclient"_s),
      builtin(u"google"_s, u"Google"_s, u"G"_s, st::kSiteGoogleUrl, u"工具"_s, 0xFF4285F4u, QString()),
      builtin(u"claude"_s, u"Claude AI"_s, u"CL"_s, st::kSiteClaudeUrl, u"AI"_s, 0xFFD97757u,
              u"com.anthropic.claude"_s),
      builtin(u"github"_s, u"GitHub"_s, u"GH"_s, st::kSiteGithubUrl, u"工具"_s, 0xFF6366F1u, u"com.github.android"_s),
      builtin(u"spotify"_s, u"Spotify"_s, u"SP"_s, st::kSiteSpotifyUrl, u"影音"_s, 0xFF1DB954u, u"com.spotify.music"_s),
  };
  return sites;
}

QString quickSiteBrowserAddress(const QString& url) {
  const QString mobile = fromSetting(velmora::settings::kSiteYoutubeUrl);
  // Every string starts with an empty prefix, so without the first test an empty setting would put
  // the desktop address in front of any address.
  if (!mobile.isEmpty() && url.startsWith(mobile)) {
    // Path and query survive the swap: with a prefix of 20 characters and an address of 28, the
    // last 8 follow the desktop prefix.
    return fromSetting(velmora::settings::kSiteYoutubeDesktopUrl) + url.mid(mobile.size());
  }
  return url;
}

}  // namespace velmora::app
