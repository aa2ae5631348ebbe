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
            // The log is bare text: its first line starts at the area's
            // corner, with no inset of a text field's style.
            const first = view.logText.mapToItem(view.logArea, view.logText.positionToRectangle(0))
            compare(first.x, 0)
            compare(first.y, 0)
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
            // Space with a modifier is not the shortcut, and the focused
            // button does not take it either: nothing happens at all.
            const linesSoFar = orvikModel.log.length
            for (const modifier of [Qt.ShiftModifier, Qt.ControlModifier, Qt.AltModifier, Qt.MetaModifier,
                                    Qt.ControlModifier | Qt.AltModifier]) {
                keyClick(Qt.Key_Space, modifier)
                wait(50)
                compare(orvikModel.log.length, linesSoFar, "modifier " + modifier)
            }
            // Denied: the title never changed.
            compare(view.pushButton.text, "Push frames")
            compare(orvikModel.isPushing, false)
        }

        // The log claims Space before the window's shortcut does, so it
        // keeps the shortcut's rules itself: bare Space toggles pushing,
        // Space with any modifier does nothing.
        function test_spaceInTheLogIsThePushShortcutOnlyBare() {
            view.Window.window.requestActivate()
            tryVerify(function() { return view.Window.window.active })
            view.logText.forceActiveFocus()
            verify(view.logText.activeFocus)
            const linesSoFar = orvikModel.log.length
            for (const modifier of [Qt.ShiftModifier, Qt.ControlModifier, Qt.AltModifier, Qt.MetaModifier,
                                    Qt.ControlModifier | Qt.AltModifier]) {
                keyClick(Qt.Key_Space, modifier)
                wait(50)
                compare(orvikModel.log.length, linesSoFar, "modifier " + modifier)
                verify(view.logText.activeFocus)
            }
            // Answers come in order: once the bare Space's has come, any
            // of the others would have come before it.
            keyClick(Qt.Key_Space)
            waitForLines(linesSoFar + 1)
            compare(orvikModel.log.length, linesSoFar + 1)
            compare(lastMessage(), denied)
            verify(view.logText.activeFocus)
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

        function pasted() {
            pasteTarget.text = ""
            pasteTarget.paste()
            return pasteTarget.text.replace(/\u2029/g, "\n")
        }

        // By mouse and by keys: a click gives the log the focus, Ctrl+A
        // selects everything, Ctrl+C and Ctrl+Insert copy; the context menu
        // does the same. It stays read-only.
        function test_logCanBeSelectedAndCopied() {
            view.Window.window.requestActivate()
            tryVerify(function() { return view.Window.window.active })
            pusherReports.message("select me")
            tryVerify(function() { return view.logText.text.endsWith("select me") })
            const text = view.logText
            const all = orvikModel.log.join("\n")
            // Drag across the first line.
            mousePress(text, 2, 4)
            mouseMove(text, text.width - 20, 4)
            mouseRelease(text, text.width - 20, 4)
            verify(text.activeFocus)
            const firstLine = text.selectedText
            verify(firstLine.length > 0)
            keyClick(Qt.Key_C, Qt.ControlModifier)
            compare(pasted(), firstLine)

            keyClick(Qt.Key_A, Qt.ControlModifier)
            compare(text.selectedText.replace(/\u2029/g, "\n"), all)
            keyClick(Qt.Key_Insert, Qt.ControlModifier)
            compare(pasted(), all)
            keyClick(Qt.Key_X, Qt.ControlModifier)
            keyClick(Qt.Key_Delete)
            keyClick(Qt.Key_Z)
            compare(text.text, all)
            text.deselect()

            // The context menu: Copy needs a selection; Select All, Copy.
            mouseClick(text, 20, 4, Qt.RightButton)
            tryCompare(view.logMenu, "opened", true)
            const copyItem = view.logMenu.itemAt(0)
            const selectAllItem = view.logMenu.itemAt(1)
            compare(copyItem.text, "Copy")
            compare(selectAllItem.text, "Select All")
            verify(!copyItem.enabled)
            clickCenter(selectAllItem)
            tryCompare(view.logMenu, "visible", false)
            compare(text.selectedText.replace(/\u2029/g, "\n"), all)
            pasteTarget.text = ""
            mouseClick(text, 20, 4, Qt.RightButton)
            tryCompare(view.logMenu, "opened", true)
            verify(copyItem.enabled)
            // Opening the menu kept the selection.
            compare(text.selectedText.replace(/\u2029/g, "\n"), all)
            clickCenter(copyItem)
            tryCompare(view.logMenu, "visible", false)
            compare(pasted(), all)
            text.deselect()
        }

        // Tab goes Install, Remove, Push, log and round; Return and Enter
        // press the focused button.
        function test_tabOrderAndReturn() {
            view.Window.window.requestActivate()
            tryVerify(function() { return view.Window.window.active })
            view.installButton.forceActiveFocus()
            const order = [view.removeButton, view.pushButton, view.logText, view.installButton]
            for (const item of order) {
                keyClick(Qt.Key_Tab)
                verify(item.activeFocus, "Tab to " + item)
            }
            const start = orvikModel.log.length
            keyClick(Qt.Key_Return)
            waitForLines(start + 1)
            verify(lastMessage().startsWith("No system extension inside "))
            keyClick(Qt.Key_Tab)
            verify(view.removeButton.activeFocus)
            keyClick(Qt.Key_Enter, Qt.KeypadModifier)
            waitForLines(start + 2)
            verify(lastMessage().startsWith("No system extension inside "))
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Return)
            waitForLines(start + 3)
            compare(lastMessage(), denied)
        }

        // WCAG 2 contrast of a colour (as it shows, over the background)
        // against an opaque background, from their relative luminance.
        function contrast(color, background) {
            function channel(v) { return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
            function shown(v, under) { return v * color.a + under * (1 - color.a) }
            function luminance(r, g, b) { return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b) }
            const la = luminance(shown(color.r, background.r), shown(color.g, background.g), shown(color.b, background.b))
            const lb = luminance(background.r, background.g, background.b)
            return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
        }

        // The counters are dimmed, yet read at 4.5:1 against the window
        // background, with the palette of this platform and with a light and
        // a dark one whose own dimmed colour falls short.
        function test_countersAreDimmedYetReadable() {
            const palette = view.palette
            const saved = { window: palette.window, windowText: palette.windowText,
                            placeholderText: palette.placeholderText }
            const palettes = [
                saved,
                { window: "#efefef", windowText: "#000000", placeholderText: "#8a8a8a" },
                { window: "#2a2a2a", windowText: "#ffffff", placeholderText: "#6e6e6e" },
                { window: "#ffffff", windowText: "#202020", placeholderText: "#c0c0c0" },
                { window: "#efefef", windowText: "#000000", placeholderText: "#80000000" },
            ]
            for (const p of palettes) {
                palette.window = p.window
                palette.windowText = p.windowText
                palette.placeholderText = p.placeholderText
                const counters = view.countersText
                const background = counters.palette.window
                const ratio = contrast(counters.color, background)
                verify(ratio >= 4.5, "contrast " + ratio.toFixed(2) + " on " + p.window)
                // Dimmed: less than the window's text.
                verify(ratio < contrast(counters.palette.windowText, background),
                       "not dimmed on " + p.window)
            }
            palette.window = saved.window
            palette.windowText = saved.windowText
            palette.placeholderText = saved.placeholderText
        }

        // The push button keeps one width for both titles, and the counters
        // stay inside the window, however large the font or the counts:
        // they lose their beginning first.
        function test_countersAreNeverCut() {
            const counters = view.countersText
            const right = view.width - view.inset
            const savedSize = counters.font.pointSize
            pusherReports.pushed(1205)
            counters.font.pointSize = 30
            function countersX() { return counters.mapToItem(view, 0, 0).x }
            tryVerify(function() { return counters.implicitWidth > right - countersX() })
            const idleWidth = view.pushButton.width
            const startX = countersX()
            pusherReports.running(true)
            tryCompare(view.pushButton, "text", "Stop pushing frames")
            compare(view.pushButton.width, idleWidth)
            compare(countersX(), startX)
            verify(view.pushButton.implicitContentWidth <= view.pushButton.availableWidth)
            verify(countersX() + counters.width <= right + 0.5,
                   "counters end at " + (countersX() + counters.width) + " of " + right)
            verify(counters.contentWidth <= counters.width + 0.5)
            verify(counters.truncated)
            pusherReports.running(false)
            tryCompare(view.pushButton, "text", "Push frames")
            compare(view.pushButton.width, idleWidth)
            counters.font.pointSize = savedSize
            tryVerify(function() { return !counters.truncated })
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
