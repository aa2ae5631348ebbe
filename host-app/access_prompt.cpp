#include "host-app/access_prompt.h"

#include <utility>

AccessPrompt::AccessPrompt(QString applicationName, QObject* parent)
    : QObject(parent), applicationName_(std::move(applicationName)) {}

void AccessPrompt::ask(std::function<void(bool granted)> completion) {
    waiting_.push_back(std::move(completion));
    if (waiting_.size() == 1) {
        emit asked();
    }
}

void AccessPrompt::answer(bool granted) {
    // A completion may ask again (a new question, a new dialog): take the
    // waiting list first.
    std::vector<std::function<void(bool)>> waiting = std::exchange(waiting_, {});
    for (auto& completion : waiting) {
        completion(granted);
    }
}

void AccessPrompt::dismiss() {
    waiting_.clear();
}
