#include "net/log_once.h"

#include "common/application_root.h"
#include "logging/app_logger.h"

#include <mutex>
#include <set>
#include <string>

namespace brivane {

void log_once(std::string_view line)
{
    static std::mutex mutex;
    static std::set<std::string, std::less<>> written;
    {
        std::lock_guard lock(mutex);
        if (!written.emplace(line).second) {
            return;
        }
    }
    // The process's log file is open already when a session runs; the root matters only before.
    AppLogger(application_root()).write(line, "info");
}

} // namespace brivane
