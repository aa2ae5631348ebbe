import QtQuick
import QtQuick.Controls
import QtTest
import "../../host-app/qml"

// The main view with the application's real model. State carries over from
// one test function to the next (the log only grows, the counters are never
// reset), so each test compares with what it found when it began.
Item {
    id: root
    width: 520
    height: 400

    ContentView {
        id: view
        model: orvikModel
    }

    // A second text field, to see what the clipboard holds.
    TextEdit {
        id: pasteTarget
        y: 360
        width: 200
        height: 20
    }

    TestCase {
        id: testCase
        name: "ContentView"
        when: windowShown

        readonly property string denied: "Camera access denied: allow it in System Settings › Privacy & Security › Camera."

        function logLines() {
            return view.logText.text === "" ? [] : view.logText.text.split("\n")
        }
        function lastMessage() {
            const lines = logLines()
            const line = lines.length ? lines[lines.length - 1] : ""
            return line.substring(line.indexOf("  ") + 2)
        }
        function waitForLines(count) {
            tryVerify(function() { return orvikModel.log.length >= count }, 10000)
            tryVerify(function() { return logLines().length === count })
        }
        function deniedLines() {
            return orvikModel.log.filter(function(line) { return line.endsWith(denied) }).length
        }
        function clickCenter(item) {
            mouseClick(item, item.width / 2, item.height / 2)
        }

        function initTestCase() {
            // The state a window opens with.
            compare(view.countersText.text, "pushed 0, queue full 0")
            compare(view.pushButton.text, "Push frames")
            compare(view.logText.text, "")
            compare(orvikModel.log.length, 0)
        }

        function test_sizeIs520WideAndFixed() {
            compare(view.implicitWidth, 520)
            compare(view.logArea.height, 220)
            compare(view.logArea.ScrollBar.vertical.policy, ScrollBar.AlwaysOn)
            const component = Qt.createComponent("../../host-app/qml/Main.qml")
            compare(component.status, Component.Ready, component.errorString())
            const window = component.createObject(null, { model: orvikModel, accessPrompt: accessPrompt, visible: true })
            verify(window !== null)
            compare(window.width, 520)
            compare(window.minimumWidth, 520)
            compare(window.maximumWidth, 520)
            compare(window.minimumHeight, window.maximumHeight)
            const height = window.height
            // Nothing may resize it, not even without a window manager.
            window.width = 700
            window.height = height + 100
            tryCompare(window, "width", 520)
            tryCompare(window, "height", height)
            compare(window.title, "Quorvane Camera Orvik")
            window.destroy()
        }

        function test_spaceAndTheButtonBothAskForAccess() {
            // Shortcuts reach the active window (another test's window may
            // have been the active one).
            view.Window.window.requestActivate()
            tryVerify(function() { return view.Window.window.active })
            const start = orvikModel.log.length
            // Space, nothing focused.
            keyClick(Qt.Key_Space)
            waitForLines(start + 1)
            compare(lastMessage(), denied)
            // The button.
            clickCenter(view.pushButton)
            waitForLines(start + 2)
            compare(lastMessage(), denied)
            // Space while another button has keyboard focus: the shortcut
            // fires, the focused button does not click (no install attempt).
            view.installButton.forceActiveFocus()
            verify(view.installButton.activeFocus)
            keyClick(Qt.Key_Space)
            waitForLines(start + 3)
            compare(lastMessage(), denied)
            // Space with a modifier is not the shortcut.
            // (A focused button may take it as its own key instead.)
            const deniedSoFar = deniedLines()
            for (const modifier of [Qt.ShiftModifier, Qt.ControlModifier, Qt.AltModifier, Qt.MetaModifier]) {
                keyClick(Qt.Key_Space, modifier)
                wait(50)
                compare(deniedLines(), deniedSoFar, "modifier " + modifier)
            }
            // Denied: the title never changed.
            compare(view.pushButton.text, "Push frames")
            compare(orvikModel.isPushing, false)
        }

        function test_titleFollowsIsPushingAndCountersKeepTheirValues() {
            const pushed = orvikModel.framesPushed
            const skipped = orvikModel.framesSkipped
            pusherReports.running(true)
            tryCompare(view.pushButton, "text", "Stop pushing frames")
            pusherReports.pushed(120)
            pusherReports.skipped(3)
            tryCompare(view.countersText, "text",
                       "pushed " + (pushed + 120) + ", queue full " + (skipped + 3))
            pusherReports.running(false)
            tryCompare(view.pushButton, "text", "Push frames")
            // Stopped, started again: counting continues.
            pusherReports.running(true)
            pusherReports.pushed(1)
            tryCompare(view.countersText, "text",
                       "pushed " + (pushed + 121) + ", queue full " + (skipped + 3))
            compare(view.pushButton.text, "Stop pushing frames")
            pusherReports.running(false)
            tryCompare(view.pushButton, "text", "Push frames")
        }

        function test_logLinesAreJoinedWithOneLineFeed() {
            const start = orvikModel.log.length
            pusherReports.message("one")
            pusherReports.message("two")
            pusherReports.message("three")
            waitForLines(start + 3)
            const text = view.logText.text
            compare(text.split("\n").length, start + 3)
            verify(!text.endsWith("\n"))
            compare(text, orvikModel.log.join("\n"))
            compare(lastMessage(), "three")
        }

        function test_logCanBeSelectedAndCopied() {
            pusherReports.message("select me")
            tryVerify(function() { return view.logText.text.endsWith("select me") })
            const text = view.logText
            // Drag across the first line.
            mousePress(text, 2, 4)
            mouseMove(text, text.width - 20, 4)
            mouseRelease(text, text.width - 20, 4)
            verify(text.selectedText.length > 0)
            text.selectAll()
            compare(text.selectedText.replace(/\u2029/g, "\n"), orvikModel.log.join("\n"))
            text.copy()
            pasteTarget.text = ""
            pasteTarget.paste()
            compare(pasteTarget.text.replace(/\u2029/g, "\n"), orvikModel.log.join("\n"))
            text.deselect()
        }

        function test_scrollPositionStaysWhenLinesAreAdded() {
            for (let i = 0; i < 40; ++i)
                pusherReports.message("line " + i)
            tryVerify(function() { return view.logText.text.endsWith("line 39") })
            const flick = view.logFlickable
            verify(flick.contentHeight > flick.height)
            // The view does not follow new lines by itself.
            compare(flick.contentY, 0)
            flick.contentY = 100
            const height = flick.contentHeight
            pusherReports.message("one more")
            pusherReports.message("and another")
            tryVerify(function() { return view.logText.text.endsWith("and another") })
            tryVerify(function() { return flick.contentHeight > height })
            compare(flick.contentY, 100)
            flick.contentY = 0
        }

        function test_installTwiceLogsTwice() {
            const start = orvikModel.log.length
            clickCenter(view.installButton)
            clickCenter(view.installButton)
            waitForLines(start + 2)
            verify(lastMessage().startsWith("No system extension inside "))
        }
    }
}
