import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The main view: install / remove, the push button with its Space shortcut,
// the counters and the log. It keeps no state of its own; everything it shows
// is read from the model.
Item {
    id: view

    // The application's OrvikModel (not owned).
    required property var model

    readonly property int inset: 16
    implicitWidth: 520
    implicitHeight: stack.implicitHeight + 2 * inset

    // Exposed for tests.
    readonly property alias installButton: installButton
    readonly property alias removeButton: removeButton
    readonly property alias pushButton: pushButton
    readonly property alias countersText: counters
    readonly property alias logText: logText
    readonly property alias logArea: logArea
    readonly property alias logFlickable: logFlickable

    function togglePushing() {
        if (view.model.isPushing)
            view.model.stopPushing()
        else
            view.model.startPushing()
    }

    // Space, with no modifier keys, anywhere in the window, also while a
    // button has keyboard focus (that button then does not click).
    Shortcut {
        sequence: "Space"
        context: Qt.WindowShortcut
        onActivated: view.togglePushing()
    }
    // Qt also matches Space when Shift is held (Shift does not change the
    // key); an exact Shift+Space shortcut that does nothing wins over it.
    Shortcut {
        sequence: "Shift+Space"
        context: Qt.WindowShortcut
    }

    ColumnLayout {
        id: stack
        x: view.inset
        y: view.inset
        width: view.implicitWidth - 2 * view.inset
        spacing: 12

        RowLayout {
            Button {
                id: installButton
                text: qsTr("Install camera")
                onClicked: view.model.submit(true)
            }
            Button {
                id: removeButton
                text: qsTr("Remove camera")
                onClicked: view.model.submit(false)
            }
        }

        RowLayout {
            Button {
                id: pushButton
                text: view.model.isPushing ? qsTr("Stop pushing frames") : qsTr("Push frames")
                onClicked: view.togglePushing()
            }
            Label {
                id: counters
                text: qsTr("pushed %1, queue full %2").arg(view.model.framesPushed).arg(view.model.framesSkipped)
                // Every digit the same width, so the line does not jitter.
                font.family: "monospace"
                color: palette.placeholderText
            }
        }

        ScrollView {
            id: logArea
            Layout.fillWidth: true
            Layout.preferredHeight: 220
            Layout.minimumHeight: 220
            Layout.maximumHeight: 220
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            Flickable {
                id: logFlickable
                contentWidth: width
                contentHeight: logText.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                clip: true

                TextEdit {
                    id: logText
                    width: logFlickable.width
                    // Clear of the scroll bar, which lies over the area.
                    rightPadding: logArea.ScrollBar.vertical.width
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    activeFocusOnPress: false
                    textFormat: TextEdit.PlainText
                    // Long lines wrap: the area scrolls only vertically.
                    wrapMode: TextEdit.Wrap
                    font.family: "monospace"
                    font.pointSize: Math.max(6, Math.round(Qt.application.font.pointSize * 0.85))
                    color: palette.text
                    selectionColor: palette.highlight
                    selectedTextColor: palette.highlightedText

                    // Lines shown so far. New lines are appended rather than
                    // the whole text replaced, so the selection and the scroll
                    // position stay where the user left them.
                    property int shownLines: 0

                    function showNewLines() {
                        const lines = view.model.log
                        for (let i = shownLines; i < lines.length; ++i)
                            append(lines[i])
                        shownLines = lines.length
                    }

                    Component.onCompleted: showNewLines()
                    Connections {
                        target: view.model
                        function onLogChanged() { logText.showNewLines() }
                    }
                }
            }
        }
    }
}
