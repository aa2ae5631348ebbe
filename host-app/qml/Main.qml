import QtQuick
import QtQuick.Controls

// The application's one window: its size is that of its content, fixed.
ApplicationWindow {
    id: window

    required property var model
    required property var accessPrompt

    title: qsTr("Quorvane Camera Orvik")
    visible: true

    width: content.implicitWidth
    height: content.implicitHeight
    minimumWidth: content.implicitWidth
    maximumWidth: content.implicitWidth
    minimumHeight: content.implicitHeight
    maximumHeight: content.implicitHeight

    // Without a window manager (a bare X server) nothing enforces the size
    // limits: put the size back whenever something else changed it.
    onWidthChanged: Qt.callLater(keepSize)
    onHeightChanged: Qt.callLater(keepSize)
    function keepSize() {
        if (width !== content.implicitWidth)
            width = content.implicitWidth
        if (height !== content.implicitHeight)
            height = content.implicitHeight
    }

    ContentView {
        id: content
        anchors.fill: parent
        model: window.model
    }

    AccessDialog {
        prompt: window.accessPrompt
    }
}
