// The one-line error messages of the module: "ERROR: " and the pieces,
// a line end and a flush, on standard error.
#pragma once

#include <iostream>

namespace vekanim {

template <typename... Pieces>
void reportError(const Pieces&... pieces) {
    std::cerr << "ERROR: ";
    (std::cerr << ... << pieces);
    std::cerr << std::endl;
}

}  // namespace vekanim
