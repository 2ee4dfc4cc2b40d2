// The one-line error messages of the module: "ERROR: " and the pieces,
// a line end and a flush, on standard error, or collected as values by a
// MessageCollector of the reporting thread.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace vekanim {

// One message as a complete line: "ERROR: ", the pieces, a line end.
template <typename... Pieces>
std::string errorLine(const Pieces&... pieces) {
    std::ostringstream line;
    line << "ERROR: ";
    (line << ... << pieces);
    line << '\n';
    return line.str();
}

namespace detail {
// Where reportError() on this thread puts its lines instead of printing them.
inline thread_local std::string* collectedMessages = nullptr;
}  // namespace detail

// While alive, the messages that reportError() makes on this thread are
// appended to text() as complete lines instead of printed (collectors nest:
// the innermost takes them). The companion's bindings collect, so that they
// return their messages; the module never does: it prints them.
class MessageCollector {
public:
    MessageCollector() : outer_(detail::collectedMessages) { detail::collectedMessages = &text_; }
    ~MessageCollector() { detail::collectedMessages = outer_; }
    MessageCollector(const MessageCollector&) = delete;
    MessageCollector& operator=(const MessageCollector&) = delete;

    std::string& text() { return text_; }

private:
    std::string text_;
    std::string* outer_;
};

// Prints one message on standard error at once, or hands it to this
// thread's MessageCollector.
template <typename... Pieces>
void reportError(const Pieces&... pieces) {
    if (detail::collectedMessages) {
        *detail::collectedMessages += errorLine(pieces...);
        return;
    }
    std::cerr << errorLine(pieces...) << std::flush;
}

}  // namespace vekanim
