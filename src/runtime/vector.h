// A vector of values that own references, for frames a forced unwind must be
// able to pass (see "Where Python code may run" in ref.h).
//
// `std::vector`'s destructor, `clear` and `pop_back` are `noexcept`: a release
// they make that frees an object can run its finaliser, and a thread ended
// inside that finaliser aborts the process there. This one releases its
// elements one by one from its own destructor, which lets the unwind pass.
#pragma once

#include <utility>
#include <vector>

namespace vistrel::rt {

template <class T>
class Vector : public std::vector<T> {
public:
    using std::vector<T>::vector;
    Vector() = default;
    Vector(const Vector&) = default;
    Vector(Vector&&) = default;
    Vector& operator=(const Vector&) = default;
    Vector& operator=(Vector&&) = default;

    // Each element is moved out and released here; `pop_back` then destroys
    // an emptied one, which releases nothing.
    ~Vector() noexcept(false) {
        while (!this->empty()) {
            T doomed = std::move(this->back());
            this->pop_back();
        }
    }
};

}  // namespace vistrel::rt
