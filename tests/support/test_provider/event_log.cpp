/*
 * Joins the fields with tabs into one newline-ended line and writes it to standard output, looping
 * until every byte is written.
 */
#include "tests/support/test_provider/event_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

void EventLog::write(std::initializer_list<std::string_view> fields) {
    std::string line;
    for (std::string_view field : fields) {
        if (!line.empty()) {
            line += '\t';
        }
        line += field;
    }
    line += '\n';
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, left);
        // An interrupted write is retried; any other error drops the rest of the line.
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nobody listens any more; the provider carries on
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}
