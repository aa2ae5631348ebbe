import QtQuick
import QtQuick.Controls

// The platform's camera-access question, modal to the window: shown when the
// application asks for the camera and the user has not decided yet. Allow and
// Don't Allow are stored by the platform; closing the dialog without choosing
// (Escape) is no answer: access is denied this time and asked again next time.
//
// Consent only on purpose: for its first half second the dialog takes no
// answer, by key or click (a key pressed for something else, such as the
// push shortcut pressed twice, lands in it otherwise), and Space never
// answers. Return and Enter press the focused button, Allow when the dialog
// opens; so does a screen reader's Press action (under the same delay);
// Escape always closes it without an answer.
Dialog {
    id: dialog

    // The application's AccessPrompt.
    required property var prompt
    // How long after opening the dialog ignores answers.
    property int answerDelay: 500

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, parent ? parent.width - 32 : 420)
    title: qsTr("Camera access")
    closePolicy: Popup.CloseOnEscape

    enum Choice { None, Allow, DontAllow }
    property int choice: AccessDialog.Choice.None
    // Answers count once the delay after opening has passed.
    readonly property bool answering: opened && !answerDelayTimer.running

    function choose(value) {
        if (!answering)
            return
        choice = value
        close()
    }
    // A button's keys: Return / Enter press it; Space is nobody's.
    function buttonKey(value, event) {
        if (event.key === Qt.Key_Space) {
            event.accepted = true
        } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            if (!event.isAutoRepeat)
                choose(value)
        }
    }
    function buttonKeyReleased(event) {
        if (event.key === Qt.Key_Space)
            event.accepted = true
    }

    Timer {
        id: answerDelayTimer
        interval: dialog.answerDelay
    }

    Label {
        width: dialog.availableWidth
        wrapMode: Text.WordWrap
        text: qsTr("“%1” would like to access the camera.").arg(dialog.prompt ? dialog.prompt.applicationName : "")
    }

    footer: DialogButtonBox {
        Button {
            id: dontAllowButton
            text: qsTr("Don't Allow")
            onClicked: dialog.choose(AccessDialog.Choice.DontAllow)
            Accessible.onPressAction: dontAllowButton.clicked()
            Keys.onPressed: (event) => dialog.buttonKey(AccessDialog.Choice.DontAllow, event)
            Keys.onReleased: (event) => dialog.buttonKeyReleased(event)
        }
        Button {
            id: allowButton
            text: qsTr("Allow")
            onClicked: dialog.choose(AccessDialog.Choice.Allow)
            Accessible.onPressAction: allowButton.clicked()
            Keys.onPressed: (event) => dialog.buttonKey(AccessDialog.Choice.Allow, event)
            Keys.onReleased: (event) => dialog.buttonKeyReleased(event)
        }
    }
    readonly property alias allowButton: allowButton
    readonly property alias dontAllowButton: dontAllowButton

    focus: true
    onAboutToShow: {
        choice = AccessDialog.Choice.None
        answerDelayTimer.restart()
    }
    // Allow, the default button, has the focus.
    onOpened: allowButton.forceActiveFocus()
    // One answer per showing, whichever way the dialog closes.
    onClosed: {
        answerDelayTimer.stop()
        if (choice === AccessDialog.Choice.None)
            prompt.dismiss()
        else
            prompt.answer(choice === AccessDialog.Choice.Allow)
    }

    Connections {
        target: dialog.prompt
        function onAsked() { dialog.open() }
    }
}
