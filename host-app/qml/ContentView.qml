import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The main view: install / remove, the push button with its Space shortcut,
// the counters and the log. It keeps no state of its own; everything it shows
// is read from the model.
//
// Keys: bare Space is the push shortcut wherever the focus is; Space with a
// modifier does nothing (a focused button does not click either); Return and
// Enter press the focused button; Tab goes Install, Remove, Push, log. The
// log takes the focus by click or Tab and copies its selection with Ctrl+C or
// Ctrl+Insert (also from its context menu).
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
    readonly property alias logMenu: logMenu

    function togglePushing() {
        if (view.model.isPushing)
            view.model.stopPushing()
        else
            view.model.startPushing()
    }

    readonly property int chordModifiers: Qt.ShiftModifier | Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier

    // A button's own keys. Space never clicks it: bare Space is the window's
    // push shortcut (it fires before the button sees the key), and with any
    // modifier (Ctrl+Space switches input methods) it is nobody's. Return and
    // Enter press it.
    function buttonKey(button, event) {
        if (event.key === Qt.Key_Space) {
            event.accepted = true
        } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                   && (event.modifiers & chordModifiers) === 0) {
            event.accepted = true
            if (!event.isAutoRepeat)
                button.clicked()
        }
    }
    function buttonKeyReleased(event) {
        if (event.key === Qt.Key_Space)
            event.accepted = true
    }

    // WCAG 2 relative luminance and contrast ratio of two colours.
    function luminance(c) {
        function linear(v) { return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
        return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b)
    }
    function contrast(a, b) {
        const la = luminance(a)
        const lb = luminance(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }
    // A colour as it shows over an opaque background.
    function over(c, background) {
        return Qt.rgba(c.r * c.a + background.r * (1 - c.a), c.g * c.a + background.g * (1 - c.a),
                       c.b * c.a + background.b * (1 - c.a), 1)
    }
    // The palette's dimmed colour (which may dim by transparency), moved
    // toward the text colour just as far as it takes to read at 4.5:1 on the
    // background (light or dark alike).
    function readableDimmed(dimmedColor, textColor, background) {
        const dimmed = over(dimmedColor, background)
        const text = over(textColor, background)
        for (let step = 0; step <= 20; ++step) {
            const t = step / 20
            const mixed = Qt.rgba(Math.round((dimmed.r + (text.r - dimmed.r) * t) * 255) / 255,
                                  Math.round((dimmed.g + (text.g - dimmed.g) * t) * 255) / 255,
                                  Math.round((dimmed.b + (text.b - dimmed.b) * t) * 255) / 255, 1)
            if (contrast(mixed, background) >= 4.5)
                return mixed
        }
        return text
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
                Accessible.description: qsTr("Installs the Quorvane camera; the system may ask you to approve it")
                onClicked: view.model.submit(true)
                // Qt 6.4 gives a button's Press action no default.
                Accessible.onPressAction: installButton.clicked()
                Keys.onPressed: (event) => view.buttonKey(installButton, event)
                Keys.onReleased: (event) => view.buttonKeyReleased(event)
            }
            Button {
                id: removeButton
                text: qsTr("Remove camera")
                Accessible.description: qsTr("Removes the Quorvane camera")
                onClicked: view.model.submit(false)
                // Qt 6.4 gives a button's Press action no default.
                Accessible.onPressAction: removeButton.clicked()
                Keys.onPressed: (event) => view.buttonKey(removeButton, event)
                Keys.onReleased: (event) => view.buttonKeyReleased(event)
            }
        }

        RowLayout {
            Layout.fillWidth: true

            Button {
                id: pushButton
                text: view.model.isPushing ? qsTr("Stop pushing frames") : qsTr("Push frames")
                // One width for both titles, so the counters never move.
                Layout.preferredWidth: Math.max(pushTitleSize.implicitWidth, stopTitleSize.implicitWidth)
                Accessible.description: qsTr("Starts or stops pushing the test pattern into the camera (Space)")
                onClicked: view.togglePushing()
                // Qt 6.4 gives a button's Press action no default.
                Accessible.onPressAction: pushButton.clicked()
                Keys.onPressed: (event) => view.buttonKey(pushButton, event)
                Keys.onReleased: (event) => view.buttonKeyReleased(event)
            }
            // The rest of the row is the counters'; a count too long for it
            // loses its beginning ("…"), never its end. The holder's size
            // does not follow the text, so a new count lays nothing out
            // again: it only repaints the line.
            Item {
                Layout.fillWidth: true
                implicitHeight: counters.implicitHeight

                // What a screen reader reads: Qt Quick gives text only to
                // text roles (a label's text is empty), and a Label puts its
                // own role back when accessibility comes on; a plain item
                // keeps the one it is given.
                readonly property string text: counters.text
                Accessible.role: Accessible.EditableText
                Accessible.readOnly: true
                Accessible.editable: false
                Accessible.name: qsTr("Frame counters")
                Accessible.description: qsTr("Frames pushed into the camera, and frames dropped because its queue was full")

                Label {
                    id: counters
                    width: parent.width
                    anchors.verticalCenter: parent.verticalCenter
                    elide: Text.ElideLeft
                    text: qsTr("pushed %1, queue full %2").arg(view.model.framesPushed).arg(view.model.framesSkipped)
                    // Every digit the same width, so the line does not jitter.
                    font.family: "monospace"
                    // Dimmed, yet readable.
                    color: view.readableDimmed(palette.placeholderText, palette.windowText, palette.window)
                    // The holder stands for it with screen readers.
                    Accessible.ignored: true
                }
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

                // A TextArea rather than a bare TextEdit: only a control
                // reaches screen readers with its text.
                TextArea {
                    id: logText
                    width: logFlickable.width
                    // The whole area takes clicks (focus, context menu), also
                    // below the last line.
                    height: Math.max(implicitHeight, logFlickable.height)
                    // Drawn as bare text, as before: no frame, no inset
                    // (the style sets the left one on its own); clear of
                    // the scroll bar, which lies over the area.
                    background: null
                    padding: 0
                    leftPadding: 0
                    rightPadding: logArea.ScrollBar.vertical.width
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    activeFocusOnPress: true
                    activeFocusOnTab: true
                    textFormat: TextArea.PlainText
                    // Long lines wrap: the area scrolls only vertically.
                    wrapMode: TextArea.Wrap
                    font.family: "monospace"
                    font.pointSize: Math.max(6, Math.round(Qt.application.font.pointSize * 0.85))
                    color: palette.text
                    selectionColor: palette.highlight
                    selectedTextColor: palette.highlightedText
                    // (Its description is its placeholder text, none.)
                    Accessible.name: qsTr("Log")
                    Accessible.editable: false

                    Keys.onPressed: (event) => {
                        const modifiers = event.modifiers & view.chordModifiers
                        // The text control claims Space before the window's
                        // shortcut sees it: the push shortcut still, bare.
                        if (event.key === Qt.Key_Space) {
                            event.accepted = true
                            if (modifiers === 0 && !event.isAutoRepeat)
                                view.togglePushing()
                        } else if (modifiers === Qt.ControlModifier
                                && (event.key === Qt.Key_C || event.key === Qt.Key_Insert)) {
                            logText.copy()
                            event.accepted = true
                        } else if (modifiers === Qt.ControlModifier && event.key === Qt.Key_A) {
                            logText.selectAll()
                            event.accepted = true
                        } else if (event.key === Qt.Key_Menu
                                   || (modifiers === Qt.ShiftModifier && event.key === Qt.Key_F10)) {
                            logMenu.popup(logText, logText.cursorRectangle.x, logText.cursorRectangle.y)
                            event.accepted = true
                        }
                    }

                    TapHandler {
                        acceptedButtons: Qt.RightButton
                        onTapped: (eventPoint) => {
                            logText.forceActiveFocus()
                            logMenu.popup(logText, eventPoint.position.x, eventPoint.position.y)
                        }
                    }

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

    // The log's keyboard focus is seen.
    Rectangle {
        x: logArea.x + stack.x - 1
        y: logArea.y + stack.y - 1
        width: logArea.width + 2
        height: logArea.height + 2
        color: "transparent"
        border.color: logText.palette.highlight
        visible: logText.activeFocus
    }

    Menu {
        id: logMenu
        MenuItem {
            text: qsTr("Copy")
            enabled: logText.selectedText !== ""
            onTriggered: logText.copy()
        }
        MenuItem {
            text: qsTr("Select All")
            onTriggered: logText.selectAll()
        }
    }

    // The push button's two titles, measured (never shown, and kept out
    // of what a screen reader finds).
    Button {
        id: pushTitleSize
        visible: false
        Accessible.ignored: true
        text: qsTr("Push frames")
    }
    Button {
        id: stopTitleSize
        visible: false
        Accessible.ignored: true
        text: qsTr("Stop pushing frames")
    }
}
