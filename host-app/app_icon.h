#pragma once

#include <QIcon>

// The application's icon (the window's _NET_WM_ICON and the task switcher's),
// drawn at the usual icon sizes: the same picture as desktop/icon.svg, which
// the menu entry uses. Drawn rather than loaded, as Qt reads SVG only with a
// plugin the application does not otherwise need.
//
// Thread rules: main thread (it paints QImages, then makes a QIcon).
QIcon appIcon();
