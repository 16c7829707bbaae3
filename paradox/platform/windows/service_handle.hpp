// An owned handle of the service control manager, closed when it goes out of scope.
#pragma once
#include <windows.h>

#include <memory>
#include <type_traits>

namespace platform {

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
// Declare a service's handle after its manager's, so that the service handle is closed first.
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

}  // namespace platform
