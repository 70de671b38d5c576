// Inside platform/win: the objects behind handles and the handle table.
#pragma once

#include <memory>

#include "platform/win/handle.h"

namespace qxwin {

class Object {
public:
    virtual ~Object() = default;
    // Readable when a wait may succeed; -1 when the object cannot be polled.
    virtual int fd() const = 0;
    // Whether a wait would succeed now, without taking the object.
    virtual bool signalled() = 0;
    // Takes the object as a satisfied wait does; false when it is not signalled.
    virtual bool acquire() = 0;
    // Gives back what acquire took, for a wait-all that could not take the rest.
    virtual void unacquire() {}
};

using ObjectPtr = std::shared_ptr<Object>;

// Enters the object in the handle table; null (ERROR_NOT_ENOUGH_MEMORY) when
// the object is null.
HANDLE make_handle(ObjectPtr obj);
// The object of a handle, or null with ERROR_INVALID_HANDLE.
ObjectPtr lookup(HANDLE h);

template <class T>
std::shared_ptr<T> lookup_as(HANDLE h) {
    auto obj = std::dynamic_pointer_cast<T>(lookup(h));
    if (!obj) SetLastError(ERROR_INVALID_HANDLE);
    return obj;
}

// A non-blocking look at whether fd is readable.
bool fd_readable(int fd);

}  // namespace qxwin
