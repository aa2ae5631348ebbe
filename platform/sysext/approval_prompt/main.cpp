// orvik-approval-prompt --extension-id ID --extension-name NAME --app-name APPNAME
//
// Asks the user on their display whether a camera extension may run: the
// counterpart of the settings pane where the extension would be allowed.
// Exit status: see kUsage.
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/display/display_availability.h"
#include "platform/foundation/command_line.h"
#include "platform/sysext/approval_prompt/approval_arguments.h"

namespace {

// These are the exit statuses kUsage lists; kNoAnswer also covers bad arguments and no display.
constexpr int kAllow = 0;
constexpr int kDontAllow = 1;
constexpr int kNoAnswer = 2;

constexpr const char* kProgram = "orvik-approval-prompt";
constexpr const char* kUsage =
    "usage: orvik-approval-prompt --extension-id ID --extension-name NAME --app-name APPNAME\n"
    "Asks the user on their display whether a camera extension may run. The\n"
    "extension manager (orvik-sysextd) starts it; it is not meant to be run by hand.\n"
    "\n"
    "  --extension-id ID        the extension's bundle identifier\n"
    "  --extension-name NAME    its name, as shown to the user\n"
    "  --app-name APPNAME       the application that asks to install it\n"
    "  --help, -h               print this help and exit\n"
    "  --version                print the version and build and exit\n"
    "\n"
    "Exit status: 0 Allow, 1 Don't Allow, 2 closed without an answer, bad\n"
    "arguments or no display (the request then stays pending, and\n"
    "`orvik-ctl extensions approve ID` still approves it).\n";

// A message box whose Escape key and close button give no answer at all
// (a plain QMessageBox would count them as Don't Allow).
class ApprovalBox final : public QMessageBox {
protected:
    // Goes straight to QDialog's handler, skipping QMessageBox's, so no button counts as clicked
    // and main ends with kNoAnswer.
    void closeEvent(QCloseEvent* event) override { QDialog::closeEvent(event); }
    void keyPressEvent(QKeyEvent* event) override {
        // Escape closes the box through closeEvent above instead of pressing a button; every other
        // key keeps QMessageBox's handling.
        if (event->key() == Qt::Key_Escape) {
            close();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Drops the program name; argv itself goes to QApplication unchanged.
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto line = platform::foundation::CommandLine::parse(
        args, platform::sysext::ApprovalArguments::options());
    // Help and version are served here, before ApprovalArguments::parse, which refuses them.
    if (line.action() == platform::foundation::CommandLine::Action::help ||
        line.action() == platform::foundation::CommandLine::Action::version) {
        return *line.finish(kProgram, kUsage);
    }
    std::string error;
    // The same arguments are parsed again, this time to demand all three values.
    const auto parsed = platform::sysext::ApprovalArguments::parse(args, &error);
    if (!parsed) {
        platform::foundation::commandLineError(kProgram, error, kUsage);
        return kNoAnswer;
    }
    // Checked before any Qt object exists, so a machine without a display ends with kNoAnswer and
    // a hint naming the extension.
    if (const auto problem = platform::display::DisplayAvailability::problem()) {
        std::fprintf(stderr,
                     "orvik-approval-prompt: no display (%s); approve with "
                     "`orvik-ctl extensions approve %s`\n",
                     problem->c_str(), parsed->extensionId.c_str());
        return kNoAnswer;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvik-approval-prompt"));

    const QString appName = QString::fromStdString(parsed->appName);
    const QString extensionName = QString::fromStdString(parsed->extensionName);
    const QString extensionId = QString::fromStdString(parsed->extensionId);

    ApprovalBox box;
    box.setWindowTitle(QObject::tr("Camera Extension Blocked"));
    box.setIcon(QMessageBox::Question);
    // An application's own extension usually carries its name: say it once.
    box.setText(extensionName == appName
                    ? QObject::tr("“%1” wants to add its camera extension.").arg(appName)
                    : QObject::tr("“%1” wants to add the camera extension “%2”.")
                          .arg(appName, extensionName));
    // The identifier opens the informative text; it is the ID that the printed hint and orvik-ctl
    // use.
    box.setInformativeText(
        QObject::tr("%1\n\nAllow it to run on this computer? Programs can then use the camera it "
                    "provides. You can remove it later from the application or with orvik-ctl.")
            .arg(extensionId));
    QPushButton* dontAllow = box.addButton(QObject::tr("Don't Allow"), QMessageBox::RejectRole);
    QPushButton* allow = box.addButton(QObject::tr("Allow"), QMessageBox::AcceptRole);
    // Enter and Return press Allow, the default button.
    box.setDefaultButton(allow);
    // exec blocks until a button is clicked or the box is closed.
    box.exec();

    // Buttons are told apart by pointer, not by role or by exec's return value.
    if (box.clickedButton() == allow) {
        return kAllow;
    }
    if (box.clickedButton() == dontAllow) {
        return kDontAllow;
    }
    // No button was clicked: the box was closed or Escape was pressed.
    return kNoAnswer;
}
