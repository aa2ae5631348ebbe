/*
 * Keeps Qt's own scene graph when QT_QUICK_BACKEND or QSG_RHI_BACKEND is set or a GPU render node
 * exists; otherwise it forces the software graphics API.
 */
#include "host-app/scene_graph_choice.h"

#include <QDir>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstdlib>

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool haveGpuRenderNode() {
    // QDir::System is needed because render nodes are device files, which QDir::Files alone does
    // not list.
    return !QDir(QStringLiteral("/dev/dri"))
                .entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files)
                .isEmpty();
}

}  // namespace

SceneGraph chooseSceneGraph() {
    if (isSet("QT_QUICK_BACKEND") || isSet("QSG_RHI_BACKEND") || haveGpuRenderNode()) {
        return SceneGraph::qtDefault;
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return SceneGraph::software;
}
