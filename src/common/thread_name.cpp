#include "common/thread_name.h"

#include <string>

#ifdef _WIN32
#include "common/windows_thread_name.h"
#else
#include <pthread.h>
#endif

namespace brivane {

void set_current_thread_name(std::string_view name)
{
#ifdef _WIN32
    set_windows_thread_name(name);
#else
    std::string shortened(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shortened.c_str());
#endif
}

} // namespace brivane
