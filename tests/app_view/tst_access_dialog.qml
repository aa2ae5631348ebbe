import QtQuick
import QtQuick.Controls
import QtTest
import "../../host-app/qml"

// The camera-access dialog as the application shows it: the platform asks
// through it when nothing is decided, and stores Allow and Don't Allow.
Item {
    id: root
    width: 520
    height: 400

    ContentView {
        id: view
        model: orvikModel
    }
    AccessDialog {
        id: dialog
        prompt: accessPrompt
    }

    TestCase {
        name: "AccessDialog"
        when: windowShown

        readonly property string denied: "Camera access denied: allow it in System Settings › Privacy & Security › Camera."
        readonly property string noCamera: "No camera named \"Quorvane\". Install it and approve it first."

        function messagesEndingWith(text) {
            return orvikModel.log.filter(function(line) { return line.endsWith(text) }).length
        }
        function clickCenter(item) {
            mouseClick(item, item.width / 2, item.height / 2)
        }

        // The delay the dialog comes with (init() changes it).
        property int defaultAnswerDelay: -1
        // When the dialog last began to open (Date.now()).
        property double openedAt: 0

        function initTestCase() {
            defaultAnswerDelay = dialog.answerDelay
            dialog.aboutToShow.connect(function() { openedAt = Date.now() })
            access.usePrompt(true)
        }
        function cleanupTestCase() { access.usePrompt(false) }
        function init() {
            access.reset()
            // Answers count at once, unless a test is about the delay.
            dialog.answerDelay = 0
            root.Window.window.requestActivate()
            tryVerify(function() { return root.Window.window.active })
        }
        function openAndWaitForAnswers() {
            orvikModel.startPushing()
            tryCompare(dialog, "opened", true)
            tryCompare(dialog, "answering", true)
        }

        function test_dontAllowIsStoredAndDenies() {
            const deniedBefore = messagesEndingWith(denied)
            openAndWaitForAnswers()
            clickCenter(dialog.dontAllowButton)
            tryCompare(dialog, "visible", false)
            tryVerify(function() { return messagesEndingWith(denied) === deniedBefore + 1 })
            compare(access.status(), "denied")
            // Decided: the next start answers at once, without the dialog.
            orvikModel.startPushing()
            tryVerify(function() { return messagesEndingWith(denied) === deniedBefore + 2 })
            verify(!dialog.visible)
        }

        function test_allowIsStoredAndStartsThePusher() {
            const lookups = messagesEndingWith(noCamera)
            // Space while the dialog is up belongs to the dialog, not to the
            // window's shortcut (the modal dialog blocks it).
            keyClick(Qt.Key_Space)
            tryCompare(dialog, "opened", true)
            tryCompare(dialog, "answering", true)
            keyClick(Qt.Key_Return)
            tryCompare(dialog, "visible", false)
            // Granted: the pusher starts and finds no camera here.
            tryVerify(function() { return messagesEndingWith(noCamera) === lookups + 1 })
            compare(access.status(), "authorized")
        }

        function test_escapeIsNoAnswer() {
            const deniedBefore = messagesEndingWith(denied)
            orvikModel.startPushing()
            tryCompare(dialog, "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            tryVerify(function() { return messagesEndingWith(denied) === deniedBefore + 1 })
            compare(access.status(), "notDetermined")
        }

        function test_questionsWhileTheDialogIsUpShareItsAnswer() {
            const deniedBefore = messagesEndingWith(denied)
            openAndWaitForAnswers()
            orvikModel.startPushing()
            wait(50)
            clickCenter(dialog.dontAllowButton)
            tryVerify(function() { return messagesEndingWith(denied) === deniedBefore + 2 })
            verify(!dialog.visible)
        }

        // Space never answers, with or without modifiers, on either button;
        // Return presses the focused one.
        function test_spaceNeverAnswers() {
            const deniedBefore = messagesEndingWith(denied)
            openAndWaitForAnswers()
            verify(dialog.allowButton.activeFocus)
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_Space)
            dialog.dontAllowButton.forceActiveFocus()
            keyClick(Qt.Key_Space)
            for (const modifier of [Qt.ShiftModifier, Qt.ControlModifier, Qt.AltModifier, Qt.MetaModifier])
                keyClick(Qt.Key_Space, modifier)
            verify(dialog.visible)
            compare(access.status(), "notDetermined")
            // Return on the focused Don't Allow.
            keyClick(Qt.Key_Return)
            tryCompare(dialog, "visible", false)
            tryVerify(function() { return messagesEndingWith(denied) === deniedBefore + 1 })
            compare(access.status(), "denied")
        }

        // With the delay the dialog comes with, Return pressed as soon as it
        // has opened (a Return meant for the window behind, say) does not
        // answer. An attempt counts only when the check came within a
        // quarter second of the opening, well inside the half second the
        // dialog takes no answer; on a machine so busy that it did not, the
        // attempt is repeated.
        function test_returnAtOnceDoesNotAnswerWithTheDefaultDelay() {
            dialog.answerDelay = defaultAnswerDelay
            const deniedBefore = messagesEndingWith(denied)
            for (let attempt = 0; attempt < 10; ++attempt) {
                orvikModel.startPushing()
                tryCompare(dialog, "opened", true)
                keyClick(Qt.Key_Return)
                // A delay of nothing ends at the next turn of the event loop.
                wait(20)
                const within = Date.now() - openedAt < 250
                if (within) {
                    verify(dialog.visible, "Return answered at once")
                    verify(!dialog.answering, "answers count at once")
                    compare(access.status(), "notDetermined")
                }
                keyClick(Qt.Key_Escape)
                tryCompare(dialog, "visible", false)
                tryVerify(function() { return messagesEndingWith(denied) === deniedBefore + attempt + 1 })
                compare(access.status(), "notDetermined")
                if (within)
                    return
            }
            skip("never got to look within a quarter second of the opening (busy machine)")
        }

        // A screen reader's Press action answers like a click, under the
        // same delay.
        function test_pressActionAnswers() {
            const deniedBefore = messagesEndingWith(denied)
            openAndWaitForAnswers()
            dialog.dontAllowButton.Accessible.pressAction()
            tryCompare(dialog, "visible", false)
            tryVerify(function() { return messagesEndingWith(denied) === deniedBefore + 1 })
            compare(access.status(), "denied")
        }

        // Until the delay after opening has passed, neither clicks nor keys
        // (nor a screen reader's Press action) answer; Escape still closes
        // the dialog without an answer.
        function test_noAnswerDuringTheDelay() {
            const deniedBefore = messagesEndingWith(denied)
            // Longer than this test: the delay has not passed at any point.
            dialog.answerDelay = 3600 * 1000
            orvikModel.startPushing()
            tryCompare(dialog, "opened", true)
            verify(!dialog.answering)
            clickCenter(dialog.allowButton)
            clickCenter(dialog.dontAllowButton)
            dialog.allowButton.forceActiveFocus()
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            dialog.allowButton.Accessible.pressAction()
            dialog.dontAllowButton.Accessible.pressAction()
            verify(dialog.visible)
            compare(access.status(), "notDetermined")
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            tryVerify(function() { return messagesEndingWith(denied) === deniedBefore + 1 })
            compare(access.status(), "notDetermined")
        }
    }
}
