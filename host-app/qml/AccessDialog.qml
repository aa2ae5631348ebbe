import QtQuick
import QtQuick.Controls

// The platform's camera-access question, modal to the window: shown when the
// application asks for the camera and the user has not decided yet. Allow and
// Don't Allow are stored by the platform; closing the dialog without choosing
// (Escape) is no answer: access is denied this time and asked again next time.
Dialog {
    id: dialog

    // The application's AccessPrompt.
    required property var prompt

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, parent ? parent.width - 32 : 420)
    title: qsTr("Camera access")
    closePolicy: Popup.CloseOnEscape

    enum Choice { None, Allow, DontAllow }
    property int choice: AccessDialog.Choice.None

    function choose(value) {
        choice = value
        close()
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
        }
        Button {
            id: allowButton
            text: qsTr("Allow")
            // Return / Enter choose Allow, the default button.
            Keys.onReturnPressed: dialog.choose(AccessDialog.Choice.Allow)
            Keys.onEnterPressed: dialog.choose(AccessDialog.Choice.Allow)
            onClicked: dialog.choose(AccessDialog.Choice.Allow)
        }
    }
    readonly property alias allowButton: allowButton
    readonly property alias dontAllowButton: dontAllowButton

    focus: true
    onAboutToShow: choice = AccessDialog.Choice.None
    onOpened: allowButton.forceActiveFocus()
    // One answer per showing, whichever way the dialog closes.
    onClosed: {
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
