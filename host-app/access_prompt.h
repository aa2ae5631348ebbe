#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

// The window's side of the platform's camera-access question: the platform
// asks (ask()), the window shows its modal dialog (on asked()) and gives the
// user's answer back (answer()). Questions that come while the dialog is up
// share its one answer.
//
// Thread rules: main thread only.
class AccessPrompt final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString applicationName READ applicationName CONSTANT)

public:
    explicit AccessPrompt(QString applicationName, QObject* parent = nullptr);

    QString applicationName() const { return applicationName_; }

    // Shows the question unless it is showing already; `completion` gets the
    // answer.
    void ask(std::function<void(bool granted)> completion);
    bool isAsking() const { return !waiting_.empty(); }

    Q_INVOKABLE void answer(bool granted);
    // No answer (the dialog closed without a choice): the waiting questions
    // are dropped unanswered, which the platform takes as "not decided".
    Q_INVOKABLE void dismiss();

signals:
    void asked();

private:
    const QString applicationName_;
    std::vector<std::function<void(bool)>> waiting_;
};
