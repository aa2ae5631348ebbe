#pragma once

#include <initializer_list>
#include <string_view>

// What the test provider tells the test that runs it: one line per event on
// standard output, fields separated by tabs, e.g.
//   ready<TAB><socket path>
//   start<TAB><device uid><TAB><device name><TAB><stream name>
// Each line is one write(2) of less than PIPE_BUF bytes, so lines from
// different threads never interleave, and a line is in the pipe before the
// call that caused it returns (a test that saw the reply can read the line).
//
// Thread rules: callable from any thread.
class EventLog {
public:
    EventLog() = delete;

    static void write(std::initializer_list<std::string_view> fields);
};
