// The one-line error messages of the module: "ERROR: " and the pieces,
// a line end and a flush, on standard error.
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

// Prints one message on standard error at once.
template <typename... Pieces>
void reportError(const Pieces&... pieces) {
    std::cerr << errorLine(pieces...) << std::flush;
}

}  // namespace vekanim
