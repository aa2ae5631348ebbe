#pragma once

// Picks how Qt Quick draws the window, before the window exists.
//
// Without a GPU, OpenGL is Mesa's software rasteriser (llvmpipe) and every
// change redraws the whole window through it: the counters change 30 times a
// second while pushing, so drawing a line of text cost most of the
// application's CPU. Qt Quick's software scene graph repaints only the
// regions that changed (the counters' line), so it is chosen when this
// machine has no GPU render node (/dev/dri/renderD*). A GPU keeps Qt's own
// choice, and so does an explicit QT_QUICK_BACKEND or QSG_RHI_BACKEND.
//
// Thread rules: main thread, before the first QQuickWindow is made.
enum class SceneGraph { qtDefault, software };

SceneGraph chooseSceneGraph();
