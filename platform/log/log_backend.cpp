#include "platform/log/log_backend.h"

#include <sys/stat.h>

#include <memory>

#include "platform/log/journal_backend.h"
#include "platform/log/stderr_backend.h"

namespace platform::log {

LogBackend& LogBackend::active() {
    // Leaked on purpose: threads and static destructors may still log while the
    // process exits.
    static LogBackend* const backend = []() -> LogBackend* {
        struct stat st {};
        if (::stat(JournalBackend::kDefaultSocketPath, &st) == 0 && S_ISSOCK(st.st_mode)) {
            auto journal = std::make_unique<JournalBackend>(JournalBackend::kDefaultSocketPath);
            if (journal->isValid()) {
                return journal.release();
            }
        }
        return new StderrBackend;
    }();
    return *backend;
}

}  // namespace platform::log
