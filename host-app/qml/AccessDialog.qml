import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The platform's camera-access question, modal to the window: shown when the
// application asks for the camera and the user has not decided yet. The
// answer is stored by the platform; closing the dialog without choosing
// (Escape) counts as Don't Allow.
Dialog {
    id: dialog

    // The application's AccessPrompt.
    required property var prompt

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, parent ? parent.width - 32 : 420)
    title: qsTr("Camera access")
    closePolicy: Popup.CloseOnEscape

    Label {
        width: dialog.availableWidth
        wrapMode: Text.WordWrap
        text: qsTr("“%1” would like to access the camera.").arg(dialog.prompt ? dialog.prompt.applicationName : "")
    }

    footer: DialogButtonBox {
        Button {
            id: dontAllowButton
            text: qsTr("Don't Allow")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            id: allowButton
            text: qsTr("Allow")
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            // Return / Enter choose Allow, the default button.
            Keys.onReturnPressed: dialog.accept()
            Keys.onEnterPressed: dialog.accept()
        }
    }
    readonly property alias allowButton: allowButton
    readonly property alias dontAllowButton: dontAllowButton

    focus: true
    onOpened: allowButton.forceActiveFocus()

    // One answer per showing, whichever way the dialog closes.
    onAboutToShow: result = Dialog.Rejected
    onClosed: prompt.answer(result === Dialog.Accepted)

    Connections {
        target: dialog.prompt
        function onAsked() { dialog.open() }
    }
}
