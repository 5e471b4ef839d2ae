// The quick sites wall's built-in tiles and the address rule for opening a tile.
#pragma once

#include <QList>
#include <QString>

#include "app/core/prefs_store.h"

namespace velmora::app {

// The twelve built-in sites, in the order the wall shows them.
const QList<QuickSite>& builtinQuickSites();

// The address a tile opens in the desktop browser: YouTube's mobile site becomes its
// desktop site, every other address stays as stored.
QString quickSiteBrowserAddress(const QString& url);

}  // namespace velmora::app
